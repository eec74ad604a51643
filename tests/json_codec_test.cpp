#include "json/json.hpp"
#include "json/token_repair.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

JsonObject parse(const std::string& text) {
    auto object = decodeObjectLine(text);
    EXPECT_TRUE(object.has_value()) << text;
    return object.value_or(JsonObject{});
}

TEST(JsonReading, anIntegerIsAWholeNumberThatFitsSixtyFourBits) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"128", 128},
        {"128.0", 128},
        {"-3", -3},
        {"1.5", std::nullopt},
        {"1e2", 100},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1e19", std::nullopt},
        {"-9.3e18", std::nullopt},
        // Judged by the text, not by the nearest double.
        {"1.0000000000000001", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"9223372036854775807.0", INT64_MAX},
        {"9223372036854775808.0", std::nullopt},
        {"-92233720368547758.08e2", INT64_MIN},
        {"100000000000000000000e-2", 1000000000000000000},
        {"0.000000000000000000000000001e27", 1},
        {"1250e-2", std::nullopt},
        {"-0.0", 0},
        {"0e99999999999999999999", 0},
        {"1e-400", std::nullopt},
        {"1e400", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const Case& c : cases) {
        const JsonObject object = parse(std::string(R"({"n":)") + c.value + "}");
        EXPECT_EQ(readInteger(object, "n"), c.expected) << c.value;
    }
    EXPECT_EQ(readInteger(parse("{}"), "n"), std::nullopt);
    // A real made in code is no integer either, whatever its value.
    EXPECT_EQ(readInteger(JsonObject{{"n", 128.0}}, "n"), std::nullopt);
}

TEST(JsonReading, aStringMemberOfAnotherKindCountsAsAbsent) {
    const JsonObject object = parse(R"({"s":"madi","n":5,"z":null})");
    EXPECT_EQ(readString(object, "s"), "madi");
    EXPECT_EQ(readString(object, "n"), std::nullopt);
    EXPECT_EQ(readString(object, "z"), std::nullopt);
    EXPECT_EQ(readString(object, "missing"), std::nullopt);
}

TEST(JsonReading, aRouteListIsAnArrayOfObjectsOnly) {
    EXPECT_EQ(readObjectList(parse(R"({"r":[]})"), "r")->size(), 0u);
    EXPECT_EQ(readObjectList(parse(R"({"r":[{},{"a":1}]})"), "r")->size(), 2u);
    EXPECT_EQ(readObjectList(parse(R"({"r":[{},5]})"), "r"), nullptr);
    EXPECT_EQ(readObjectList(parse(R"({"r":{}})"), "r"), nullptr);
    EXPECT_EQ(readObjectList(parse(R"({})"), "r"), nullptr);
}

TEST(JsonLines, onlyASingleObjectIsACommandLine) {
    EXPECT_TRUE(decodeObjectLine(R"(  {"cmd":"stop"}  )"));
    EXPECT_TRUE(decodeObjectLine("{\"cmd\":\"stop\"}\r"));  // a carriage return is white space
    for (const char* line : {"[]", "5", "\"x\"", "{} {}", "{", "{\"a\":1,}", "", "nul"})
        EXPECT_FALSE(decodeObjectLine(line)) << line;
}

TEST(JsonLines, deepNestingAndHugeNumbersNeitherCrashNorPass) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_FALSE(decodeObjectLine(deep));
    const std::string deepObject = "{\"cmd\":\"x\",\"a\":" + deep + "}";
    EXPECT_TRUE(decodeObjectLine(deepObject));
    EXPECT_TRUE(decodeObjectLine(R"({"cmd":"x","n":123456789012345678901234567890})"));
}

TEST(JsonLines, aNumberNoDoubleCanHoldReadsAsItsInfinityAndTheLineStays) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Nulls written as such stay null, before, between and after the numbers that became infinite,
    // and a null or a huge number inside a string is text.
    const JsonObject object = parse(
        R"({"cmd":"zz","n":null,"x":1e400,"y":[null,-1E+309,2,null],"s":"null 1e400","z":1e-400,"big":1e308,"m":-1e400})");
    EXPECT_EQ(readString(object, "cmd"), "zz");
    EXPECT_TRUE(object.at("n").is_null());
    EXPECT_EQ(readNumber(object, "x"), infinity);
    EXPECT_EQ(readInteger(object, "x"), std::nullopt) << "no integer, as for any real";
    const JsonValue& y = object.at("y");
    ASSERT_EQ(y.size(), 4u);
    EXPECT_TRUE(y[0].is_null());
    EXPECT_EQ(y[1], -infinity);
    EXPECT_EQ(y[2], 2);
    EXPECT_TRUE(y[3].is_null());
    EXPECT_EQ(readString(object, "s"), "null 1e400");
    EXPECT_EQ(object.at("z"), 0.0);  // too close to zero is zero, not beyond the range
    EXPECT_EQ(object.at("big"), 1e308);
    EXPECT_EQ(readNumber(object, "m"), -infinity);
    // An infinity has no JSON text: the object cannot be written back.
    EXPECT_FALSE(encodeLine(object));

    // Where a file must not lose a value, the same number is a fault with the parser's reason.
    std::string error;
    EXPECT_FALSE(decodeJson("[1e400]", HugeNumbers::refused, &error));
    EXPECT_NE(error.find("1e400"), std::string::npos) << error;
    EXPECT_EQ(decodeJson("[1e308]", HugeNumbers::refused), JsonValue::parse("[1e308]"));
}

TEST(JsonLines, theEdgeOfTheDoubleRangeIsDecidedExactly) {
    // 2^1024 - 2^970: from here on a number rounds to infinity (a tie goes to the even 2^1024).
    const std::string edge =
        "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692"
        "887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842"
        "914819860834936475292719074168444365510704342711559699508093042880177904174497792";
    const std::string cut(1000, '0');
    struct Case {
        std::string number;
        bool beyond;
    };
    const Case cases[] = {
        {"1.7976931348623157e308", false},  // the largest double
        {"1.7976931348623158e308", false},  // rounds down to it
        {"1.7976931348623159e308", true},
        {"-1.7976931348623159e308", true},
        {edge, true},
        {edge + "." + cut + "1", true},  // beyond by a digit a thousand places after the point
        {edge.substr(0, edge.size() - 1) + "1." + cut, false},
        {"0." + cut + "17976931348623159e1309", true},
        {"1797693134862315e293", false},
        {"1" + std::string(309, '0'), true},
        {"1e309", true},
        {"10e308", true},
        {"0.1e309", false},
        {"0e99999", false},
        {"1e-99999999999999999999", false},
        {"1e+99999999999999999999", true},
    };
    for (const Case& c : cases) {
        const std::string shown = c.number.substr(0, 60);
        EXPECT_EQ(numberBeyondDoubleRange(c.number), c.beyond) << shown;
        EXPECT_EQ(std::isinf(std::strtod(c.number.c_str(), nullptr)), c.beyond) << "the table itself: " << shown;
    }
    // Not a number token: left alone, for the parser to refuse.
    for (const char* token : {"1e", "01e400", "-", "1e400e1", "1.e400", "+1e400"})
        EXPECT_FALSE(numberBeyondDoubleRange(token)) << token;
}

TEST(JsonLines, aLoneSurrogateEscapeBecomesAReplacementCharacter) {
    struct Case {
        const char* escaped;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {R"(\ud800)", fffd},
        {R"(\uDFFF)", fffd},
        {R"(a\udbffb)", "a" + fffd + "b"},
        {R"(\ud800\udc00)", "\xF0\x90\x80\x80"},  // a pair stays one code point
        {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
        {R"(\udc00\ud800)", fffd + fffd},
        {R"(\ud800\u0041)", fffd + "A"},
        {R"(\ud800\n)", fffd + "\n"},
        {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain text
        {R"(\u00e9)", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        const JsonObject object = parse(std::string(R"({"s":")") + c.escaped + R"(","k)" + c.escaped + R"(":1})");
        EXPECT_EQ(readString(object, "s"), c.text) << c.escaped;
        EXPECT_EQ(object.count("k" + c.text), 1u) << c.escaped;
    }
    // Other faults inside a string still cost the line.
    for (const char* line : {R"({"s":"\ud80"})", R"({"s":"\ud800\u12"})", R"({"s":"\x"})"})
        EXPECT_FALSE(decodeObjectLine(line)) << line;
}

TEST(JsonLines, printableTextEscapesControlsAndIllFormedBytesOnly) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const Case cases[] = {
        {"plain caf\xC3\xA9 \xE2\x80\x99", "plain caf\xC3\xA9 \xE2\x80\x99"},
        {"a\nb\r\x1B[2J\x7F", "a\\x0Ab\\x0D\\x1B[2J\\x7F"},
        {std::string("nul\0!", 5), "nul\\x00!"},
        {"c1 \xC2\x9B", "c1 \\u009B"},
        {"\xC2\xA0", "\xC2\xA0"},  // no-break space is printable
        {"bad \xFF\xE2\x80", "bad \\xFF\\xE2\\x80"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const Case& c : cases) EXPECT_EQ(printableText(c.bytes), c.shown) << c.shown;
}

TEST(JsonLines, illFormedUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xC3", fffd},                                   // truncated at the end
        {"\xE2\x80", fffd},                               // one maximal subpart, one replacement
        {"\xE2\x80" "x", fffd + "x"},
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate is never well formed
        {"\xC0\xAF", fffd + fffd},                        // overlong
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xF0\x9F\x8E\x9A", "\xF0\x9F\x8E\x9A"},
        // Past the first eight ASCII bytes, which are looked at as one word.
        {"01234567\xFF" "89abcdef", "01234567" + fffd + "89abcdef"},
        {"0123456789abcdef\xC3\xA9", "0123456789abcdef\xC3\xA9"},
        {"0123456789abcde\xC3", "0123456789abcde" + fffd},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(isWellFormedUtf8(c.bytes), c.bytes == c.expected) << c.bytes;
    }
}

TEST(JsonLines, encodingIsCompactOrderedAndEndsInOneLineFeed) {
    JsonObject event{{"event", "running"}, {"rate", 48000.0}, {"buffer", 64}, {"dropped", JsonArray{}}};
    EXPECT_EQ(encodeLine(event), std::string(R"({"event":"running","rate":48000.0,"buffer":64,"dropped":[]})") + "\n");
    const JsonObject multiline{{"event", "error"}, {"message", "a\nb\rc"}};
    const std::string line = *encodeLine(multiline);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST(JsonLines, aRightSingleQuotationMarkRoundTrips) {
    const std::string message = "The interface isn\u2019t connected";
    const auto line = encodeLine({{"event", "error"}, {"message", message}});
    ASSERT_TRUE(line);
    EXPECT_EQ(readString(*decodeObjectLine(*line), "message"), message);
    EXPECT_EQ(readString(*decodeObjectLine(R"({"m":"isn\u2019t"})"), "m"), "isn\u2019t");
}

TEST(JsonLines, anObjectHoldingANonFiniteRealIsNotEncoded) {
    const double infinity = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(encodeLine({{"event", "levels"}, {"peaks", std::vector<double>{-6.0, infinity}}}));
    EXPECT_FALSE(encodeLine({{"latencyMs", std::nan("")}}));
    EXPECT_TRUE(encodeLine({{"peaks", std::vector<double>{-6.0, -120}}}));
}

}  // namespace
