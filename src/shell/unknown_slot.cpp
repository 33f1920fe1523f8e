/*
 * Writes and reads the JSON record that reports an unknown slot. One function builds the body and
 * the other turns it into a sentence for the terminal. Both must agree on the three keys and on
 * the error text, or the reader no longer recognises the record.
 */
#include "shell/unknown_slot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/suggest.h"

namespace orvak::shell {

std::string unknownSlotBody(std::string_view slot, const std::vector<std::string>& known) {
    // Each inner pair starts with a string, so nlohmann builds an object; an empty `known` still
    // becomes an array, which the reader requires.
    return json::write(nlohmann::json{{"error", "unknown slot"}, {"slot", slot}, {"known", known}});
}

std::optional<std::string> unknownSlotMessage(std::string_view body) {
    // With exceptions off, malformed text yields a discarded value, which fails the object test
    // below. That test must come first, because value() throws on anything but an object.
    const auto record = nlohmann::json::parse(body, nullptr, false);
    if (!record.is_object() || record.value("error", nlohmann::json()) != "unknown slot") {
        return std::nullopt;
    }
    const auto slot = record.find("slot");
    const auto known = record.find("known");
    if (slot == record.end() || !slot->is_string() || known == record.end() || !known->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const auto& name : *known) {
        if (!name.is_string()) return std::nullopt;
        // Names are made fit for the terminal before they are joined and compared, so the
        // suggestion is printable as well.
        names.push_back(terminalSafe(name.get<std::string>()));
    }
    const std::string asked = slot->get<std::string>();
    std::string message = fmt::format("unknown slot {}; ", quote(asked));
    if (names.empty()) return message + "the dispatcher knows no slots";
    message += fmt::format("the dispatcher knows {}", fmt::join(names, ", "));
    if (auto nearest = cli::nearestName(asked, names)) {
        message += fmt::format("; did you mean {}?", *nearest);
    }
    return message;
}

}  // namespace orvak::shell
