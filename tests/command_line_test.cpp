// The command lines of our executables, end to end: --help and --version answer on standard output
// and exit 0 before anything starts, usage errors exit 2 with one line on standard error, options
// take their value after '=' as well, and audio-router starts whatever else it is given.
#include "support/child_process.hpp"
#include "version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct Program {
    std::string name;
    std::string path;
};

std::vector<Program> programs() {
    std::vector<Program> all = {{"audio-router", AUDIO_ROUTER_EXE}, {"audio-router-sim", AUDIO_ROUTER_SIM_EXE}};
#ifdef AUDIO_ROUTER_CONSOLE_EXE
    all.push_back({"audio-router-console", AUDIO_ROUTER_CONSOLE_EXE});
#endif
#ifdef RENDER_BENCH_EXE
    all.push_back({"render_bench", RENDER_BENCH_EXE});
#endif
#ifdef ROUTER_SOAK_EXE
    all.push_back({"router_soak", ROUTER_SOAK_EXE});
#endif
#ifdef SIM_CYCLE_BENCH_EXE
    all.push_back({"sim_cycle_bench", SIM_CYCLE_BENCH_EXE});
#endif
#ifdef PACING_FLOOR_EXE
    all.push_back({"pacing_floor", PACING_FLOOR_EXE});
#endif
    return all;
}

struct Finished {
    std::optional<int> exitStatus;  // nothing: killed, or still running at the deadline
    std::vector<std::string> out;
    std::string err;
};

// Runs to the end with standard input left open, as a controller leaves it: a program that started
// routing instead of answering would wait there and show as not finished.
Finished run(const std::string& path, const std::vector<std::string>& arguments) {
    ChildProcess child(path, arguments);
    child.outputIsText();
    Finished finished;
    while (auto line = child.readLine(5s)) finished.out.push_back(*line);
    const auto status = child.waitExit(5s);
    if (status && WIFEXITED(*status)) finished.exitStatus = WEXITSTATUS(*status);
    finished.err = child.readAllStderr(1s);
    return finished;
}

std::string shown(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) text += " " + argument;
    return text;
}

class CommandLineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("command-line-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

TEST(CommandLine, helpAndVersionAnswerOnStandardOutputBeforeAnythingStarts) {
    // Each with other arguments around it too: the first of --help and --version counts, and
    // nothing else is looked at, not even an option that would be refused.
    const struct {
        std::vector<std::string> arguments;
        bool version;
    } cases[] = {
        {{"--version"}, true},
        {{"--help"}, false},
        {{"--nonsense", "--version", "--help"}, true},
        {{"--help", "--version"}, false},
    };
    for (const Program& program : programs()) {
        for (const auto& c : cases) {
            const Finished finished = run(program.path, c.arguments);
            const std::string what = program.name + shown(c.arguments);
            EXPECT_EQ(finished.exitStatus, 0) << what;
            EXPECT_EQ(finished.err, "") << what;
            ASSERT_FALSE(finished.out.empty()) << what;
            if (c.version) {
                EXPECT_EQ(finished.out, std::vector<std::string>{program.name + " " + kReleaseVersion}) << what;
            } else {
                EXPECT_EQ(finished.out[0].rfind("usage: " + program.name + " ", 0), 0u) << what << ": " << finished.out[0];
                EXPECT_GT(finished.out.size(), 2u) << what;
            }
            for (const std::string& line : finished.out) EXPECT_FALSE(parseOutputLine(line)) << what << ": " << line;
        }
    }
}

TEST(CommandLine, anAnswerThatCannotBeWrittenIsAFailure) {
    // A full device: the text stays in the buffer until exit, so only the final flush can tell.
    for (const Program& program : programs()) {
        for (const char* flag : {"--version", "--help"}) {
            const std::string command = "'" + program.path + "' " + flag + " >/dev/full 2>/dev/null </dev/null";
            const int status = std::system(command.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << program.name << " " << flag << ": " << status;
        }
    }
}

TEST(CommandLine, usageErrorsExitTwoWithOneLineThatShowsTheUsage) {
    struct Case {
        std::string program;
        std::string path;
        std::vector<std::string> arguments;
    };
    std::vector<Case> cases = {
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"--bogus"}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"-h"}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"--scenario"}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"--scenario="}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"--control=/tmp/a.sock", "--control", "/tmp/b.sock"}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"--scenarios=x.json"}},
        {"audio-router-sim", AUDIO_ROUTER_SIM_EXE, {"scenario.json"}},
    };
#ifdef AUDIO_ROUTER_CONSOLE_EXE
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--frobnicate"}, {"--scenario", "x.json"}, {"--routes"}, {"--sim", "--sim"}})
        cases.push_back({"audio-router-console", AUDIO_ROUTER_CONSOLE_EXE, arguments});
#endif
#ifdef ROUTER_SOAK_EXE
    cases.push_back({"router_soak", ROUTER_SOAK_EXE, {"--minutes=0"}});
    cases.push_back({"router_soak", ROUTER_SOAK_EXE, {"--routes", "100000"}});
    cases.push_back({"router_soak", ROUTER_SOAK_EXE, {"--swaps"}});
#endif
#ifdef PACING_FLOOR_EXE
    cases.push_back({"pacing_floor", PACING_FLOOR_EXE, {"-1"}});
#endif
#ifdef RENDER_BENCH_EXE
    cases.push_back({"render_bench", RENDER_BENCH_EXE, {"--benchmark_nonsense=1"}});
#endif
    for (const Case& c : cases) {
        const Finished finished = run(c.path, c.arguments);
        const std::string what = c.program + shown(c.arguments);
        EXPECT_EQ(finished.exitStatus, 2) << what;
        EXPECT_TRUE(finished.out.empty()) << what;
        EXPECT_EQ(finished.err.rfind(c.program + ": ", 0), 0u) << what << ": " << finished.err;
        EXPECT_NE(finished.err.find("(usage: " + c.program + " "), std::string::npos) << what << ": " << finished.err;
        EXPECT_EQ(finished.err.find('\n'), finished.err.size() - 1) << what << ": " << finished.err;
    }
}

TEST_F(CommandLineFiles, theSimulatorTakesItsOptionsWithEqualsSignsAsWell) {
    // A name with '=' in it: only the first one ends the option's name.
    const std::string scenario = file("devices=1.json");
    std::ofstream(scenario) << R"({"devices": [{"uid": "only", "name": "Only", "outputs": [2]}]})";
    const std::string socket = file("control.sock");
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--scenario=" + scenario, "--control=" + socket},
             {"--control", socket, "--scenario=" + scenario},
         }) {
        ChildProcess sim(AUDIO_ROUTER_SIM_EXE, arguments);
        ASSERT_EQ(sim.readLine(), R"({"event":"ready","version":1})") << shown(arguments);
        EXPECT_TRUE(std::filesystem::is_socket(socket)) << shown(arguments);
        sim.send("{\"cmd\":\"devices\"}\n");
        const JsonObject devices = sim.readEvent();
        ASSERT_EQ(eventName(devices), "devices");
        ASSERT_EQ(devices.at("devices").size(), 1u) << shown(arguments);
        EXPECT_EQ(devices.at("devices")[0]["uid"], "only");
        sim.closeInput();
        EXPECT_EQ(sim.waitExit(), 0) << shown(arguments);
        EXPECT_EQ(sim.readAllStderr(), "") << shown(arguments);
    }
}

TEST(CommandLine, theRouterStartsWhateverElseItIsGiven) {
    // A controller's launch never fails on an argument: anything but --help and --version is ignored.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"-v"}, {"--version=2"}, {"--scenario", "missing.json"}, {"help"}, {""}}) {
        ChildProcess router(AUDIO_ROUTER_EXE, arguments);
        EXPECT_EQ(router.readLine(), R"({"event":"ready","version":1})") << shown(arguments);
        router.send("{\"cmd\":\"stop\"}\n{\"cmd\":\"quit\"}\n");
        EXPECT_EQ(router.readLine(), R"({"event":"stopped"})") << shown(arguments);
        EXPECT_EQ(router.waitExit(), 0) << shown(arguments);
        EXPECT_EQ(router.readAllStderr(), "") << shown(arguments);
    }
}

}  // namespace
