#include "json/token_repair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters a number token can hold; a run of them that is not one well-formed number is a
// syntax error whatever it stands next to.
bool isNumberCharacter(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// The UTF-16 code unit of four hex digits at `at`, or nothing.
std::optional<std::uint32_t> hexUnit(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const std::uint32_t digit = isDigit(c)                ? std::uint32_t(c - '0')
                                    : (c >= 'a' && c <= 'f') ? std::uint32_t(c - 'a' + 10)
                                    : (c >= 'A' && c <= 'F') ? std::uint32_t(c - 'A' + 10)
                                                             : 16;
        if (digit == 16) return std::nullopt;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Far beyond any exponent that matters, and small enough that sums with a text length stay exact.
constexpr long long exponentCap = 1'000'000'000'000LL;

// Significant digits enough to decide any rounding near the largest double: every boundary there
// is a whole number of at most 309 digits.
constexpr std::size_t decidingDigits = 800;

}  // namespace

bool numberBeyondDoubleRange(std::string_view token) {
    const std::size_t n = token.size();
    const auto digitsEnd = [&](std::size_t at) {
        while (at < n && isDigit(token[at])) ++at;
        return at;
    };
    std::size_t i = 0;
    if (i < n && token[i] == '-') ++i;
    const std::size_t intBegin = i, intEnd = digitsEnd(i);
    if (intEnd == intBegin || (token[intBegin] == '0' && intEnd - intBegin > 1)) return false;
    i = intEnd;
    std::size_t fracBegin = i, fracEnd = i;
    if (i < n && token[i] == '.') {
        fracBegin = i + 1;
        fracEnd = digitsEnd(fracBegin);
        if (fracEnd == fracBegin) return false;
        i = fracEnd;
    }
    long long exponent = 0;
    if (i < n && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
        const std::size_t expEnd = digitsEnd(i);
        if (expEnd == i) return false;
        for (; i < expEnd; ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), exponentCap);
        if (negative) exponent = -exponent;
    }
    if (i != n) return false;

    // The decimal exponent of the leading significant digit: the value lies in [10^leading, 10^(leading+1)).
    const std::string_view intDigits = token.substr(intBegin, intEnd - intBegin);
    const std::string_view fracDigits = token.substr(fracBegin, fracEnd - fracBegin);
    long long leading;
    if (const std::size_t first = intDigits.find_first_not_of('0'); first != std::string_view::npos) {
        leading = static_cast<long long>(intDigits.size() - first) - 1;
    } else if (const std::size_t firstFrac = fracDigits.find_first_not_of('0'); firstFrac != std::string_view::npos) {
        leading = -static_cast<long long>(firstFrac) - 1;
    } else {
        return false;  // zero
    }
    leading += exponent;
    if (leading != 308) return leading > 308;  // the largest double is about 1.8e308

    // On the edge: let the C library round the leading digits, with one more nonzero digit standing
    // for any nonzero ones cut off. The point-free form reads the same in every locale.
    std::string digits;
    bool cutNonzero = false;
    for (const std::string_view part : {intDigits, fracDigits})
        for (const char c : part) {
            if (digits.empty() && c == '0') continue;
            if (digits.size() < decidingDigits) digits.push_back(c);
            else if (c != '0') cutNonzero = true;
        }
    if (cutNonzero) digits.push_back('1');
    const std::string edge = digits + "e" + std::to_string(308 - (static_cast<long long>(digits.size()) - 1));
    return std::isinf(std::strtod(edge.c_str(), nullptr));
}

std::optional<std::string> repairJsonTokens(std::string_view text, std::vector<HugeNumber>* hugeNumbers) {
    std::string repaired;
    std::size_t copied = 0;  // text before this is in `repaired` already
    bool changed = false;
    const auto replace = [&](std::size_t begin, std::size_t end, std::string_view with) {
        repaired.append(text.substr(copied, begin - copied));
        repaired.append(with);
        copied = end;
        changed = true;
    };

    const std::size_t n = text.size();
    std::size_t i = 0;
    std::size_t nulls = 0;  // outside strings an n only ever starts null, in text the parser takes
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < n && text[i] != '"';) {
                if (text[i] != '\\') {
                    ++i;
                } else if (i + 1 < n && text[i + 1] == 'u') {
                    const auto unit = hexUnit(text, i + 2);
                    if (!unit || !(isHighSurrogate(*unit) || isLowSurrogate(*unit))) {
                        i += 2;  // the hex digits, if any, are plain characters from here
                        continue;
                    }
                    if (isHighSurrogate(*unit) && i + 7 < n && text[i + 6] == '\\' && text[i + 7] == 'u') {
                        if (const auto low = hexUnit(text, i + 8); low && isLowSurrogate(*low)) {
                            i += 12;  // a pair: one code point beyond the basic plane
                            continue;
                        }
                    }
                    replace(i, i + 6, "\\uFFFD");
                    i += 6;
                } else {
                    i += 2;  // the backslash and the character it escapes
                }
            }
            ++i;  // the closing quote
        } else if (c == '-' || isDigit(c)) {
            std::size_t end = i;
            while (end < n && isNumberCharacter(text[end])) ++end;
            // Fewer than 300 characters and no exponent: far inside the range, as nearly every number is.
            const std::string_view token = text.substr(i, end - i);
            const bool plainlyInRange = token.size() < 300 && token.find_first_of("eE") == std::string_view::npos;
            if (hugeNumbers && !plainlyInRange && numberBeyondDoubleRange(token)) {
                hugeNumbers->push_back({nulls++, token[0] == '-'});
                replace(i, end, "null");
            }
            i = end;
        } else {
            if (c == 'n') ++nulls;
            ++i;
        }
    }
    if (!changed) return std::nullopt;
    repaired.append(text.substr(copied));
    return repaired;
}
