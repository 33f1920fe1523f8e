#pragma once
// JSON with Go's encoding/json conventions on top of nlohmann/json: a writer with Go's escapes
// (and C1 controls escaped as well) and number layout, readers that accept exactly what Go's
// decoder accepts (with its error texts), and strict typed field readers for decoding records.
//
// Records are built as nlohmann::ordered_json in declaration order (leaving out empty fields is
// the caller's choice); maps as nlohmann::json, whose keys are kept in byte order.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/rfc3339.h"

namespace orvak::json {

/// Compact text of `value`, no trailing newline. Strings escape \" \\ \b \f \n \r \t, other
/// control characters (C0, DEL and C1) as \u00XX, < > & as \u003c \u003e \u0026, U+2028/U+2029
/// as \u2028/\u2029, and each byte that is not valid UTF-8 as \ufffd. Integers are written as
/// integers; floating-point numbers in Go's shortest round-trip layout (100.0 → 100, 1e21 →
/// 1e+21, 1e-7 → 1e-7).
std::string write(const nlohmann::ordered_json& value);
std::string write(const nlohmann::json& value);

/// As write, laid out like Go's json.MarshalIndent(v, "", "  ") for indent 2: one member or
/// element per line, "key": value, empty containers as {} and [].
std::string writeIndented(const nlohmann::ordered_json& value, int indent = 2);
std::string writeIndented(const nlohmann::json& value, int indent = 2);

/// `value` with every number turned into a double, as Go holds numbers decoded into an `any`
/// (so 12345678901234567890 is re-encoded as 12345678901234567000).
nlohmann::json asFloat64Numbers(const nlohmann::json& value);

/// Parses exactly one JSON document; white space may follow it, nothing else. Invalid UTF-8 in
/// strings and unpaired surrogate escapes become U+FFFD. Errors read like Go's json.Unmarshal:
/// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value",
/// "invalid character 'x' after top-level value".
Result<nlohmann::json> parse(std::string_view text);

/// Checks `text` as parse does (the same errors) and then reports its tokens to `handler` in
/// order, without building a tree: for reading a few fields of a large document. A handler that
/// returns false stops the reading, which then fails.
Result<void> parseEvents(std::string_view text, nlohmann::json_sax<nlohmann::json>& handler);

/// `text`, one JSON document, without the white space between its tokens: keys, their order and
/// the text of every value stay exactly as they are.
std::string withoutWhitespace(std::string_view text);

/// `text`, one JSON document, with DEL and the C1 controls (U+0080..U+009F) its strings hold raw
/// written as \u007f..\u009f, as write does: a line of it holds no control character. `text`
/// itself when it holds none.
std::string withControlsEscaped(std::string_view text);

/// Parses the first JSON value of a stream, ignoring whatever follows it (as Go's json.Decoder).
/// An empty stream fails with "EOF", a truncated value with "unexpected EOF".
Result<nlohmann::json> parseFirst(std::string_view text);

/// The member of `object` named `key`: the exact key if present, else the first key equal to it
/// without regard to ASCII letter case. nullptr when absent or when `object` is not an object.
const nlohmann::json* findField(const nlohmann::json& object, std::string_view key);

/// Go's name for the JSON kind of `value`: "string", "number", "bool", "array", "object", "null".
std::string_view kindName(const nlohmann::json& value);

/// The error Go reports for a value of the wrong type in a record field:
/// "json: cannot unmarshal <kind> into Go struct field .<field> of type <goType>" (for numbers
/// the literal follows the kind: "number 1.9").
Error typeError(const nlohmann::json& value, std::string_view field, std::string_view goType);

/// Typed readers for one record field. A missing key or a null value leaves `out` unchanged (the
/// caller's zero value); a value of the wrong type, a non-integer or out-of-range number for an
/// integer, or a malformed timestamp fails with Go's error text. Keys are found with findField.
Result<void> readField(const nlohmann::json& object, std::string_view key, std::string& out);
Result<void> readField(const nlohmann::json& object, std::string_view key, bool& out);
Result<void> readField(const nlohmann::json& object, std::string_view key, int& out);
Result<void> readField(const nlohmann::json& object, std::string_view key, int64_t& out);
Result<void> readField(const nlohmann::json& object, std::string_view key, double& out);
Result<void> readField(const nlohmann::json& object, std::string_view key,
                       std::vector<std::string>& out);
Result<void> readField(const nlohmann::json& object, std::string_view key,
                       std::map<std::string, std::string>& out);
/// An RFC 3339 timestamp string (Go's time.Time): fails when the text is not RFC 3339.
Result<void> readField(const nlohmann::json& object, std::string_view key, Time& out);
/// The raw value, any type (null included, as Go's json.RawMessage keeps it).
Result<void> readField(const nlohmann::json& object, std::string_view key, nlohmann::json& out);

/// Typed readers for one value already found (a nested record's member, an array element);
/// `field` names it in error texts. Same rules as readField.
Result<void> readValue(const nlohmann::json& value, std::string_view field, std::string& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field, bool& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field, int& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field, int64_t& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field, double& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field,
                       std::vector<std::string>& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field,
                       std::map<std::string, std::string>& out);
Result<void> readValue(const nlohmann::json& value, std::string_view field, Time& out);

}  // namespace orvak::json
