// The writer of standard output against a pipe whose reader the test plays: lines wait in order while
// it does not read, a meter reading gives way to a newer one, and a reader that has gone ends it all.
#include "wire/event_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Larger than any pipe holds, so the writer stays in the middle of it until the test reads.
const std::string bigLine = std::string(1 << 20, 'x') + "\n";

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        read = ends[0];
        write = ends[1];
        ::signal(SIGPIPE, SIG_IGN);  // the writer must see EPIPE, as the process does
    }
    ~Pipe() {
        closeRead();
        ::close(write);
    }
    void closeRead() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    // Up to `count` bytes, fewer only when nothing more comes within a few seconds.
    std::string take(std::size_t count) const {
        std::string bytes;
        while (bytes.size() < count) {
            pollfd ready{read, POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0) break;
            char chunk[65536];
            const ssize_t got = ::read(read, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (got <= 0) break;
            bytes.append(chunk, std::size_t(got));
        }
        return bytes;
    }
};

TEST(EventWriter, linesWaitInOrderForAReaderThatDoesNotReadAndOnlyTheNewestMeterReadingStays) {
    Pipe pipe;
    FdOutput output(pipe.write);
    output.writeLine(bigLine);
    // One byte read: the writer has taken the big line up and is stuck in it, whatever comes next.
    ASSERT_EQ(pipe.take(1), "x");
    output.writeNewestLine("levels 1\n");
    output.writeLine("answer A\n");
    output.writeNewestLine("levels 2\n");
    output.writeLine("answer B\n");
    output.writeNewestLine("levels 3\n");
    const std::string after = "answer A\nanswer B\nlevels 3\n";
    EXPECT_GE(output.backlog(), after.size());

    EXPECT_EQ(pipe.take(bigLine.size() - 1 + after.size()), bigLine.substr(1) + after);
    output.awaitBacklogAtMost(0);
    EXPECT_EQ(output.backlog(), 0u);
    EXPECT_TRUE(output.flush(1s));
}

TEST(EventWriter, aFlushWaitsForAReaderThatReadsAndGivesUpOnOneThatHasStopped) {
    Pipe pipe;
    FdOutput output(pipe.write);
    output.writeLine(bigLine);
    EXPECT_FALSE(output.flush(100ms)) << "nobody reads";
    std::thread reader([&] { EXPECT_EQ(pipe.take(bigLine.size() + 4), bigLine + "end\n"); });
    output.writeLine("end\n");
    EXPECT_TRUE(output.flush(5s));
    reader.join();
}

TEST(EventWriter, aReaderThatHasGoneIsToldOnceAndReleasesEveryoneWaiting) {
    Pipe pipe;
    std::atomic<int> closings{0};
    std::promise<void> closed;
    FdOutput output(pipe.write, [&] {
        if (++closings == 1) closed.set_value();
    });
    output.writeLine(bigLine);
    auto waiter = std::async(std::launch::async, [&] { output.awaitBacklogAtMost(0); });
    pipe.closeRead();
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.wait_for(5s), std::future_status::ready);
    output.writeLine("answer\n");
    output.writeNewestLine("levels\n");
    EXPECT_EQ(output.backlog(), 0u) << "nothing is kept for a reader that has gone";
    EXPECT_FALSE(output.flush(5s));
    EXPECT_EQ(closings.load(), 1);
}

}  // namespace
