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

// A JSON integer that fits a signed 64-bit integer, or nothing; a real never counts, whatever its
// value. Decoding judges a number by its text, so 128.0 and 1e2 arrive as integers and
// 1.0000000000000001 does not. true and false are not integers.
std::optional<std::int64_t> readInteger(const JsonObject& object, const std::string& key);

// A JSON number, integer or real, as a double, or nothing. true and false are not numbers. A number
// beyond the range of a double, decoded as HugeNumbers::infinite, is that infinity.
std::optional<double> readNumber(const JsonObject& object, const std::string& key);

// A JSON true or false, or nothing.
std::optional<bool> readBoolean(const JsonObject& object, const std::string& key);

// A JSON array whose elements are all objects (the empty array included), or null. The array is
// the object's own, not a copy.
const JsonArray* readObjectList(const JsonObject& object, const std::string& key);

// Replaces every ill-formed UTF-8 sequence with U+FFFD; never fails.
std::string decodeUtf8Lossy(std::string_view bytes);

// Whether the bytes are well-formed UTF-8, as decodeUtf8Lossy would leave them. Runs of ASCII, the
// common case, are checked eight bytes at a time.
bool isWellFormedUtf8(std::string_view bytes);

// The same bytes as text fit for one line of a terminal: well-formed UTF-8 stays, a backslash
// doubles, a control character becomes \xNN (C0 and DEL) or \u00NN (C1), and each byte of an
// ill-formed sequence becomes \xNN.
std::string printableText(std::string_view bytes);

// What a number beyond the range of a double reads as: an infinite real of its sign (so readNumber
// gives that infinity, and readInteger nothing, as for any real), or a fault that makes the whole
// text unusable. An infinite real has no JSON text: encodeLine gives nothing for an object with one.
enum class HugeNumbers { infinite, refused };

// Parses one JSON text (well-formed UTF-8) as a whole. A number is an integer when the value it
// writes is whole and fits a signed 64-bit integer (an integer too large for that but not for 64
// unsigned bits stays one), else a real. A lone surrogate escape reads as U+FFFD. Gives nothing
// when the text is not one JSON value, with the parser's reason in *error when asked.
// Linear in the text; any depth of nesting.
std::optional<JsonValue> decodeJson(std::string_view text, HugeNumbers huge, std::string* error = nullptr);

// Parses one line (well-formed UTF-8) as one JSON text whose top-level value is an object, as
// decodeJson does with huge numbers read as infinite. Anything else, text after the value
// included, gives nothing.
std::optional<JsonObject> decodeObjectLine(std::string_view line);

// Compact UTF-8 text of the object followed by one line feed: no other line feed, no carriage
// return. Gives nothing when the object holds a real that is not finite.
std::optional<std::string> encodeLine(const JsonObject& object);
