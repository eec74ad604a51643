#include "process/command_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds the reads one after the other and collects the lines they complete.
std::vector<std::string> frame(const std::vector<std::string>& reads, LineFramer& framer) {
    std::vector<std::string> lines;
    for (const std::string& bytes : reads)
        framer.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

std::vector<std::string> frame(const std::vector<std::string>& reads) {
    LineFramer framer;
    return frame(reads, framer);
}

using Lines = std::vector<std::string>;

TEST(CommandFraming, linesAreCutAtEveryLineFeedAcrossReads) {
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        Lines expected;
    };
    const Case cases[] = {
        {"two lines in one read", {"a\nb\n"}, {"a", "b"}},
        {"one line over three reads", {"{\"cm", "d\":", "1}\n"}, {"{\"cmd\":1}"}},
        {"a partial line waits", {"a\nb"}, {"a"}},
        {"the partial line completes later", {"a\nb", "c\n"}, {"a", "bc"}},
        {"blank lines are skipped", {"\n\na\n\n\nb\n"}, {"a", "b"}},
        {"CR LF separates lines", {"a\r\nb\r\n"}, {"a\r", "b\r"}},
        {"a line feed alone completes pending", {"abc", "\n"}, {"abc"}},
        {"no line feed, no line", {"abc"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(frame(c.reads), c.expected) << c.name;
}

TEST(CommandFraming, aLinePastTheCapIsDroppedAndTheNextOnesRun) {
    const std::string big(LineFramer::maxLineBytes, 'x');
    // Over the cap while still pending, then finished by a later read.
    {
        LineFramer framer;
        EXPECT_EQ(frame({big, "yy", "zz\nnext\n"}, framer), (Lines{"next"}));
        EXPECT_EQ(framer.pendingBytes(), 0u);
    }
    // Over the cap within the read that ends it.
    EXPECT_EQ(frame({big.substr(0, 10), big + "\nafter\n"}), (Lines{"after"}));
    // Exactly at the cap is still a line.
    EXPECT_EQ(frame({big, "\n"}).size(), 1u);
    // Memory stays bounded while an endless line arrives.
    LineFramer framer;
    for (int i = 0; i < 64; ++i) frame({std::string(65536, 'y')}, framer);
    EXPECT_LE(framer.pendingBytes(), LineFramer::maxLineBytes);
}

TEST(CommandDecoding, onlyObjectsWithAStringCmdAreCommands) {
    for (const char* line : {"{}", "[]", "5", R"({"cmd": 5})", R"({"command": "devices"})", R"({"cmd":"a"} {"cmd":"b"})",
                             "not json", R"({"cmd": null})"})
        EXPECT_FALSE(decodeCommand(line)) << line;
    const auto command = decodeCommand(R"(   {"cmd": "start", "madi": "m"})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->name, "start");
    EXPECT_EQ(readString(command->object, "madi"), "m");
}

TEST(CommandDecoding, invalidUtf8InACommandBecomesReplacementCharacters) {
    const auto command = decodeCommand("{\"cmd\":\"st\xFFop\"}");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->name, "st\xEF\xBF\xBDop");
}

// The reader's side of the main queue: it waits while 64 commands, or 4 MiB of them, wait to run,
// and goes on once one has run; a command alone always passes, however long its line.
TEST(CommandQueue, theReaderWaitsWhileSixtyFourCommandsOrFourMebibytesOfThemWait) {
    constexpr std::size_t mebibyte = std::size_t(1) << 20;
    struct Case {
        const char* name;
        std::vector<std::size_t> waiting;  // the lines' sizes
        std::size_t next;
    };
    const Case cases[] = {
        {"64 commands", std::vector<std::size_t>(QueuedCommands::maxCommands, 20), 20},
        {"4 MiB", {3 * mebibyte, mebibyte}, 1},
    };
    for (const Case& c : cases) {
        QueuedCommands queued;
        for (const std::size_t bytes : c.waiting) queued.admit(bytes);
        std::atomic<bool> admitted{false};
        std::thread reader([&] {
            queued.admit(c.next);
            admitted = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time enough to get through, were it let
        EXPECT_FALSE(admitted.load()) << c.name;
        queued.done(c.waiting.front());
        reader.join();
        EXPECT_TRUE(admitted.load()) << c.name;
    }
    QueuedCommands queued;
    queued.admit(5 * mebibyte);
    queued.done(5 * mebibyte);
}

}  // namespace
