// Strict typed readers for record fields, with Go's decoding rules and error texts.

#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace orvak::json {
namespace {

// For a number that does not fit the target: unlike typeError it includes the literal, as in
// "cannot unmarshal number 1.9 into Go struct field .count of type int".
Error numberError(const nlohmann::json& value, std::string_view field, std::string_view goType) {
    return Error("json: cannot unmarshal number " + write(value) + " into Go struct field ." +
                 std::string(field) + " of type " + std::string(goType));
}

// Shared by the int and int64_t readers. `out` is assigned only once the value is known to fit, so
// a failure leaves it unchanged.
template <typename Int>
Result<void> readInteger(const nlohmann::json& value, std::string_view field,
                         std::string_view goType, Int& out) {
    if (value.is_null()) return ok();
    if (!value.is_number()) return fail(typeError(value, field, goType));
    // nlohmann parses non-negative integers as unsigned. They are compared as uint64_t, because
    // reading one above the int64_t maximum as signed would turn it negative.
    if (value.is_number_unsigned()) {
        const auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
            return fail(numberError(value, field, goType));
        }
        out = static_cast<Int>(n);
        return ok();
    }
    // What is left is a signed integer or a floating-point number. The latter is refused even when
    // its value is whole, so 1.0 and 1e3 both fail.
    if (!value.is_number_integer()) return fail(numberError(value, field, goType));
    const auto n = value.get<int64_t>();
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max()) {
        return fail(numberError(value, field, goType));
    }
    out = static_cast<Int>(n);
    return ok();
}

// Common body of the readField overloads: finds the member, then lets the type of `out` pick the
// readValue overload.
template <typename T>
Result<void> readMember(const nlohmann::json& object, std::string_view key, T& out) {
    const nlohmann::json* member = findField(object, key);
    if (member == nullptr) return ok();
    // Errors name the key that was asked for, even if the object spells it in another letter case.
    return readValue(*member, key, out);
}

}  // namespace

// The returned pointer refers into `object`, so it must not be used after that member is removed
// or the object destroyed.
const nlohmann::json* findField(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    if (const auto it = object.find(key); it != object.end()) return &*it;
    // Keys are visited in byte order, where capitals come first: looking up "name" among "Name"
    // and "NAME" finds "NAME".
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (equalFoldAscii(it.key(), key)) return &*it;
    }
    return nullptr;
}

std::string_view kindName(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::boolean:
            return "bool";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::null:
            return "null";
        // nlohmann has separate types for signed, unsigned and floating-point numbers; they all
        // end up here.
        default:
            return "number";
    }
}

Error typeError(const nlohmann::json& value, std::string_view field, std::string_view goType) {
    return Error("json: cannot unmarshal " + std::string(kindName(value)) +
                 " into Go struct field ." + std::string(field) + " of type " +
                 std::string(goType));
}

Result<void> readValue(const nlohmann::json& value, std::string_view field, std::string& out) {
    if (value.is_null()) return ok();
    if (!value.is_string()) return fail(typeError(value, field, "string"));
    out = value.get<std::string>();
    return ok();
}

Result<void> readValue(const nlohmann::json& value, std::string_view field, bool& out) {
    if (value.is_null()) return ok();
    if (!value.is_boolean()) return fail(typeError(value, field, "bool"));
    out = value.get<bool>();
    return ok();
}

Result<void> readValue(const nlohmann::json& value, std::string_view field, int& out) {
    return readInteger(value, field, "int", out);
}

Result<void> readValue(const nlohmann::json& value, std::string_view field, int64_t& out) {
    return readInteger(value, field, "int64", out);
}

Result<void> readValue(const nlohmann::json& value, std::string_view field, double& out) {
    if (value.is_null()) return ok();
    if (!value.is_number()) return fail(typeError(value, field, "float64"));
    const auto d = value.get<double>();
    // Infinity and NaN are refused before `out` is touched.
    if (!std::isfinite(d)) return fail(typeError(value, field, "float64"));
    out = d;
    return ok();
}

Result<void> readValue(const nlohmann::json& value, std::string_view field,
                       std::vector<std::string>& out) {
    if (value.is_null()) {
        // Null empties the list, whereas the string, bool and number readers leave `out` alone on
        // null.
        out.clear();
        return ok();
    }
    if (!value.is_array()) return fail(typeError(value, field, "[]string"));
    // Elements start as empty strings and a null element leaves its string so: ["a", null] is read
    // as "a" and "".
    std::vector<std::string> elements(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto r = readValue(value[i], field, elements[i]); !r) return r;
    }
    // Only a fully read list replaces the old one; a bad element returns earlier with `out`
    // intact.
    out = std::move(elements);
    return ok();
}

Result<void> readValue(const nlohmann::json& value, std::string_view field,
                       std::map<std::string, std::string>& out) {
    // Null empties the map, as it does the list above.
    if (value.is_null()) {
        out.clear();
        return ok();
    }
    if (!value.is_object()) return fail(typeError(value, field, "map[string]string"));
    std::map<std::string, std::string> entries;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // operator[] creates the entry before its value is read, so a key whose value is null
        // stays in the map with an empty string.
        if (auto r = readValue(it.value(), field, entries[it.key()]); !r) return r;
    }
    out = std::move(entries);
    return ok();
}

// `field` is unused: neither error text here names the field.
Result<void> readValue(const nlohmann::json& value, std::string_view /*field*/, Time& out) {
    if (value.is_null()) return ok();
    if (!value.is_string()) return failText("Time.UnmarshalJSON: input is not a JSON string");
    auto parsed = parseRfc3339(value.get_ref<const std::string&>());
    // The error of parseRfc3339 is passed on unchanged.
    if (!parsed) return fail(parsed.error());
    out = *parsed;
    return ok();
}

// These overloads only fix the type, so that the template can stay private to this file.
Result<void> readField(const nlohmann::json& object, std::string_view key, std::string& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key, bool& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key, int& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key, int64_t& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key, double& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key,
                       std::vector<std::string>& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key,
                       std::map<std::string, std::string>& out) {
    return readMember(object, key, out);
}
Result<void> readField(const nlohmann::json& object, std::string_view key, Time& out) {
    return readMember(object, key, out);
}

// Does not go through readMember, since a null has to be stored here rather than skipped. A
// missing key leaves `out` unchanged, and no kind of value is refused.
Result<void> readField(const nlohmann::json& object, std::string_view key, nlohmann::json& out) {
    if (const nlohmann::json* member = findField(object, key)) out = *member;
    return ok();
}

}  // namespace orvak::json
