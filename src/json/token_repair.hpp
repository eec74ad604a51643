// The tokens of a JSON text that the grammar allows but nlohmann's parser stops at, rewritten before
// parsing so that they cost one value, not the whole text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A number beyond the range of a double, written as null: which null of the text it became
// (counted from 0 over every null outside strings, those written as such included), and its sign.
struct HugeNumber {
    std::size_t nullIndex = 0;
    bool negative = false;
};

// Rewrites, in one pass over the text:
// - a lone surrogate escape (\uD800 to \uDFFF not in a high-low pair) as \uFFFD, the way ill-formed
//   UTF-8 reads;
// - when `hugeNumbers` is given, a number beyond the range of a double (its nearest double would be
//   infinite) as null, noted there in the order of the text, so that the reader can tell it from
//   a null written as such. Numbers too close to zero are left alone: they read as 0.
// Text that is not JSON passes through for the parser to refuse. Gives nothing when nothing needed
// rewriting.
std::optional<std::string> repairJsonTokens(std::string_view text, std::vector<HugeNumber>* hugeNumbers);

// Whether a JSON number token lies beyond the range of a double. False for anything that is not a
// well-formed JSON number.
bool numberBeyondDoubleRange(std::string_view token);
