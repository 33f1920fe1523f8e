// The JSON writer: Go's encoding/json text for nlohmann values, with C1 controls escaped as well.

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace orvak::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(code >> shift) & 0xF]);
}

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, b);
                    break;
                default:
                    if (b < 0x20 || b == 0x7f) {
                        appendUnicodeEscape(out, b);
                    } else {
                        out.push_back(static_cast<char>(b));
                    }
            }
            ++i;
            continue;
        }
        const DecodedRune d = decodeRune(s.substr(i));
        if (d.rune == kRuneError && d.size == 1) {
            out += "\\ufffd";
        } else if (d.rune <= 0x9f || d.rune == 0x2028 || d.rune == 0x2029) {
            // C1 controls too, so that a line of JSON shown on a terminal drives nothing there.
            appendUnicodeEscape(out, static_cast<unsigned>(d.rune));
        } else {
            out.append(s.substr(i, d.size));
        }
        i += d.size;
    }
    out.push_back('"');
}

// Go writes float64 with the shortest digits that read back to the same value: plain decimal for
// magnitudes in [1e-6, 1e21), exponent form otherwise with a one-digit negative exponent unpadded.
void appendFloat(std::string& out, double f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const double magnitude = std::fabs(f);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
        const std::size_t n = text.size();
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            out.append(text.substr(0, n - 2));
            out.push_back(text[n - 1]);
        } else {
            out.append(text);
        }
        return;
    }
    // Lay the shortest digits out as plain decimal ("1.2345e+19" -> "12345000000000000000").
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits(mantissa.substr(0, 1));
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the '.'
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exponent);
    const int pointAt = exponent + 1;  // digits before the decimal point
    const auto count = static_cast<int>(digits.size());
    if (pointAt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-pointAt), '0');
        out += digits;
    } else if (pointAt >= count) {
        out += digits;
        out.append(static_cast<std::size_t>(pointAt - count), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(pointAt));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(pointAt));
    }
}

void newline(std::string& out, int indent, int depth) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(depth), ' ');
}

// A value that is not an array or object.
template <typename Json>
void appendScalar(std::string& out, const Json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            out += fmt::format_int(value.template get<int64_t>()).c_str();
            return;
        case Type::number_unsigned:
            out += fmt::format_int(value.template get<uint64_t>()).c_str();
            return;
        case Type::number_float:
            appendFloat(out, value.template get<double>());
            return;
        case Type::string:
            appendString(out, value.template get_ref<const std::string&>());
            return;
        default:  // null; binary and discarded values never come out of our readers or records
            out += "null";
            return;
    }
}

// Writes `root` without recursion, keeping the open arrays and objects on a stack of its own: a
// document may be nested as deeply as the reader allows, far deeper than a thread's stack has room
// for frames.
template <typename Json>
std::string render(const Json& root, int indent) {
    struct Open {
        const Json* container;
        typename Json::const_iterator next;
        int depth;
        bool first;
    };
    std::string out;
    std::vector<Open> open;
    auto begin = [&](const Json& value, int depth) {
        if (value.is_array() || value.is_object()) {
            out.push_back(value.is_array() ? '[' : '{');
            open.push_back(Open{&value, value.cbegin(), depth, true});
        } else {
            appendScalar(out, value);
        }
    };
    begin(root, 0);
    while (!open.empty()) {
        Open& top = open.back();
        if (top.next == top.container->cend()) {
            if (!top.first) newline(out, indent, top.depth);
            out.push_back(top.container->is_array() ? ']' : '}');
            open.pop_back();
            continue;
        }
        if (!top.first) out.push_back(',');
        top.first = false;
        newline(out, indent, top.depth + 1);
        if (top.container->is_object()) {
            appendString(out, top.next.key());
            out += indent > 0 ? ": " : ":";
        }
        const Json& member = *top.next;
        ++top.next;
        begin(member, top.depth + 1);  // may grow `open`: `top` is not used after this
    }
    return out;
}

}  // namespace

std::string write(const nlohmann::ordered_json& value) { return render(value, 0); }
std::string write(const nlohmann::json& value) { return render(value, 0); }

std::string writeIndented(const nlohmann::ordered_json& value, int indent) {
    return render(value, indent);
}
std::string writeIndented(const nlohmann::json& value, int indent) { return render(value, indent); }

nlohmann::json asFloat64Numbers(const nlohmann::json& value) {
    // Copied and converted without recursion (nlohmann's own copy recurses): a document may be
    // nested as deeply as the reader allows, far deeper than a thread's stack has room for frames.
    nlohmann::json out;
    std::vector<std::pair<const nlohmann::json*, nlohmann::json*>> pending{{&value, &out}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        if (from->is_number()) {
            *to = from->get<double>();
        } else if (from->is_array()) {
            // Sized once before any element's address is taken, so the addresses stay valid.
            *to = nlohmann::json::array();
            to->get_ref<nlohmann::json::array_t&>().resize(from->size());
            for (std::size_t i = 0; i < from->size(); ++i) {
                pending.emplace_back(&(*from)[i], &(*to)[i]);
            }
        } else if (from->is_object()) {
            *to = nlohmann::json::object();
            for (auto it = from->cbegin(); it != from->cend(); ++it) {
                pending.emplace_back(&it.value(), &(*to)[it.key()]);
            }
        } else {
            *to = *from;
        }
    }
    return out;
}

}  // namespace orvak::json
