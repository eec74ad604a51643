// --help and --version of a fuzz target. libFuzzer calls LLVMFuzzerInitialize before it reads the
// command line (its own flags start with one dash and it passes over those with two), so each
// target answers both there and exits with status 0 before any fuzzing.
#pragma once

#include "process/command_line.hpp"

#include <string>
#include <string_view>

inline void answerFuzzTargetHelpOrVersion(std::string_view name, std::string_view what, int* argc, char*** argv) {
    const std::string help = std::string(what) +
        "\nSeeds are in fuzz/corpus/; tools/run-fuzzers.sh runs every target. -help=1 lists libFuzzer's flags.\n";
    answerHelpOrVersion({name, "[-FLAG=VALUE...] [CORPUS_DIR... | INPUT...]", help}, *argc, *argv);
}
