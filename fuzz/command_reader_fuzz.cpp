// Fuzzes what the router does with standard input before a command runs: bytes arrive in chunks of
// any size, LineFramer cuts them into lines, and decodeCommand mends each line's UTF-8 and decodes it.
//
// Input: one header byte, then the stream. The header seeds the chunk sizes (0: the stream in one
// piece); when it is 0x10, a run of spaces just short of the line cap goes first, so
// lines at and past the cap are framed too (lines past 64 KiB are framed, not decoded). Checks,
// beside the sanitizers:
// - the lines are exactly those of the whole stream split at line feeds, empty and overlong ones left
//   out, whatever the chunks; what is pending is the unfinished last line (none once it is overlong);
// - the mended text is well-formed UTF-8, well-formed input comes back as it was, and the quick
//   check of well-formedness agrees;
// - a decoded command's object has its "cmd", and encodes to one line that decodes to it again.
#include "fuzz_command_line.hpp"
#include "process/command_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxDecodedLineBytes = 64 * 1024;

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "command_reader_fuzz: %s\n", what);
    std::abort();
}

// nlohmann's strict dump refuses ill-formed UTF-8, so it serves as a check that knows nothing of ours.
bool wellFormedUtf8(const std::string& text) {
    try {
        (void)JsonValue(text).dump();
        return true;
    } catch (const JsonValue::type_error&) {
        return false;
    }
}

void checkDecoding(std::string_view line) {
    const std::string mended = decodeUtf8Lossy(line);
    check(wellFormedUtf8(mended), "decodeUtf8Lossy left ill-formed UTF-8");
    check(mended.size() <= 3 * line.size(), "decodeUtf8Lossy grew a byte into more than one U+FFFD");
    const bool wellFormed = wellFormedUtf8(std::string(line));
    if (wellFormed) check(mended == line, "decodeUtf8Lossy changed well-formed UTF-8");
    check(isWellFormedUtf8(line) == wellFormed, "isWellFormedUtf8 disagrees with a strict encoder");

    const auto command = decodeCommand(line);
    if (!command) return;
    check(readString(command->object, "cmd") == command->name, "the command's name is not its \"cmd\"");
    const auto encoded = encodeLine(command->object);
    if (!encoded) return;  // a real that is not finite has no JSON text
    check(!encoded->empty() && encoded->back() == '\n', "an encoded line does not end in a line feed");
    const std::string_view body(encoded->data(), encoded->size() - 1);
    check(body.find_first_of("\r\n") == std::string_view::npos, "an encoded line holds a line break");
    check(decodeObjectLine(body) == command->object, "an encoded command does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    answerFuzzTargetHelpOrVersion(
        "command_reader_fuzz",
        "Fuzzes the router's standard input: bytes in chunks through the line framer, every line through\n"
        "command decoding with its UTF-8 repair.\n",
        argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t header = data[0];
    std::string stream;
    if (header == 0x10) stream.assign(LineFramer::maxLineBytes - 8, ' ');
    const std::size_t fillerBytes = stream.size();
    stream.append(reinterpret_cast<const char*>(data + 1), size - 1);

    // The lines as the whole stream has them.
    std::vector<std::string_view> expected;
    std::string_view rest = stream;
    for (std::size_t feed; (feed = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(feed + 1)) {
        const std::string_view line = rest.substr(0, feed);
        if (!line.empty() && line.size() <= LineFramer::maxLineBytes) expected.push_back(line);
    }
    const std::size_t expectedPending = rest.size() <= LineFramer::maxLineBytes ? rest.size() : 0;

    LineFramer framer;
    std::vector<std::string> lines;
    const auto onLine = [&](std::string_view line) { lines.emplace_back(line); };
    std::string_view unfed = stream;
    if (fillerBytes > 0) {
        framer.feed(unfed.substr(0, fillerBytes), onLine);
        unfed.remove_prefix(fillerBytes);
    }
    std::uint32_t state = header;
    while (!unfed.empty()) {
        std::size_t chunk = unfed.size();
        if (header != 0) {
            state = state * 1103515245u + 12345u;
            chunk = std::min<std::size_t>(chunk, 1 + (state >> 16) % 64);
        }
        framer.feed(unfed.substr(0, chunk), onLine);
        unfed.remove_prefix(chunk);
    }

    check(lines.size() == expected.size(), "the framer gave another number of lines than the stream holds");
    for (std::size_t i = 0; i < lines.size(); ++i) check(lines[i] == expected[i], "the framer gave another line");
    check(framer.pendingBytes() == expectedPending, "the framer keeps other bytes than the unfinished line");

    // A line near the cap decodes as a short one does, only slower, and would slow the fuzzing down.
    for (const std::string& line : lines)
        if (line.size() <= kMaxDecodedLineBytes) checkDecoding(line);
    return 0;
}
