/*
 * Pins the exact bytes the JSON writer produces. write gives the compact form and writeIndented
 * the readable one; key order comes from the value passed in, since ordered_json keeps insertion
 * order and plain json sorts. The last two tests cover conversions around the writer:
 * asFloat64Numbers changes a parsed document before it is written, and withControlsEscaped works
 * on JSON text directly.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace orvak::json {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriterTest, EscapesStringsLikeGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash/", R"("back\\slash/")"},
        {"\x01\b\f\n\r\t\x1f", R"("\u0001\b\f\n\r\t\u001f")"},
        // DEL and C1 are escaped too (Go writes them raw), so a line drives no terminal.
        {"\x7f \xc2\x80\xc2\x9b\xc2\x9f\xc2\xa0", "\"\\u007f \\u0080\\u009b\\u009f\xc2\xa0\""},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"a\xff"
         "b\xe2\x82",
         R"("a\ufffdb\ufffd\ufffd")"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(write(nlohmann::json(input)), expected);
    }
    // Keys are escaped by the same rules as values.
    EXPECT_EQ(write(nlohmann::json{{"<key>", 1}}), R"({"\u003ckey\u003e":1})");
}

TEST(JsonWriterTest, RecordsKeepOrderAndMapsSortKeys) {
    ordered_json record;
    record["status"] = "busy";
    record["assigned_issue"] = 144;
    record["Config"] = ordered_json{{"Name", "orvak-slot-1"}, {"URL", "http://127.0.0.1:19999"}};
    EXPECT_EQ(
        write(record),
        R"({"status":"busy","assigned_issue":144,"Config":{"Name":"orvak-slot-1","URL":"http://127.0.0.1:19999"}})");

    // Plain json sorts keys by byte value, so "B" (0x42) comes before "a" (0x61).
    nlohmann::json map;
    map["b"] = 1;
    map["B"] = 2;
    map["a"] = nullptr;
    EXPECT_EQ(write(map), R"({"B":2,"a":null,"b":1})");
}

TEST(JsonWriterTest, WritesNumbersInGoLayout) {
    // Exponents start at 1e21 and below 0.000001; between them the number is written out, as 1e20
    // is. A one-digit exponent gets no leading zero. Digits are the shortest that read back to the
    // same double, and zeros fill the rest: 12345678901234567890 ends in 7000.
    const std::pair<double, std::string> floats[] = {
        {100.0, "100"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.000001, "0.000001"},
        {0.0000025, "0.0000025"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {1e-10, "1e-10"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789.0, "123456789"},
        {12345678901234567890.0, "12345678901234567000"},
    };
    for (const auto& [value, expected] : floats) {
        EXPECT_EQ(write(nlohmann::json(value)), expected) << value;
    }
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit integer
    // before the minus is applied.
    EXPECT_EQ(write(nlohmann::json(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
    EXPECT_EQ(write(nlohmann::json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
    EXPECT_EQ(write(nlohmann::json{true, false, nullptr}), "[true,false,null]");
}

TEST(JsonWriterTest, IndentsLikeMarshalIndent) {
    ordered_json value;
    value["a"] = 1;
    value["list"] = {1, "x"};
    value["empty_object"] = ordered_json::object();
    value["empty_list"] = ordered_json::array();
    value["nested"] = ordered_json{{"k", "<v>"}};
    // Empty containers stay on one line, and strings are escaped as in the compact form.
    EXPECT_EQ(writeIndented(value),
              "{\n"
              "  \"a\": 1,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    \"x\"\n"
              "  ],\n"
              "  \"empty_object\": {},\n"
              "  \"empty_list\": [],\n"
              "  \"nested\": {\n"
              "    \"k\": \"\\u003cv\\u003e\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(writeIndented(nlohmann::json::object()), "{}");
    EXPECT_EQ(writeIndented(nlohmann::json::array()), "[]");
    EXPECT_EQ(writeIndented(nlohmann::json("s")), "\"s\"");
}

TEST(JsonWriterTest, ReencodesNumbersAsFloat64) {
    const auto parsed = parse(R"({"n":12345678901234567890,"list":[1,2.50,1e2,-3]})");
    ASSERT_TRUE(parsed) << parsed.error().message();
    // The large integer loses its last digits as a double; 2.50 and 1e2 come out in the writer's
    // own layout, and the keys are sorted.
    EXPECT_EQ(write(asFloat64Numbers(*parsed)),
              R"({"list":[1,2.5,100,-3],"n":12345678901234567000})");
}

TEST(JsonTextTest, EscapesRawDelAndC1AndKeepsTheRest) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":"plain \u0085"})", R"({"a":"plain \u0085"})"},
        {"{\"a\":\"\x7f\xc2\x9b[31m\xc2\xa0\xc3\xa9\"}",
         "{\"a\":\"\\u007f\\u009b[31m\xc2\xa0\xc3\xa9\"}"},
        {"[\"\xc2\x80\xc2\x9f\"]", R"(["\u0080\u009f"])"},
        {"\"\xc2\"", "\"\xc2\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(withControlsEscaped(input), expected);
        // Escaping may change the spelling but not the meaning, so both texts must decode to equal
        // values.
        const auto decoded = parse(expected);
        if (decoded) {
            EXPECT_EQ(*decoded, *parse(input)) << "the same document";
        }
    }
}

}  // namespace
}  // namespace orvak::json
