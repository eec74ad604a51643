#include "json/json.hpp"

#include <cmath>

std::optional<std::string> readString(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

std::optional<std::int64_t> readInteger(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    const JsonValue& value = found->second;
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // [-2^63, 2^63): both bounds are exact doubles.
        if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return std::int64_t(d);
    }
    return std::nullopt;
}

std::optional<JsonArray> readObjectList(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_array()) return std::nullopt;
    for (const JsonValue& element : found->second)
        if (!element.is_object()) return std::nullopt;
    return found->second.get_ref<const JsonArray&>();
}

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of s, or 0 with `maximal` set to the length
// of the longest prefix that could start one (each such prefix becomes one U+FFFD).
std::size_t wellFormedLength(std::string_view s, std::size_t& maximal) {
    const auto byte = [&](std::size_t i) { return std::uint8_t(s[i]); };
    const std::uint8_t b0 = byte(0);
    maximal = 1;
    if (b0 < 0x80) return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) length = 2;
    else if (b0 == 0xE0) length = 3, low = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) length = 3;
    else if (b0 == 0xED) length = 3, high = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) length = 3;
    else if (b0 == 0xF0) length = 4, low = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) length = 4;
    else if (b0 == 0xF4) length = 4, high = 0x8F;
    else return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) return 0;
        const std::uint8_t b = byte(i);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        maximal = i + 1;
    }
    return length;
}

bool allRealsFinite(const JsonValue& value) {
    // Iterative, so no nesting depth can exhaust the stack.
    std::vector<const JsonValue*> stack{&value};
    while (!stack.empty()) {
        const JsonValue* v = stack.back();
        stack.pop_back();
        if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
        if (v->is_structured())
            for (const JsonValue& child : *v) stack.push_back(&child);
    }
    return true;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t maximal = 0;
        const std::size_t length = wellFormedLength(bytes, maximal);
        if (length > 0) {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        } else {
            text.append(replacementCharacter);
            bytes.remove_prefix(maximal);
        }
    }
    return text;
}

std::optional<JsonObject> decodeObjectLine(std::string_view line) {
    JsonValue value = JsonValue::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;  // a parse failure is "discarded", not an object
    return std::move(value.get_ref<JsonObject&>());
}

std::optional<std::string> encodeLine(const JsonObject& object) {
    const JsonValue value(object);
    if (!allRealsFinite(value)) return std::nullopt;
    std::string line = value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}
