// The JSON value of the control protocol and its line codec.
//
// Objects keep their members in the order inserted, so "event" leads every line a person reads.
// Reading follows the protocol's rules: a member of the wrong kind counts as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

using JsonValue = nlohmann::ordered_json;
using JsonObject = JsonValue::object_t;
using JsonArray = JsonValue::array_t;

// A JSON string member, or nothing.
std::optional<std::string> readString(const JsonObject& object, const std::string& key);

// A JSON number with a whole value that fits a signed 64-bit integer (so 128.0 reads as 128),
// or nothing. true and false are not integers.
std::optional<std::int64_t> readInteger(const JsonObject& object, const std::string& key);

// A JSON array whose elements are all objects (the empty array included), or nothing.
std::optional<JsonArray> readObjectList(const JsonObject& object, const std::string& key);

// Replaces every ill-formed UTF-8 sequence with U+FFFD; never fails.
std::string decodeUtf8Lossy(std::string_view bytes);

// Parses one line (well-formed UTF-8) as one JSON text whose top-level value is an object.
// Anything else, text after the value included, gives nothing.
std::optional<JsonObject> decodeObjectLine(std::string_view line);

// Compact UTF-8 text of the object followed by one line feed: no other line feed, no carriage
// return. Gives nothing when the object holds a real that is not finite.
std::optional<std::string> encodeLine(const JsonObject& object);
