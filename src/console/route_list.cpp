#include "console/route_list.hpp"

#include "wire/message_catalogue.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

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
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = printableText(path) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    std::string reason;
    const std::optional<JsonValue> value = decodeJson(decodeUtf8Lossy(text.str()), HugeNumbers::null, &reason);
    if (!value) {
        error = printableText(path) + ": not JSON (" + printableText(reason) + ")";
        return std::nullopt;
    }
    std::optional<std::vector<ConsoleRoute>> routes = readRouteArray(*value, reason);
    if (!routes) error = printableText(path) + ": " + reason;
    return routes;
}

bool saveRouteFile(const std::string& path, const std::vector<ConsoleRoute>& routes, std::string& error) {
    std::string text = "[";
    for (std::size_t i = 0; i < routes.size(); ++i)
        text += (i ? ",\n " : "\n ") + JsonValue(routeObject(routes[i])).dump();
    text += routes.empty() ? "]\n" : "\n]\n";

    const std::string temporary = path + ".saving";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = printableText(path) + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written) {
        error = printableText(path) + ": " + std::strerror(written ? errno : writeError);
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = printableText(path) + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
