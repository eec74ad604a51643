// The console's command line.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

// The arguments, as the usage line shows them after the program's name.
inline constexpr const char* consoleSynopsis =
    "[--sim [--scenario FILE]] [--routes FILE] [--madi UID] [--interface UID] [--start]";

struct ConsoleOptions {
    bool sim = false;                         // audio-router-sim rather than audio-router
    std::optional<std::string> scenario;      // with sim: its scenario file
    std::optional<std::string> routes;        // route file loaded at start, and offered by load and save
    std::string madi;                         // UIDs chosen before the device list arrives
    std::string interface;
    bool startAtOnce = false;                 // start routing once both are listed
};

struct ShowHelp {};
struct ShowVersion {};
struct UsageError {
    std::string message;
};

using ParsedArguments = std::variant<ConsoleOptions, ShowHelp, ShowVersion, UsageError>;

// Options take their value as the next argument or after "=" (--scenario=FILE).
ParsedArguments parseConsoleArguments(const std::vector<std::string>& arguments);

// What --help prints: the usage line, then what the console does.
std::string consoleHelp();
// A usage error as every program of ours gives it, on one line:
// "audio-router-console: <problem> (usage: audio-router-console <synopsis>)".
std::string consoleUsageError(const std::string& problem);
