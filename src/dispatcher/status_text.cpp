/*
 * Turns a decoded status document into terminal text. renderStatusText hands it to statusText,
 * which writes a summary line and then fills one TextTable each for slots, queue and activity.
 * Texts are read through fieldText, which filters them for the terminal, and numbers through
 * fieldNumber. Both let a field be missing or null, while a wrong type throws a JSON exception
 * that renderStatusText turns into a failed result. Colour sequences are added only here, after
 * the filtering.
 */
#include "dispatcher/status_text.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/terminal_text.h"
#include "dispatcher/status_report.h"

namespace orvak::dispatcher {
namespace {

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

// Terminal columns of `text`: one per UTF-8 character.
std::size_t displayColumns(std::string_view text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so only the first byte of
    // each character counts: "—" is three bytes but one column.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A table: rows of cells, the first the heading; `colours` holds an SGR sequence per cell ("" for
// none), applied around the cell's text only so that the padding stays aligned.
struct TextTable {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<std::string>> colours;

    void add(std::vector<std::string> cells, std::vector<std::string> sgr = {}) {
        // Fills the missing colours with empty strings, so that render can index colours[r][i] for
        // every cell; a slot row passes two for its seven cells.
        sgr.resize(cells.size());
        rows.push_back(std::move(cells));
        colours.push_back(std::move(sgr));
    }

    std::string render(bool colour) const {
        // First pass: each column becomes as wide as its widest cell, the heading included. Rows
        // may differ in length, since widths grows to the longest one.
        std::vector<std::size_t> widths;
        for (const auto& row : rows) {
            widths.resize(std::max(widths.size(), row.size()));
            for (std::size_t i = 0; i < row.size(); ++i) {
                widths[i] = std::max(widths[i], displayColumns(row[i]));
            }
        }
        std::string out;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::string line;
            for (std::size_t i = 0; i < rows[r].size(); ++i) {
                const std::string& cell = rows[r][i];
                const std::string& sgr = colours[r][i];
                const bool last = i + 1 == rows[r].size();
                if (colour && !sgr.empty()) {
                    // The reset follows each coloured cell at once, so the colour does not run
                    // into the padding or the next column.
                    line += sgr + cell + std::string(kReset);
                } else {
                    line += cell;
                }
                // Pads to the column width plus a gap of two, measured on the bare cell without
                // its colour sequence: in a column 6 wide, "free" gets 6 - 4 + 2 = 4 spaces. The
                // last cell gets none.
                if (!last) line += std::string(widths[i] - displayColumns(cell) + 2, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out += line + "\n";
        }
        return out;
    }
};

// A missing key and a null both read as "", which callers take as "not known". Any other
// non-string value makes get throw.
std::string fieldText(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return "";
    return terminalSafe(found->get<std::string>());
}

// Missing and null read as 0, so a caller that must tell 0 from absent has to look at another
// field, as the duration columns do.
int64_t fieldNumber(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return 0;
    return found->get<int64_t>();
}

std::string dashIfEmpty(std::string value) { return value.empty() ? "—" : value; }

// The request a row names: "owner/name#N", "chat <room>", the repository, or "—".
std::string requestText(const nlohmann::json& item) {
    // The order decides: a repository with a positive issue number wins, as in "owner/name#12";
    // then a chat room, even if a repository is set; then the repository alone.
    const std::string repo = fieldText(item, "repo");
    const int64_t issue = fieldNumber(item, "issue");
    if (!repo.empty() && issue > 0) return fmt::format("{}#{}", repo, issue);
    if (const std::string room = fieldText(item, "room"); !room.empty()) return "chat " + room;
    return dashIfEmpty(repo);
}

// An unknown state gets "", which render prints without any sequence.
std::string stateColour(std::string_view state) {
    if (state == kStatusBusy) return "\x1b[33m";
    if (state == kStatusFree) return "\x1b[32m";
    if (state == statusLost) return "\x1b[31m";
    return "";
}

std::string headingLine(std::string_view title, bool colour) {
    return colour ? fmt::format("{}{}{}\n", kBold, title, kReset) : fmt::format("{}\n", title);
}

std::string statusText(const nlohmann::json& status, bool colour) {
    // at() throws when the key is absent, so "relay", "slots", "queue" and "activity" are
    // required, unlike the fields read through fieldText and fieldNumber.
    const auto& relay = status.at("relay");
    std::string relayState = fieldText(relay, "state");
    if (const std::string error = fieldText(relay, "error"); !error.empty())
        relayState += ": " + error;
    std::string out = fmt::format("Dispatcher for {} · up {} · relay {} · version {}\n\n",
                                  fieldText(status, "repository"),
                                  durationInWords(fieldNumber(status, "uptime_seconds")),
                                  relayState, fieldText(status, "version"));

    out += headingLine("Slots", colour);
    TextTable slots;
    slots.add({"SLOT", "STATE", "WORKING ON", "REQUESTER", "PULL REQUEST", "FOR", "INTENT"});
    for (const auto& slot : status.at("slots")) {
        const std::string state = fieldText(slot, "state");
        // Any state other than free counts as working, so a lost slot still shows the request it
        // holds.
        const bool working = state != kStatusFree;
        const int64_t pr = fieldNumber(slot, "opened_pr");
        // The start time decides whether a duration is shown, because busy_seconds is 0 both for a
        // missing field and for an assignment made just now. The empty first colour leaves the
        // name plain and puts the state's colour in the second column.
        slots.add({fieldText(slot, "name"), state, working ? requestText(slot) : "—",
                   dashIfEmpty(fieldText(slot, "user")), pr > 0 ? fmt::format("#{}", pr) : "—",
                   fieldText(slot, "busy_since").empty()
                       ? "—"
                       : durationInWords(fieldNumber(slot, "busy_seconds")),
                   dashIfEmpty(fieldText(slot, "intent"))},
                  {"", stateColour(state)});
    }
    out += slots.render(colour);

    // The length comes from its own field, not from the array, which may hold only the oldest
    // requests.
    const int64_t waiting = fieldNumber(status, "queue_length");
    out += "\n" + headingLine(fmt::format("Queue ({})", waiting), colour);
    if (status.at("queue").empty()) {
        out += "Nothing is waiting.\n";
    } else {
        TextTable queue;
        queue.add({"#", "REQUEST", "REQUESTER", "WAITING", "INTENT"});
        for (const auto& item : status.at("queue")) {
            queue.add({std::to_string(fieldNumber(item, "position")), requestText(item),
                       dashIfEmpty(fieldText(item, "user")),
                       fieldText(item, "queued_at").empty()
                           ? "—"
                           : durationInWords(fieldNumber(item, "waiting_seconds")),
                       dashIfEmpty(fieldText(item, "intent"))});
        }
        out += queue.render(colour);
        const auto shown = static_cast<int64_t>(status.at("queue").size());
        // With 250 waiting and 200 listed, this adds "… and 50 more".
        if (waiting > shown) out += fmt::format("… and {} more\n", waiting - shown);
    }

    out += "\n" + headingLine("Recent activity", colour);
    if (status.at("activity").empty()) {
        out += "Nothing has happened yet.\n";
    } else {
        TextTable activity;
        activity.add({"TIME", "WHAT", "SLOT", "REQUEST", "DETAIL"});
        for (const auto& entry : status.at("activity")) {
            std::string detail = fieldText(entry, "user");
            const std::string why = fieldText(entry, "detail");
            // The separator is written only between two texts, so a user or a detail alone stands
            // without a stray dash.
            if (!detail.empty() && !why.empty()) detail += " — ";
            detail += why;
            activity.add({fieldText(entry, "at"), fieldText(entry, "kind"),
                          dashIfEmpty(fieldText(entry, "slot")), requestText(entry),
                          dashIfEmpty(detail)});
        }
        out += activity.render(colour);
    }
    return out;
}

}  // namespace

Result<std::string> renderStatusText(const nlohmann::json& status, bool colour) {
    // Only JSON exceptions become a failed result; others, such as running out of memory, pass
    // through to the caller.
    try {
        return statusText(status, colour);
    } catch (const nlohmann::json::exception& e) {
        return fail("unexpected status document: {}", e.what());
    }
}

}  // namespace orvak::dispatcher
