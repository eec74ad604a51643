// The console's command line, and how it frames the router's output into lines.
#include "console/console_options.hpp"
#include "console/router_child.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

TEST(ConsoleArguments, eachFormIsReadOrRefusedWithAReason) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parseConsoleArguments({"--sim", "--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowHelp>(parseConsoleArguments({"-h"})));
    EXPECT_TRUE(std::holds_alternative<ShowVersion>(parseConsoleArguments({"--version"})));

    const ParsedArguments none = parseConsoleArguments({});
    ASSERT_TRUE(std::holds_alternative<ConsoleOptions>(none));
    EXPECT_FALSE(std::get<ConsoleOptions>(none).sim);

    for (const Args& arguments : {Args{"--sim", "--scenario", "s.json", "--routes", "r.json", "--madi", "m", "--interface", "i", "--start"},
                                  Args{"--start", "--interface=i", "--madi=m", "--routes=r.json", "--scenario=s.json", "--sim"}}) {
        SCOPED_TRACE(arguments.front());
        const ParsedArguments parsed = parseConsoleArguments(arguments);
        ASSERT_TRUE(std::holds_alternative<ConsoleOptions>(parsed));
        const ConsoleOptions& options = std::get<ConsoleOptions>(parsed);
        EXPECT_TRUE(options.sim);
        EXPECT_EQ(options.scenario, "s.json");
        EXPECT_EQ(options.routes, "r.json");
        EXPECT_EQ(options.madi, "m");
        EXPECT_EQ(options.interface, "i");
        EXPECT_TRUE(options.startAtOnce);
    }

    const std::vector<std::pair<Args, std::string>> refused = {
        {{"--bogus"}, "unknown argument --bogus"},
        {{"sim"}, "unknown argument sim"},
        {{"--sim", "--sim"}, "--sim given twice"},
        {{"--sim", "--scenario", "a", "--scenario=b"}, "--scenario given twice"},
        {{"--sim", "--scenario"}, "--scenario needs a value"},
        {{"--madi="}, "--madi needs a value"},
        {{"--scenario", "a"}, "--scenario needs --sim"},
        {{"--version=2"}, "unknown argument --version=2"},
    };
    for (const auto& [arguments, message] : refused) {
        SCOPED_TRACE(message);
        const ParsedArguments parsed = parseConsoleArguments(arguments);
        ASSERT_TRUE(std::holds_alternative<UsageError>(parsed));
        EXPECT_EQ(std::get<UsageError>(parsed).message, message);
    }
}

// Where the build says where the sources are (a syntax check of the sources alone does not).
#ifdef AUDIO_ROUTER_SOURCE_DIR
// --help lists every key of the manual page, each as the page names it, at the start of its line.
TEST(ConsoleArguments, theHelpListsEveryKeyTheManualPageLists) {
    std::ifstream page(AUDIO_ROUTER_SOURCE_DIR "/docs/man/audio-router-console.1.in");
    ASSERT_TRUE(page);
    const auto plain = [](std::string roff) {
        for (const auto& [escape, text] : {std::pair{"\\-", "-"}, std::pair{"\\e", "\\"}})
            for (std::size_t at; (at = roff.find(escape)) != std::string::npos;) roff.replace(at, 2, text);
        return roff;
    };
    // From "Keys:" to the paragraph after them, each key is the bold tag of a .TP paragraph.
    std::vector<std::string> keys;
    bool inKeys = false, tag = false;
    for (std::string line; std::getline(page, line);) {
        if (line == "Keys:") inKeys = true;
        if (!inKeys) continue;
        if (line == ".PP") break;
        if (tag && line.rfind(".B ", 0) == 0) keys.push_back(plain(line.substr(3)));
        tag = line.rfind(".TP", 0) == 0;
    }
    EXPECT_GE(keys.size(), 12u) << "the page's key list was not found whole";
    const std::string help = consoleHelp();
    for (const std::string& key : keys) EXPECT_NE(help.find("\n  " + key + " "), std::string::npos) << key;
    for (const char* more : {"Delete", "Enter", "Esc", "0 on the gain", "Ctrl-C", "Ctrl-\\"})
        EXPECT_NE(help.find(more), std::string::npos) << more;
}
#endif

TEST(ConsoleLineSplitter, linesAreFramedAcrossReadsAndAnOverlongOneIsCut) {
    LineSplitter splitter(8);
    EXPECT_EQ(splitter.push("ab"), std::vector<std::string>{});
    EXPECT_EQ(splitter.push("c\nde\n\nf"), (std::vector<std::string>{"abc", "de", ""}));
    EXPECT_EQ(splitter.push("\n"), std::vector<std::string>{"f"});
    // Past the limit the rest of the line is dropped, and the next line is whole again.
    EXPECT_EQ(splitter.push("0123456789abc"), std::vector<std::string>{});
    EXPECT_EQ(splitter.push("def\nok\n"), (std::vector<std::string>{"01234567", "ok"}));
}
