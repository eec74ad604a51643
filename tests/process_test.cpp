// The router process end to end, as the controller drives it: pipes, lines, signals, exit status.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;

// An empty status, a death by signal and a nonzero exit code all count as unclean. WIFEXITED is
// asked first because WEXITSTATUS means something only for a process that exited by itself.
bool exitedCleanly(std::optional<int> status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// A started router whose ready line has been read.
struct ReadyRouter : ChildProcess {
    // Taking the ready line off the pipe here lets each test's first readLine see the answer to
    // its own command. EXPECT is used because a constructor cannot hold gtest's ASSERT, so a wrong
    // line is recorded and the test goes on.
    explicit ReadyRouter(const char* executable = AUDIO_ROUTER_EXE) : ChildProcess(executable) {
        EXPECT_EQ(readLine(), R"({"event":"ready","version":1})");
    }
};

// Uses ChildProcess directly, since ReadyRouter would already have consumed the line whose
// position is under test.
TEST(RouterProcess, readyIsTheFirstLineEvenWhenCommandsAlreadyWait) {
    ChildProcess router(AUDIO_ROUTER_EXE);
    router.send("{\"cmd\":\"nope\"}\n{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(router.readLine(), R"({"event":"ready","version":1})");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command nope"})");
    EXPECT_EQ(router.readLine(), R"({"event":"stopped"})");
}

TEST(RouterProcess, quitEndOfInputAndSigtermEachExitZeroWithoutALine) {
    {
        ReadyRouter router;
        router.send("{\"cmd\":\"quit\"}\n");
        EXPECT_TRUE(exitedCleanly(router.waitExit()));
        // A pipe keeps what was written before the writer exited, so a farewell line such as
        // stopped would still turn up here.
        EXPECT_EQ(router.readLine(100ms), std::nullopt);
    }
    {
        ReadyRouter router;
        router.closeInput();
        EXPECT_TRUE(exitedCleanly(router.waitExit()));
        EXPECT_EQ(router.readLine(100ms), std::nullopt);
    }
    {
        ReadyRouter router;
        router.signal(SIGTERM);
        const auto status = router.waitExit();
        // The message prints 1 when the signal itself killed the router, and 0 when it exited with
        // another code or gave no status.
        EXPECT_TRUE(exitedCleanly(status)) << "exit by signal: " << (status && WIFSIGNALED(*status));
        EXPECT_EQ(router.readLine(100ms), std::nullopt);
    }
}

// An idle stop is normally answered with stopped, so silence after the exit shows that the lines
// queued behind quit were discarded.
TEST(RouterProcess, linesAfterQuitInTheSameReadNeverRun) {
    ReadyRouter router;
    router.send("{\"cmd\":\"quit\"}\n{\"cmd\":\"stop\"}\n{\"cmd\":\"devices\"}\n");
    EXPECT_TRUE(exitedCleanly(router.waitExit()));
    EXPECT_EQ(router.readLine(100ms), std::nullopt);
}

// Two stops are sent but only the first ends in a newline, so exactly one stopped may come back.
TEST(RouterProcess, aPartialLastLineBeforeEndOfInputNeverRuns) {
    ReadyRouter router;
    router.send("{\"cmd\":\"stop\"}\n{\"cmd\":\"stop\"}");
    router.closeInput();
    EXPECT_EQ(router.readLine(), R"({"event":"stopped"})");
    EXPECT_TRUE(exitedCleanly(router.waitExit()));
    EXPECT_EQ(router.readLine(100ms), std::nullopt);
}

// Names match by exact case, and an empty name is still a string: it gets an answer, which ends in
// the space before the missing name. Extra fields such as x change nothing.
TEST(RouterProcess, unknownCommandNamesAreAnsweredExactly) {
    ReadyRouter router;
    router.send("{\"cmd\":\"STOP\"}\n{\"cmd\":\"\"}\n{\"cmd\":\"Devices\",\"x\":1}\n");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command STOP"})");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command "})");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command Devices"})");
}

// The probe sent last is the marker: its error must be the first line read, which proves that
// everything before it was dropped silently and that the router is still running.
TEST(RouterProcess, droppedLinesLeaveNoTraceAndTheProcessLivesOn) {
    ReadyRouter router;
    // A parser that called itself once per bracket would run out of stack at this depth.
    const std::string deep(1500000, '[');
    router.send("{}\n[]\n5\n{\"cmd\": 5}\n{\"command\": \"devices\"}\n{\"cmd\":\"a\"} {\"cmd\":\"b\"}\n");
    router.send(deep + std::string(1500000, ']') + "\n");
    router.send("[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\n");
    // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot finish, and 1e999 is past the range of
    // a double. The object has no cmd either.
    router.send("{\"s\":\"\xC3\x28\",\"n\":1e999,\"m\":-1e999}\n");
    router.send("\xFF\xFE{\n");
    // The bytes ED A0 80 encode a surrogate, which UTF-8 forbids, yet outside cmd neither they nor
    // the oversized integer cost the line its answer.
    router.send("{\"cmd\":\"probe\",\"n\":123456789012345678901234567890,\"s\":\"\xED\xA0\x80\"}\n");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command probe"})");
    EXPECT_EQ(router.readLine(200ms), std::nullopt);
}

TEST(RouterProcess, everyJsonObjectWithACmdStringIsACommandWhateverItsNumbersAndEscapes) {
    ReadyRouter router;
    router.send("{\"cmd\":\"zz\",\"x\":1e400}\n");
    router.send("{\"cmd\":\"\\ud800\"}\n");
    // The last number is one below the smallest 64-bit integer. The lone low surrogate in the name
    // comes back as U+FFFD, bytes EF BF BD, with the letters around it kept.
    router.send("{\"cmd\":\"a\\udc00b\",\"n\":[-1e999,1.0000000000000001,-9223372036854775809]}\n");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command zz"})");
    EXPECT_EQ(router.readLine(), "{\"event\":\"error\",\"message\":\"Unknown command \xEF\xBF\xBD\"}");
    // The literal is split before b because b is a hex digit and would otherwise be read as part
    // of the \xBD escape.
    EXPECT_EQ(router.readLine(), "{\"event\":\"error\",\"message\":\"Unknown command a\xEF\xBF\xBD" "b\"}");
}

TEST(RouterProcess, aControllerThatStopsReadingEndsTheRouterWithStatusZero) {
    // Closed before ready is even read, and closed while idle: either way the next line written
    // meets a closed pipe, and the router leaves as it does on quit.
    for (const bool readReady : {false, true}) {
        ChildProcess router(AUDIO_ROUTER_EXE);
        if (readReady) {
            EXPECT_EQ(router.readLine(), R"({"event":"ready","version":1})");
        }
        router.closeOutput();
        // The command forces a write into the closed pipe, where SIGPIPE would by default kill the
        // process instead of letting it exit with 0.
        router.send("{\"cmd\":\"devices\"}\n");
        const auto status = router.waitExit();
        EXPECT_TRUE(exitedCleanly(status)) << "read ready: " << readReady << ", killed by signal "
                                           << (status && WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    }
}

TEST(RouterProcess, crLfSeparatedCommandsBothRun) {
    ReadyRouter router;
    // The \r left in front of each newline is whitespace to JSON, so it does not spoil the object.
    router.send("{\"cmd\":\"a\"}\r\n{\"cmd\":\"b\"}\r\n");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command a"})");
    EXPECT_EQ(router.readLine(), R"({"event":"error","message":"Unknown command b"})");
}

// Asked, and only then, the router says what it runs on; ready stays as it is.
TEST(RouterProcess, systemNamesTheAudioSystemTheRouterRunsOn) {
    for (const char* executable : {AUDIO_ROUTER_EXE, AUDIO_ROUTER_SIM_EXE}) {
        ReadyRouter router(executable);
        router.send("{\"cmd\":\"system\"}\n");
        EXPECT_EQ(router.readLine(), R"({"event":"system","name":"simulated devices"})") << executable;
        EXPECT_EQ(router.readLine(200ms), std::nullopt);
    }
}

TEST(RouterProcess, idleStopAnswersStoppedAndIdleRoutesAnswersNothing) {
    ReadyRouter router;
    router.send("{\"cmd\":\"routes\",\"routes\":[{\"from\":\"madi\",\"in\":1,\"to\":\"madi\",\"out\":1}]}\n");
    // Both routes lines, with and without a list, precede the stops, so any answer to them would
    // be read in place of the first stopped.
    router.send("{\"cmd\":\"routes\"}\n{\"cmd\":\"stop\"}\n{\"cmd\":\"stop\"}\n");
    EXPECT_EQ(router.readLine(), R"({"event":"stopped"})");
    EXPECT_EQ(router.readLine(), R"({"event":"stopped"})");
    EXPECT_EQ(router.readLine(200ms), std::nullopt);
}

}  // namespace
