#include "console/route_list.hpp"

#include "wire/message_catalogue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<Side> readSide(const JsonObject& object, const std::string& key) {
    const std::optional<std::string> text = readString(object, key);
    if (text == sideKey(Side::madi)) return Side::madi;
    if (text == sideKey(Side::interface)) return Side::interface;
    return std::nullopt;
}

std::optional<std::int64_t> readChannel(const JsonObject& object, const std::string& key) {
    const std::optional<std::int64_t> number = readInteger(object, key);
    if (!number || *number < 1 || *number > maxChannel) return std::nullopt;
    return number;
}

}  // namespace

std::string_view sideKey(Side side) {
    return side == Side::madi ? "madi" : "interface";
}

std::string channelName(Side side, std::int64_t channel) {
    return (side == Side::madi ? "MADI " : "Interface ") + std::to_string(channel);
}

JsonObject routeObject(const ConsoleRoute& route) {
    JsonObject object;
    object[protocol::key::from] = std::string(sideKey(route.from));
    object[protocol::key::in] = route.in;
    object[protocol::key::to] = std::string(sideKey(route.to));
    object[protocol::key::out] = route.out;
    if (route.gain != 0.0) object[protocol::key::gain] = route.gain;
    if (route.mute) object[protocol::key::mute] = true;
    if (route.invert) object[protocol::key::invert] = true;
    return object;
}

JsonArray routeArray(const std::vector<ConsoleRoute>& routes) {
    JsonArray array;
    for (const ConsoleRoute& route : routes) array.emplace_back(routeObject(route));
    return array;
}

std::optional<std::vector<ConsoleRoute>> readRouteArray(const JsonValue& value, std::string& error) {
    if (!value.is_array()) {
        error = "not a list of routes";
        return std::nullopt;
    }
    if (value.size() > maxRoutes) {
        error = std::to_string(value.size()) + " routes; at most " + std::to_string(maxRoutes) + " are used";
        return std::nullopt;
    }
    std::vector<ConsoleRoute> routes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string where = "route " + std::to_string(i + 1);
        if (!value[i].is_object()) {
            error = where + " is not an object";
            return std::nullopt;
        }
        const JsonObject& object = value[i].get_ref<const JsonObject&>();
        const std::optional<Side> from = readSide(object, protocol::key::from);
        const std::optional<Side> to = readSide(object, protocol::key::to);
        if (!from || !to) {
            error = where + ": \"from\" and \"to\" must be \"madi\" or \"interface\"";
            return std::nullopt;
        }
        const std::optional<std::int64_t> in = readChannel(object, protocol::key::in);
        const std::optional<std::int64_t> out = readChannel(object, protocol::key::out);
        if (!in || !out) {
            error = where + ": \"in\" and \"out\" must be channel numbers from 1 to " + std::to_string(maxChannel);
            return std::nullopt;
        }
        ConsoleRoute route{*from, *in, *to, *out};
        const auto member = [&object](const std::string& key) { return object.find(key); };
        if (const auto gain = member(protocol::key::gain); gain != object.end()) {
            if (!gain->second.is_number()) {
                error = where + ": \"gain\" must be a number of dB";
                return std::nullopt;
            }
            route.gain = std::clamp(gain->second.get<double>(), lowestGainDb, highestGainDb);
        }
        for (const auto& [key, flag] : {std::pair{&protocol::key::mute, &route.mute}, std::pair{&protocol::key::invert, &route.invert}}) {
            const auto found = member(*key);
            if (found == object.end()) continue;
            if (!found->second.is_boolean()) {
                error = where + ": \"" + *key + "\" must be true or false";
                return std::nullopt;
            }
            *flag = found->second.get<bool>();
        }
        routes.push_back(route);
    }
    return routes;
}

std::optional<std::vector<ConsoleRoute>> loadRouteFile(const std::string& path, std::string& error) {
    const auto refuse = [&](const std::string& reason) {
        error = printableText(path) + ": " + reason;
        return std::nullopt;
    };
    // Opened without waiting for a writer, so a FIFO is refused rather than waited on for good.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat info {};
    std::string text;
    std::string problem;
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        problem = "is a directory";
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";  // a FIFO, a device such as /dev/zero, a socket
    } else {
        // One byte past the limit tells a file that is too large, whatever its size says by now.
        char buffer[65536];
        while (text.size() <= maxRouteFileBytes) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                problem = std::strerror(errno);
                break;
            }
            if (count == 0) break;
            text.append(buffer, std::size_t(count));
        }
        if (problem.empty() && text.size() > maxRouteFileBytes)
            problem = "larger than " + std::to_string(maxRouteFileBytes >> 20) + " MiB, too large for a route file";
    }
    ::close(fd);
    if (!problem.empty()) return refuse(problem);

    std::string reason;
    const std::optional<JsonValue> value = decodeJson(decodeUtf8Lossy(text), HugeNumbers::infinite, &reason);
    if (!value) return refuse("not JSON (" + printableText(reason) + ")");
    std::optional<std::vector<ConsoleRoute>> routes = readRouteArray(*value, reason);
    if (!routes) error = printableText(path) + ": " + reason;
    return routes;
}

namespace {

// The mode a new file gets from this process: what the umask leaves of rw-rw-rw-. The console is
// single-threaded, so reading the umask by setting it back at once races with nothing.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool writeAll(int fd, const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        rest.remove_prefix(std::size_t(written));
    }
    return true;
}

}  // namespace

bool saveRouteFile(const std::string& path, const std::vector<ConsoleRoute>& routes, std::string& error) {
    std::string text = "[";
    for (std::size_t i = 0; i < routes.size(); ++i)
        text += (i ? ",\n " : "\n ") + JsonValue(routeObject(routes[i])).dump();
    text += routes.empty() ? "]\n" : "\n]\n";
    const auto refuse = [&](int number) {
        error = printableText(path) + ": " + std::strerror(number);
        return false;
    };

    // The file keeps its mode; a new one gets the mode any new file of this process gets.
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)
                            ? mode_t(existing.st_mode & 0777)
                            : newFileMode();
    // The new text goes to a file of its own beside the target, made here and now under a name no
    // one could have chosen (mkstemp creates it exclusively, so nothing planted there is followed),
    // and then takes the target's place in one rename.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return refuse(errno);
    const bool written = ::fchmod(fd, mode) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written) {
        const int number = written ? errno : writeError;
        ::unlink(temporary.c_str());
        return refuse(number);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int number = errno;
        ::unlink(temporary.c_str());
        return refuse(number);
    }
    return true;
}
