// The tokens of a JSON text that the grammar allows but nlohmann's parser stops at, rewritten before
// parsing so that they cost one value, not the whole text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Rewrites, in one pass over the text:
// - a lone surrogate escape (\uD800 to \uDFFF not in a high-low pair) as \uFFFD, the way ill-formed
//   UTF-8 reads;
// - when `hugeNumbersAsNull`, a number beyond the range of a double (its nearest double would be
//   infinite) as null. Numbers too close to zero are left alone: they read as 0.
// Text that is not JSON passes through for the parser to refuse. Gives nothing when nothing needed
// rewriting.
std::optional<std::string> repairJsonTokens(std::string_view text, bool hugeNumbersAsNull);

// Whether a JSON number token lies beyond the range of a double. False for anything that is not a
// well-formed JSON number.
bool numberBeyondDoubleRange(std::string_view token);
