#include "console/console_options.hpp"

#include "json/json.hpp"

#include <string_view>

ParsedArguments parseConsoleArguments(const std::vector<std::string>& arguments) {
    // As with every program of ours, the first of --help and --version answers, whatever else is given.
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") return ShowHelp{};
        if (argument == "--version") return ShowVersion{};
    }
    ConsoleOptions options;
    bool madiGiven = false;
    bool interfaceGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        if (argument == "--sim" || argument == "--start") {
            bool& flag = argument == "--sim" ? options.sim : options.startAtOnce;
            if (flag) return UsageError{std::string(argument) + " given twice"};
            flag = true;
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            inlineValue = std::string(argument.substr(equals + 1));
            argument = argument.substr(0, equals);
        }
        std::string* text = nullptr;
        std::optional<std::string>* optional = nullptr;
        bool* given = nullptr;
        if (argument == "--scenario") optional = &options.scenario;
        else if (argument == "--routes") optional = &options.routes;
        else if (argument == "--madi") text = &options.madi, given = &madiGiven;
        else if (argument == "--interface") text = &options.interface, given = &interfaceGiven;
        else return UsageError{"unknown argument " + printableText(arguments[i])};

        const bool repeated = optional ? optional->has_value() : *given;
        if (repeated) return UsageError{std::string(argument) + " given twice"};
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else {
            if (i + 1 >= arguments.size()) return UsageError{std::string(argument) + " needs a value"};
            value = arguments[++i];
        }
        if (value.empty()) return UsageError{std::string(argument) + " needs a value"};
        if (optional) *optional = value;
        else *text = value, *given = true;
    }
    if (options.scenario && !options.sim) return UsageError{"--scenario needs --sim"};
    return options;
}

std::string consoleUsageError(const std::string& problem) {
    return "audio-router-console: " + problem + " (usage: audio-router-console " + consoleSynopsis + ")";
}

std::string consoleHelp() {
    return std::string("usage: audio-router-console ") + consoleSynopsis + R"(

Routes audio between a MADI interface and a second interface through audio-router, by keyboard,
with a live meter per route.

  --sim             use audio-router-sim (the simulated audio system) instead of audio-router
  --scenario FILE   the simulator's scenario file (with --sim)
  --routes FILE     load this route file at start; load and save offer it
  --madi UID        choose the MADI interface by its UID
  --interface UID   choose the second interface by its UID
  --start           start routing as soon as both chosen interfaces are listed
  --help, --version

The router it starts is the one in this program's own folder. A route file is a JSON array of
route objects, as the routes member of the protocol's start command. Exit status: 0 when you
quit, 1 when the router cannot start or ends by itself, 2 for a usage error; the manual page
(man audio-router-console) says more.

Keys:
  Tab           switch between the device list and the route table
  Up, Down      move the cursor
  m, i          on a device: choose it as the MADI interface, or as the second interface;
                on a route's side: set it
  s, x          start routing with the route table; stop it
  a, d          add a route after the cursor (the next channels); remove the one at the
                cursor (also Delete)
  Left, Right   pick a route's field: from side, in channel, to side, out channel, gain
  +, -          step the field (a side flips, a gain moves by 1 dB from -60 to +24 dB);
                digits and Enter type a channel number, Esc drops the typing; 0 on the gain
                puts it back to 0 dB
  u, p          mute the route at the cursor, or invert its polarity; again to undo
  f             the fade of every change from now on: 20, 100, 500, 1000 ms or none, in turn
  l, w          load or save the route table as a route file
  r             ask for the device list again
  q             quit: routing stops and the router quits; Ctrl-C and Ctrl-\ do the same
)";
}
