#include "process/command_line.hpp"

#include "json/json.hpp"
#include "version.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

void printUsageLine(std::FILE* stream, const ProgramUsage& program) {
    std::fprintf(stream, "usage: %.*s %.*s\n", int(program.name.size()), program.name.data(),
                 int(program.synopsis.size()), program.synopsis.data());
}

}  // namespace

void answerHelpOrVersion(const ProgramUsage& program, int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--version") {
            std::printf("%.*s %s\n", int(program.name.size()), program.name.data(), kReleaseVersion);
        } else if (argument == "--help") {
            printUsageLine(stdout, program);
            if (!program.help.empty()) std::printf("\n%.*s", int(program.help.size()), program.help.data());
            if (program.moreHelp) program.moreHelp();
        } else {
            continue;
        }
        // A full disk or a closed pipe is a failure, not an answer; nothing goes to standard error,
        // which the router keeps silent.
        std::exit(std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1);
    }
}

void refuseUsage(const ProgramUsage& program, std::string_view problem) {
    std::fprintf(stderr, "%.*s: %.*s (usage: %.*s %.*s)\n", int(program.name.size()), program.name.data(),
                 int(problem.size()), problem.data(), int(program.name.size()), program.name.data(),
                 int(program.synopsis.size()), program.synopsis.data());
    std::exit(2);
}

std::vector<CommandLineOption> readOptions(const ProgramUsage& program, int argc, const char* const* argv,
                                           std::initializer_list<std::string_view> names) {
    std::vector<CommandLineOption> options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const std::size_t equals = argument.find('=');
        const std::string_view name = argument.substr(0, equals);
        if (!name.starts_with("--") || std::find(names.begin(), names.end(), name) == names.end())
            refuseUsage(program, "unknown argument " + printableText(argument));
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            refuseUsage(program, std::string(name) + " needs a value");
        }
        if (value.empty()) refuseUsage(program, std::string(name) + " needs a value");
        options.push_back({std::string(name), std::string(value)});
    }
    return options;
}
