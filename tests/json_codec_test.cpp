#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
    EXPECT_EQ(readObjectList(parse(R"({"r":[{},5]})"), "r"), std::nullopt);
    EXPECT_EQ(readObjectList(parse(R"({"r":{}})"), "r"), std::nullopt);
    EXPECT_EQ(readObjectList(parse(R"({})"), "r"), std::nullopt);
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
    };
    for (const Case& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.expected) << c.bytes;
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
