#include "json/json.hpp"

#include "json/token_repair.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

std::optional<std::string> readString(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

std::optional<std::int64_t> readInteger(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_number_integer()) return std::nullopt;
    const JsonValue& value = found->second;
    if (!value.is_number_unsigned()) return value.get<std::int64_t>();
    const auto u = value.get<std::uint64_t>();
    if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
    return std::int64_t(u);
}

std::optional<double> readNumber(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_number()) return std::nullopt;
    return found->second.get<double>();
}

std::optional<bool> readBoolean(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_boolean()) return std::nullopt;
    return found->second.get<bool>();
}

const JsonArray* readObjectList(const JsonObject& object, const std::string& key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->second.is_array()) return nullptr;
    for (const JsonValue& element : found->second)
        if (!element.is_object()) return nullptr;
    return &found->second.get_ref<const JsonArray&>();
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

// The value a number token writes, when it is whole and fits a signed 64-bit integer: digits ×
// 10^(exponent − fraction digits), judged exactly from the text. The lexer hands over the decimal
// point as the locale spells it, so any character that is not a digit before the exponent counts
// as the point.
std::optional<std::int64_t> wholeValue(std::string_view text) {
    constexpr long long exponentCap = 1'000'000'000'000LL;  // far past 19 digits; sums stay exact
    constexpr long long int64Digits = 19;
    const std::size_t n = text.size();
    std::size_t i = 0;
    const bool negative = n > 0 && text[0] == '-';
    if (negative) ++i;

    std::uint64_t prefix = 0;     // the first int64Digits significant digits
    std::uint64_t keptValue = 0;  // the significant digits up to the last nonzero one, when few enough
    long long significant = 0, kept = 0, fractionDigits = 0;
    bool inFraction = false;
    for (; i < n && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            inFraction = true;
            continue;
        }
        if (inFraction) ++fractionDigits;
        if (significant == 0 && c == '0') continue;
        ++significant;
        if (significant <= int64Digits) prefix = prefix * 10 + std::uint64_t(c - '0');
        if (c != '0') {
            kept = significant;
            keptValue = prefix;  // meaningful only while kept <= int64Digits
        }
    }
    long long exponent = 0;
    if (i < n) {
        ++i;
        bool negativeExponent = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) negativeExponent = text[i++] == '-';
        for (; i < n; ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), exponentCap);
        if (negativeExponent) exponent = -exponent;
    }

    if (kept == 0) return 0;  // zero, however written
    const long long scale = exponent - fractionDigits + (significant - kept);  // the power of ten after keptValue
    if (scale < 0) return std::nullopt;  // a fractional part
    if (kept + scale > int64Digits) return std::nullopt;
    std::uint64_t magnitude = keptValue;  // below 10^19 from here on, so no step overflows
    for (long long k = 0; k < scale; ++k) magnitude *= 10;
    constexpr std::uint64_t int64Limit = std::uint64_t(1) << 63;  // |INT64_MIN|
    if (negative) {
        if (magnitude > int64Limit) return std::nullopt;
        return magnitude == int64Limit ? INT64_MIN : -std::int64_t(magnitude);
    }
    if (magnitude >= int64Limit) return std::nullopt;
    return std::int64_t(magnitude);
}

// Builds the value from nlohmann's parse events, so that each number is judged by its text, and a
// null that stands for a number beyond a double's range is that number's infinity.
class ValueBuilder {
public:
    explicit ValueBuilder(const std::vector<HugeNumber>& huge) : huge_(huge) {}

    bool null() {
        const std::size_t index = nulls_++;
        if (nextHuge_ < huge_.size() && huge_[nextHuge_].nullIndex == index) {
            const bool negative = huge_[nextHuge_++].negative;
            return put(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        }
        return put(nullptr);
    }
    bool boolean(bool value) { return put(value); }
    bool number_integer(JsonValue::number_integer_t value) { return put(value); }
    bool number_unsigned(JsonValue::number_unsigned_t value) { return put(value); }
    bool number_float(JsonValue::number_float_t value, const JsonValue::string_t& text) {
        if (const auto whole = wholeValue(text)) return put(*whole);
        return put(value);
    }
    bool string(JsonValue::string_t& value) { return put(std::move(value)); }
    bool binary(JsonValue::binary_t& value) { return put(JsonValue::binary(std::move(value))); }
    bool start_object(std::size_t) {
        open_.push_back(&place(JsonValue::value_t::object));
        // Room for a route's members at once: each object grows in one step, not three.
        open_.back()->get_ref<JsonObject&>().reserve(8);
        return true;
    }
    bool key(JsonValue::string_t& name) {
        member_ = &(*open_.back())[name];  // a repeated name: the last value, at the first place
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(&place(JsonValue::value_t::array));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const JsonValue::exception& failure) {
        error_ = failure.what();
        return false;
    }

    JsonValue& value() { return root_; }
    const std::string& error() const { return error_; }

private:
    template <typename Value>
    bool put(Value&& value) {
        place(std::forward<Value>(value));
        return true;
    }

    // Where the next value goes: the root, the end of the open array, or the member just named.
    // Pointers into a container stay valid while a child is open, since only the child grows.
    template <typename Value>
    JsonValue& place(Value&& value) {
        if (open_.empty()) return root_ = JsonValue(std::forward<Value>(value));
        JsonValue& parent = *open_.back();
        if (parent.is_array()) {
            parent.emplace_back(std::forward<Value>(value));
            return parent.back();
        }
        return *member_ = JsonValue(std::forward<Value>(value));
    }

    const std::vector<HugeNumber>& huge_;
    std::size_t nulls_ = 0;     // nulls met so far
    std::size_t nextHuge_ = 0;  // the next of huge_ to meet
    JsonValue root_;
    std::vector<JsonValue*> open_;  // the arrays and objects being filled, innermost last
    JsonValue* member_ = nullptr;
    std::string error_;
};

// How many bytes from the start are ASCII, looked at eight at a time.
std::size_t asciiRun(std::string_view bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        if ((word & 0x8080808080808080u) != 0) break;
    }
    while (i < bytes.size() && std::uint8_t(bytes[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool isWellFormedUtf8(std::string_view bytes) {
    for (;;) {
        bytes.remove_prefix(asciiRun(bytes));
        if (bytes.empty()) return true;
        std::size_t maximal = 0;
        const std::size_t length = wellFormedLength(bytes, maximal);
        if (length == 0) return false;
        bytes.remove_prefix(length);
    }
}

std::string decodeUtf8Lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t ascii = asciiRun(bytes);
        text.append(bytes.substr(0, ascii));
        bytes.remove_prefix(ascii);
        if (bytes.empty()) break;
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

std::string printableText(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    const auto appendEscape = [&text](std::string_view prefix, std::uint8_t value) {
        constexpr char hex[] = "0123456789ABCDEF";
        text.append(prefix);
        text.push_back(hex[value >> 4]);
        text.push_back(hex[value & 0xF]);
    };
    while (!bytes.empty()) {
        std::size_t maximal = 0;
        const std::size_t length = wellFormedLength(bytes, maximal);
        const auto b0 = std::uint8_t(bytes[0]);
        if (length == 0) {
            for (std::size_t i = 0; i < maximal; ++i) appendEscape("\\x", std::uint8_t(bytes[i]));
            bytes.remove_prefix(maximal);
            continue;
        }
        if (b0 < 0x20 || b0 == 0x7F) appendEscape("\\x", b0);
        else if (b0 == 0xC2 && std::uint8_t(bytes[1]) < 0xA0) appendEscape("\\u00", std::uint8_t(bytes[1]));
        else if (b0 == '\\') text.append("\\\\");
        else text.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return text;
}

std::optional<JsonValue> decodeJson(std::string_view text, HugeNumbers huge, std::string* error) {
    std::vector<HugeNumber> hugeNumbers;
    const std::optional<std::string> repaired =
        repairJsonTokens(text, huge == HugeNumbers::infinite ? &hugeNumbers : nullptr);
    ValueBuilder builder(hugeNumbers);
    if (!JsonValue::sax_parse(repaired ? std::string_view(*repaired) : text, &builder)) {
        if (error) *error = builder.error();
        return std::nullopt;
    }
    return std::move(builder.value());
}

std::optional<JsonObject> decodeObjectLine(std::string_view line) {
    std::optional<JsonValue> value = decodeJson(line, HugeNumbers::infinite);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->get_ref<JsonObject&>());
}

std::optional<std::string> encodeLine(const JsonObject& object) {
    const JsonValue value(object);
    if (!allRealsFinite(value)) return std::nullopt;
    std::string line = value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}
