/*
 * Checks how JSON text is read, from bytes to typed variables. parse takes exactly one document,
 * while parseFirst takes the first value of a stream and ignores what follows; both report errors
 * in fixed wording that the tables compare in full. findField and readField then work on a parsed
 * document, looking a key up and converting its value to the type of the output variable. Results
 * are asserted before they are dereferenced, so a failed parse stops the test with its message.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace orvak::json {
namespace {

struct ErrorCase {
    std::string input;
    std::string message;
};

TEST(JsonParseTest, AcceptsOneDocumentWithTrailingWhiteSpace) {
    const auto parsed = parse(" {\"a\": [1, 2.5, \"x\", true, null], \"b\": {}} \r\n\t");
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ((*parsed)["a"][1].get<double>(), 2.5);
    EXPECT_TRUE((*parsed)["b"].is_object());
    EXPECT_EQ(parse("\"\\u00e9\\/\"").value(), "\xc3\xa9/");
}

TEST(JsonParseTest, ReportsSyntaxErrorsInGoWords) {
    // Input that stops too early gets one message wherever it stops, while a wrong character is
    // named with the place it was found in: "tru" is merely cut off, "trux" has a wrong fourth
    // letter. In "01" the number is complete after the 0, so the 1 counts as text after the
    // document. The 10001 open brackets fail on depth before the missing end is noticed.
    const ErrorCase cases[] = {
        {"", "unexpected end of JSON input"},
        {"  \n", "unexpected end of JSON input"},
        {"{\"a\":", "unexpected end of JSON input"},
        {"[1, 2", "unexpected end of JSON input"},
        {"\"abc", "unexpected end of JSON input"},
        {"tru", "unexpected end of JSON input"},
        {"x", "invalid character 'x' looking for beginning of value"},
        {"'a'", "invalid character '\\'' looking for beginning of value"},
        {"{\"a\":1} x", "invalid character 'x' after top-level value"},
        {"{} {}", "invalid character '{' after top-level value"},
        {"01", "invalid character '1' after top-level value"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
        {"{1:2}", "invalid character '1' looking for beginning of object key string"},
        {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
        {"[1 2]", "invalid character '2' after array element"},
        {"[1,]", "invalid character ']' looking for beginning of value"},
        {"\"a\\qb\"", "invalid character 'q' in string escape code"},
        {"\"a\nb\"", "invalid character '\\n' in string literal"},
        {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
        {"trux", "invalid character 'x' in literal true (expecting 'e')"},
        {"nul1", "invalid character '1' in literal null (expecting 'l')"},
        {"fals", "unexpected end of JSON input"},
        {"-x", "invalid character 'x' in numeric literal"},
        {"1.x", "invalid character 'x' after decimal point in numeric literal"},
        {"1e+", "unexpected end of JSON input"},
        {"1ex", "invalid character 'x' in exponent of numeric literal"},
        {"\x01", "invalid character '\\x01' looking for beginning of value"},
        {std::string(10001, '['), "invalid character '[' exceeded max depth"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error().message(), c.message) << c.input;
    }
}

TEST(JsonParseTest, AcceptsDeepNestingWithinGoLimit) {
    // 5000 levels stay under the depth at which the table above expects a refusal.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    EXPECT_TRUE(parse(deep));
}

TEST(JsonParseTest, ReplacesInvalidUtf8AndUnpairedSurrogates) {
    const std::pair<std::string, std::string> cases[] = {
        {"\"a\xff"
         "b\"",
         "a\xef\xbf\xbd"
         "b"},
        {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud800x")", "\xef\xbf\xbdx"},
        {R"("\udc00")", "\xef\xbf\xbd"},
        {R"("\ud800\u0041")",
         "\xef\xbf\xbd"
         "A"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& [input, expected] : cases) {
        const auto parsed = parse(input);
        ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
        EXPECT_EQ(parsed->get<std::string>(), expected) << input;
    }
    // Object keys go through the same replacement as string values.
    const auto key = parse("{\"k\xff\":1}");
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->contains("k\xef\xbf\xbd"));
}

TEST(JsonParseFirstTest, ReadsTheFirstValueOfAStream) {
    // Reading stops where the first value ends, so "123abc" gives 123 and the rest is not looked
    // at; parse refuses such trailing text.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\":1} xyz", R"({"a":1})"},
        {"{\"a\":1}{\"b\":2}", R"({"a":1})"},
        {"  [1,2]\n[3]", "[1,2]"},
        {"123abc", "123"},
        {"true!", "true"},
        {"\"s\" trailing", "\"s\""},
    };
    for (const auto& [input, expected] : cases) {
        const auto parsed = parseFirst(input);
        ASSERT_TRUE(parsed) << input << ": " << parsed.error().message();
        EXPECT_EQ(write(*parsed), expected);
    }
}

TEST(JsonParseFirstTest, ReportsEmptyTruncatedAndMalformedStreams) {
    // Unlike parse, this tells two endings apart: a stream with nothing but white space gives
    // "EOF", one cut off inside a value gives "unexpected EOF". Wrong characters are reported in
    // the same words as by parse.
    const ErrorCase cases[] = {
        {"", "EOF"},
        {" \n\t", "EOF"},
        {"{\"a\":", "unexpected EOF"},
        {"{\"a\" 1}", "invalid character '1' after object key"},
        {"xyz", "invalid character 'x' looking for beginning of value"},
    };
    for (const auto& c : cases) {
        const auto parsed = parseFirst(c.input);
        ASSERT_FALSE(parsed) << c.input;
        EXPECT_EQ(parsed.error().message(), c.message) << c.input;
    }
}

TEST(JsonFieldTest, FindsExactKeyFirstThenIgnoringCase) {
    // "NAME" comes before "name" both in the text and in sorted order, so a search that took the
    // first match ignoring case would return "upper".
    const auto doc = parse(R"({"NAME":"upper","name":"exact","Slot":"s"})").value();
    ASSERT_NE(findField(doc, "name"), nullptr);
    EXPECT_EQ(*findField(doc, "name"), "exact");
    ASSERT_NE(findField(doc, "slot"), nullptr);
    EXPECT_EQ(*findField(doc, "slot"), "s");
    EXPECT_EQ(findField(doc, "missing"), nullptr);
    // A value that is not an object has no fields and gives a null pointer rather than an
    // exception.
    EXPECT_EQ(findField(nlohmann::json::array(), "name"), nullptr);
}

TEST(JsonFieldTest, ReadsTypedFields) {
    // "Repo" is read below with the key "repo", so readField ignores case too. "big" is the
    // largest int64 and would lose its last digits if it passed through a double.
    const auto doc = parse(R"({
        "Repo": "owner/name", "issue": 144, "big": 9223372036854775807, "ok": true,
        "ratio": 1, "tags": ["a", null, "b"], "labels": {"k": "v", "n": null},
        "at": "2024-05-01T10:20:30.5+02:00", "raw": {"x": [1]}, "nothing": null
    })")
                         .value();
    std::string repo;
    int issue = 0;
    int64_t big = 0;
    bool okFlag = false;
    double ratio = 0;
    // Starts non-empty to show that reading replaces the list: "old" is gone from the expected
    // result.
    std::vector<std::string> tags{"old"};
    std::map<std::string, std::string> labels;
    Time at;
    nlohmann::json raw;
    ASSERT_TRUE(readField(doc, "repo", repo));
    ASSERT_TRUE(readField(doc, "issue", issue));
    ASSERT_TRUE(readField(doc, "big", big));
    ASSERT_TRUE(readField(doc, "ok", okFlag));
    // A whole number is accepted for a double, though the integer targets refuse fractions.
    ASSERT_TRUE(readField(doc, "ratio", ratio));
    ASSERT_TRUE(readField(doc, "tags", tags));
    ASSERT_TRUE(readField(doc, "labels", labels));
    ASSERT_TRUE(readField(doc, "at", at));
    ASSERT_TRUE(readField(doc, "raw", raw));
    EXPECT_EQ(repo, "owner/name");
    EXPECT_EQ(issue, 144);
    EXPECT_EQ(big, 9223372036854775807);
    EXPECT_TRUE(okFlag);
    EXPECT_EQ(ratio, 1.0);
    // A null element becomes an empty string instead of being dropped, so the list keeps its
    // length and the map its key.
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(labels, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
    EXPECT_EQ(formatRfc3339Nano(at), "2024-05-01T10:20:30.5+02:00");
    EXPECT_EQ(write(raw), R"({"x":[1]})");

    // Missing keys and null leave the zero value.
    std::string untouched = "keep";
    // These start with values that differ from their defaults, so an unwanted reset to zero would
    // show.
    int number = 7;
    Time zero;
    nlohmann::json rawNull = 5;
    ASSERT_TRUE(readField(doc, "nothing", untouched));
    ASSERT_TRUE(readField(doc, "absent", number));
    ASSERT_TRUE(readField(doc, "nothing", zero));
    ASSERT_TRUE(readField(doc, "nothing", rawNull));
    EXPECT_EQ(untouched, "keep");
    EXPECT_EQ(number, 7);
    EXPECT_TRUE(zero.isZero());
    // A raw JSON target is the exception: null is a value it can hold, so it replaces the 5.
    EXPECT_TRUE(rawNull.is_null());
}

// Returns the error text of reading one field. T appears in no parameter, so the caller has to
// name it, and it selects the conversion under test.
template <typename T>
std::string readError(const std::string& document, const std::string& key) {
    T out{};
    const auto result = readField(parse(document).value(), key, out);
    return result ? "(no error)" : result.error().message();
}

TEST(JsonFieldTest, RejectsWrongTypesAndInexactIntegers) {
    // The calls run while the table is built; the loop only compares. Integers are judged by how
    // the number is written: 1e2 is refused although it equals 100, and 3000000000 because it
    // exceeds the int maximum of 2147483647. The value one above the int64 range still fits an
    // unsigned 64-bit integer and is printed exactly, while the one below the range fits no
    // integer type and is printed with a double's digits, ending in 6000. A wrong list element is
    // reported with the element's type, not the list's.
    const std::pair<std::string, std::string> cases[] = {
        // {actual error, expected error}
        {readError<std::string>(R"({"name":5})", "name"),
         "json: cannot unmarshal number into Go struct field .name of type string"},
        {readError<std::string>(R"({"Name":["x"]})", "name"),
         "json: cannot unmarshal array into Go struct field .name of type string"},
        {readError<bool>(R"({"ok":"true"})", "ok"),
         "json: cannot unmarshal string into Go struct field .ok of type bool"},
        {readError<int>(R"({"n":1.9})", "n"),
         "json: cannot unmarshal number 1.9 into Go struct field .n of type int"},
        {readError<int>(R"({"n":1e2})", "n"),
         "json: cannot unmarshal number 100 into Go struct field .n of type int"},
        {readError<int>(R"({"n":3000000000})", "n"),
         "json: cannot unmarshal number 3000000000 into Go struct field .n of type int"},
        {readError<int>(R"({"n":"7"})", "n"),
         "json: cannot unmarshal string into Go struct field .n of type int"},
        {readError<int64_t>(R"({"n":9223372036854775808})", "n"),
         "json: cannot unmarshal number 9223372036854775808 into Go struct field .n of type int64"},
        {readError<int64_t>(R"({"n":-9223372036854775809})", "n"),
         "json: cannot unmarshal number -9223372036854776000 into Go struct field .n of type "
         "int64"},
        {readError<double>(R"({"x":true})", "x"),
         "json: cannot unmarshal bool into Go struct field .x of type float64"},
        {readError<std::vector<std::string>>(R"({"tags":"a"})", "tags"),
         "json: cannot unmarshal string into Go struct field .tags of type []string"},
        {readError<std::vector<std::string>>(R"({"tags":["a",1]})", "tags"),
         "json: cannot unmarshal number into Go struct field .tags of type string"},
        {readError<std::map<std::string, std::string>>(R"({"m":[]})", "m"),
         "json: cannot unmarshal array into Go struct field .m of type map[string]string"},
        {readError<Time>(R"({"at":"yesterday"})", "at"),
         R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
        {readError<Time>(R"({"at":0})", "at"), "Time.UnmarshalJSON: input is not a JSON string"},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected);
    }
    // A failed read must leave the caller's variable as it was.
    std::string kept = "kept";
    EXPECT_FALSE(readField(parse(R"({"name":5})").value(), "name", kept));
    EXPECT_EQ(kept, "kept");
}

}  // namespace
}  // namespace orvak::json
