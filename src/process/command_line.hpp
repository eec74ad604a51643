// The command line shared by our programs (audio-router, audio-router-sim, the bench tools and the
// fuzz targets): `--help` and `--version` answered on standard output with status 0, options that
// take a value as `--name VALUE` or `--name=VALUE`, and usage errors as one line on standard error
// with status 2.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

struct ProgramUsage {
    std::string_view name;      // as the program is installed, e.g. "audio-router-sim"
    std::string_view synopsis;  // the arguments, e.g. "[--scenario FILE] [--control PATH]"
    std::string_view help;      // what --help prints after the usage line; may be empty
    void (*moreHelp)() = nullptr;  // prints what follows the help, such as a library's own flags
};

// When --help or --version is among the arguments (the first of them counts), prints the usage
// line and help, or "<name> <version>", on standard output and exits with status 0 (status 1,
// silently, when standard output cannot take it). Otherwise returns.
void answerHelpOrVersion(const ProgramUsage& program, int argc, const char* const* argv);

// "<name>: <problem> (usage: <name> <synopsis>)" on standard error, then exit with status 2. The
// problem is printable already (printableText for anything that came from outside).
[[noreturn]] void refuseUsage(const ProgramUsage& program, std::string_view problem);

struct CommandLineOption {
    std::string name;  // as listed, e.g. "--scenario"
    std::string value;
};

// The arguments read as options that each take a value, in order. An argument that names none of
// `names`, or one without its value (at the end, or empty after '='), is refused with refuseUsage.
std::vector<CommandLineOption> readOptions(const ProgramUsage& program, int argc, const char* const* argv,
                                           std::initializer_list<std::string_view> names);
