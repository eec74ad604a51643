/*
 * Turns arbitrary text into something drawable on one line, then measures and cuts it by terminal
 * columns. visibleText comes first, since the other functions expect its result: they decode
 * without checking the UTF-8 and count an undrawable character as zero columns. All of them split
 * text with charactersOf and add up widths from wcwidth, so results depend on the current locale.
 * cutMiddle joins a head and a tail around an ellipsis, and distinctCuts tries it with different
 * splits over a whole list.
 */
#include "console/terminal_text.hpp"

#include "json/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <set>

namespace {

// One character of well-formed UTF-8: its bytes, its code point.
struct Character {
    // A view into the text given to charactersOf, which must outlive the characters.
    std::string_view bytes;
    char32_t code = 0;
};

// The lead byte alone decides the length, so the input must be well formed. E2 80 A6 starts with
// 2, becomes 0x80 after the second byte and 0x2026 after the third.
std::vector<Character> charactersOf(std::string_view utf8) {
    std::vector<Character> characters;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = std::uint8_t(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Keeps a sequence cut short at the end of the text from being read past it.
        const std::size_t taken = std::min(length, utf8.size() - i);
        char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < taken; ++k) code = (code << 6) | (std::uint8_t(utf8[i + k]) & 0x3F);
        characters.push_back({utf8.substr(i, taken), code});
        i += taken;
    }
    return characters;
}

// -1 for what the locale cannot draw, 0 for a combining mark, 2 for a wide character.
int widthOf(char32_t code) {
    return ::wcwidth(static_cast<wchar_t>(code));
}

// Plain stand-ins for the punctuation of our own texts (the router's messages, the status line),
// where the locale cannot draw it.
std::string_view asciiFor(char32_t code) {
    switch (code) {
    case U'\u2018':
    case U'\u2019': return "'";
    case U'\u201C':
    case U'\u201D': return "\"";
    case U'\u2026': return "...";
    case U'\u2013':
    case U'\u2014': return "-";
    case U'\u203A': return ">";
    case U'\u2192': return "->";
    case U'\u21C4': return "<->";
    default: return {};
    }
}

// The width of a character of visible text: what the terminal gives it (never below 0 there).
int columnsOfCharacter(const Character& character) {
    // Without the floor, an undrawable character's -1 would shorten the sum for the whole text.
    return std::max(0, widthOf(character.code));
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1B with two digits gives
// "1B", with four "001B".
void appendHex(std::string& text, std::string_view prefix, std::uint32_t value, int digits) {
    constexpr char hex[] = "0123456789ABCDEF";
    text.append(prefix);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text.push_back(hex[(value >> shift) & 0xF]);
}

// The characters that fit in `columns`, from the start: their bytes, and the columns they take.
std::pair<std::string, int> headOf(const std::vector<Character>& characters, int columns) {
    // Stops at the first character that does not fit instead of trying later, narrower ones. Marks
    // of zero width after the last fitting character still come along, so an accent stays with its
    // letter.
    std::string text;
    int used = 0;
    for (const Character& character : characters) {
        const int width = columnsOfCharacter(character);
        if (used + width > columns) break;
        text.append(character.bytes);
        used += width;
    }
    return {text, used};
}

// The characters that fit in `columns`, from the end, without a mark whose base was cut off.
std::string tailOf(const std::vector<Character>& characters, int columns) {
    // Walks backwards, so a mark is taken before its base. If the base then does not fit, the mark
    // would land on the ellipsis in front of it; the second loop drops it.
    std::size_t first = characters.size();
    int used = 0;
    while (first > 0) {
        const int width = columnsOfCharacter(characters[first - 1]);
        if (used + width > columns) break;
        used += width;
        --first;
    }
    while (first < characters.size() && columnsOfCharacter(characters[first]) == 0) ++first;
    std::string text;
    for (std::size_t i = first; i < characters.size(); ++i) text.append(characters[i].bytes);
    return text;
}

// How many characters two texts share from the start.
std::size_t commonStart(const std::vector<Character>& a, const std::vector<Character>& b) {
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i].bytes == b[i].bytes) ++i;
    return i;
}

}  // namespace

std::string visibleText(std::string_view text) {
    const std::string wellFormed = isWellFormedUtf8(text) ? std::string(text) : decodeUtf8Lossy(text);
    std::string visible;
    visible.reserve(wellFormed.size());
    for (const Character& character : charactersOf(wellFormed)) {
        const char32_t code = character.code;
        // Control characters are tested before the width because wcwidth gives 0 for a null
        // character, which would otherwise pass as drawable.
        if (code < 0x20 || code == 0x7F) appendHex(visible, "\\x", code, 2);
        else if (code >= 0x80 && code < 0xA0) appendHex(visible, "\\u", code, 4);
        else if (widthOf(code) >= 0) visible.append(character.bytes);
        else if (const std::string_view plain = asciiFor(code); !plain.empty()) visible.append(plain);
        else appendHex(visible, code > 0xFFFF ? "\\U" : "\\u", code, code > 0xFFFF ? 8 : 4);
    }
    return visible;
}

int columnsOf(std::string_view visible) {
    int columns = 0;
    for (const Character& character : charactersOf(visible)) columns += columnsOfCharacter(character);
    return columns;
}

// Three columns of two wide characters give the first one and a single space, since the second
// would need a fourth column.
std::string fitColumns(std::string_view visible, int columns) {
    if (columns <= 0) return {};
    auto [text, used] = headOf(charactersOf(visible), columns);
    text.append(std::size_t(columns - used), ' ');
    return text;
}

// Ten letters "abcdefghij" in 7 columns with a head of 3 and a one-column ellipsis leave room for
// 6: "abc", the ellipsis, "hij".
std::string cutMiddle(std::string_view visible, int columns, int head, std::string_view ellipsis) {
    const std::vector<Character> characters = charactersOf(visible);
    int total = 0;
    for (const Character& character : characters) total += columnsOfCharacter(character);
    if (total <= columns) return std::string(visible);
    const int room = columns - columnsOf(ellipsis);  // for the head and the tail together
    // Too narrow even for the ellipsis, so the start is shown without one.
    if (room < 0) return headOf(characters, std::max(columns, 0)).first;
    head = std::clamp(head, 0, room);
    auto [start, used] = headOf(characters, head);
    // The tail gets what the head really used subtracted from the room, so a column left free by a
    // wide character at the cut is not lost.
    return start + std::string(ellipsis) + tailOf(characters, room - used);
}

std::vector<std::string> distinctCuts(const std::vector<std::string>& visible, int columns, std::string_view ellipsis) {
    const bool allFit = std::all_of(visible.begin(), visible.end(),
                                    [&](const std::string& text) { return columnsOf(text) <= columns; });
    if (allFit) return visible;
    // Equal texts get equal cuts, so duplicates must not count as a clash. A split tells all texts
    // apart exactly when it leaves as many different cuts as there were different texts.
    const std::size_t distinct = std::set<std::string>(visible.begin(), visible.end()).size();
    const int room = std::max(0, columns - columnsOf(ellipsis));
    const auto cutAll = [&](int head) {
        std::vector<std::string> cuts;
        cuts.reserve(visible.size());
        for (const std::string& text : visible) cuts.push_back(cutMiddle(text, columns, head, ellipsis));
        return cuts;
    };
    // Splits from the middle outwards, a shorter head first: the tail gets the odd column.
    const int middle = room / 2;
    // Tries each head from 0 to room once. With a room of 5 the order is 2, 3, 1, 4, 0, 5.
    for (int step = 0; step <= room; ++step) {
        const int head = step % 2 == 0 ? middle - step / 2 : middle + (step + 1) / 2;
        if (head < 0 || head > room) continue;
        std::vector<std::string> cuts = cutAll(head);
        if (std::set<std::string>(cuts.begin(), cuts.end()).size() == distinct) return cuts;
    }

    // Texts alike at both ends, far beyond the columns: show each from just before where it first
    // differs from the texts it would look like.
    std::vector<std::string> cuts = cutAll(middle);
    std::vector<std::vector<Character>> characters;
    for (const std::string& text : visible) characters.push_back(charactersOf(text));
    // Starts from the middle cuts, and comparisons below use `cuts`, not `result`, so replacing
    // one entry does not change how later ones are judged.
    std::vector<std::string> result = cuts;
    for (std::size_t i = 0; i < visible.size(); ++i) {
        // Stays npos when no different text shares this cut; such an entry keeps its middle cut.
        std::size_t firstDifference = std::string::npos;
        for (std::size_t j = 0; j < visible.size(); ++j)
            if (j != i && cuts[j] == cuts[i] && visible[j] != visible[i])
                firstDifference = std::min(firstDifference, commonStart(characters[i], characters[j]));
        if (firstDifference == std::string::npos) continue;
        // Keeps one shared character before the difference as context: texts that part at index 20
        // are shown from index 19.
        const std::size_t from = firstDifference > 0 ? firstDifference - 1 : 0;
        const std::vector<Character> rest(characters[i].begin() + std::ptrdiff_t(from), characters[i].end());
        std::string window;
        for (const Character& character : rest) window.append(character.bytes);
        const int ellipsisColumns = columnsOf(ellipsis);
        // The window reaches the end of the text, so only the front needs an ellipsis.
        if (columnsOf(window) + ellipsisColumns <= columns) {
            result[i] = std::string(ellipsis) + window;
        } else {
            // Both ellipses come out of the width: 10 columns with a one-column ellipsis leave 8
            // for the text between them.
            result[i] = std::string(ellipsis) + headOf(rest, std::max(0, columns - 2 * ellipsisColumns)).first +
                        std::string(ellipsis);
        }
    }
    return result;
}
