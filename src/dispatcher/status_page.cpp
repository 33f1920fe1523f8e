/*
 * Turns a StatusReport into one complete HTML document. renderStatusPage fills a fixed template
 * through named arguments: one row builder for each table makes the body from the report's lists,
 * and the cell helpers below them escape values and put a dash where there is none. Every age is
 * measured against the report's own Now, so the whole page describes one moment. Nothing here
 * keeps state between calls. The number and order of cells in each row builder must match the
 * header row of its table in the template.
 */
#include "dispatcher/status_page.h"

#include <fmt/format.h>

#include "dispatcher/status_assets.h"
#include "net/url.h"

namespace orvak::dispatcher {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps the length, so a text shorter than the prefix compares unequal instead of
    // being read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// A link to an issue ("issues") or pull request ("pulls") on the forge; plain text when the forge
// URL is not http(s) or the repository is not "owner/name".
std::string forgeLink(std::string_view forge, const std::string& repo, std::string_view kind,
                      int64_t number) {
    // Repository a/b with number 7 reads "a/b#7" for an issue and "a/b!7" for a pull request.
    const std::string label = fmt::format("{} {}{}", repo, kind == "pulls" ? "!" : "#", number);
    const std::size_t slash = repo.find('/');
    // Escaping alone would not stop a scheme such as javascript: from becoming a clickable link,
    // hence the check. It is case-sensitive, and a repository without a slash has no owner part to
    // build a path from.
    if (!(startsWith(forge, "http://") || startsWith(forge, "https://")) ||
        slash == std::string::npos) {
        return "<span>" + htmlEscape(label) + "</span>";
    }
    while (!forge.empty() && forge.back() == '/') forge.remove_suffix(1);
    // Owner and name are escaped one by one so that the slash between them stays a path separator.
    // For a/b, "issues" and 7 the path added to the forge URL is /a/b/issues/7.
    const std::string href =
        fmt::format("{}/{}/{}/{}/{}", forge, net::pathSegmentEscape(repo.substr(0, slash)),
                    net::pathSegmentEscape(repo.substr(slash + 1)), kind, number);
    // The href is escaped twice for two contexts: first its segments for the URL, then the whole
    // for the quoted attribute.
    return fmt::format(R"(<a href="{}" rel="noreferrer">{}</a>)", htmlEscape(href),
                       htmlEscape(label));
}

// The cell naming a request: its issue link, its chat room or its repository, and its intent.
std::string requestCell(std::string_view forge, const std::string& repo, int64_t issue,
                        const std::string& room, const std::string& intent) {
    std::string cell = "<td>";
    // The most specific reference wins: a repository with a positive issue number, then the room,
    // then the repository alone, then a dash. An issue of 0 counts as no issue.
    if (!repo.empty() && issue > 0) {
        cell += forgeLink(forge, repo, "issues", issue);
    } else if (!room.empty()) {
        cell += "<span>chat " + htmlEscape(room) + "</span>";
    } else if (!repo.empty()) {
        cell += "<span>" + htmlEscape(repo) + "</span>";
    } else {
        cell += "<span>—</span>";
    }
    if (!intent.empty()) cell += R"(<span class="intent">)" + htmlEscape(intent) + "</span>";
    return cell + "</td>";
}

std::string cell(std::string_view text, std::string_view className = {}) {
    if (className.empty()) return "<td>" + htmlEscape(text) + "</td>";
    // The class name goes in unescaped, so callers must pass a literal or the result of
    // stateClass.
    return fmt::format(R"(<td class="{}">{}</td>)", className, htmlEscape(text));
}

std::string orDash(const std::string& text) { return text.empty() ? "—" : text; }

// A zero time gives empty text, which callers pass through orDash to show a dash.
std::string pageTime(const Time& t) { return t.isZero() ? std::string() : formatRfc3339(t); }

// Letters only, for a class name made from a state.
std::string stateClass(std::string_view state) {
    std::string out = "state state-";
    for (const char c : state) {
        // Dropping spaces matters, since a space would split the value into several class names:
        // "in use" becomes "state state-inuse".
        if (c >= 'a' && c <= 'z') out += c;
    }
    return out;
}

// The text is inserted without escaping, so it must be a literal. The column count has to equal
// that of the table for the message to span it.
std::string emptyRow(std::string_view text, int columns) {
    return fmt::format(R"(<tr><td class="empty" colspan="{}">{}</td></tr>)", columns, text);
}

std::string slotRows(const StatusReport& report) {
    if (report.Slots.empty()) return emptyRow("No slots configured.", 7);
    std::string rows;
    for (const SlotRow& slot : report.Slots) {
        rows += fmt::format(R"(<tr data-slot="{}" data-state="{}">)", htmlEscape(slot.Name),
                            htmlEscape(slot.State));
        rows += cell(slot.Name) + cell(slot.State, stateClass(slot.State));
        // A free slot shows a dash whatever repository or issue its row still carries.
        rows += slot.State == kStatusFree
                    ? cell("—")
                    : requestCell(report.ForgeUrl, slot.Repo, slot.Issue, slot.Room, slot.Intent);
        rows += cell(orDash(slot.User), "wide");
        // A pull request number without a repository cannot be linked, so it is shown as plain
        // "#12"; 0 means none was opened.
        if (slot.OpenedPR > 0 && !slot.Repo.empty()) {
            rows += R"(<td class="wide">)" +
                    forgeLink(report.ForgeUrl, slot.Repo, "pulls", slot.OpenedPR) + "</td>";
        } else {
            rows += cell(slot.OpenedPR > 0 ? fmt::format("#{}", slot.OpenedPR) : "—", "wide");
        }
        rows += cell(orDash(pageTime(slot.BusySince)), "wide");
        // The zero check comes first because secondsBetween returns 0 for a zero time, which
        // durationInWords would turn into "just now".
        rows += cell(slot.BusySince.isZero()
                         ? "—"
                         : durationInWords(secondsBetween(slot.BusySince, report.Now)));
        rows += "</tr>";
    }
    return rows;
}

std::string queueRows(const StatusReport& report) {
    if (report.Queue.empty()) return emptyRow("Nothing is waiting.", 4);
    std::string rows;
    for (const QueueRow& item : report.Queue) {
        rows += fmt::format(R"(<tr data-position="{}">)", item.Position);
        rows += cell(std::to_string(item.Position));
        rows += requestCell(report.ForgeUrl, item.Repo, item.Issue, item.Room, item.Intent);
        rows += cell(orDash(item.User));
        rows += cell(item.QueuedAt.isZero()
                         ? "—"
                         : durationInWords(secondsBetween(item.QueuedAt, report.Now)));
        rows += "</tr>";
    }
    return rows;
}

std::string activityRows(const StatusReport& report) {
    if (report.Activity.empty()) return emptyRow("Nothing has happened yet.", 5);
    std::string rows;
    for (const ActivityEntry& entry : report.Activity) {
        // User and detail share one cell, with the dash between them when both are present; if
        // both are empty, orDash supplies the placeholder.
        std::string detail = entry.User;
        if (!entry.User.empty() && !entry.Detail.empty()) detail += " — ";
        detail += entry.Detail;
        rows += "<tr>" + cell(pageTime(entry.At)) + cell(entry.Kind) + cell(orDash(entry.Slot)) +
                requestCell(report.ForgeUrl, entry.Repo, entry.Issue, "", "") +
                cell(orDash(detail), "wide") + "</tr>";
    }
    return rows;
}

// A failed refresh reads like "refresh failed: timeout"; without an error the state stands alone.
std::string relayText(const RelayStatus::Reading& relay) {
    return relay.Error.empty() ? relay.State : relay.State + ": " + relay.Error;
}

}  // namespace

// Works in a single pass, so text that already holds a reference is escaped again and shows up
// literally: "&lt;" becomes "&amp;lt;". Both quote characters are covered, which makes the result
// fit for quoted attributes as well as element text. Bytes of multi-byte UTF-8 characters match
// none of the cases and pass through unchanged.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string renderStatusPage(const StatusReport& report) {
    // Unsigned subtraction: QueueLength must not be less than the number of rows, which
    // makeStatusReport ensures. With 53 waiting and 50 rows the page says "… and 3 more".
    const std::size_t hidden = report.QueueLength - report.Queue.size();
    // Style and script arrive as arguments, so fmt does not parse their braces; a literal brace
    // added to the template itself would have to be doubled. They go in unescaped and with nothing
    // around them, because the policy's hashes are taken over the exact text of each element: even
    // a line break added inside the tags would make the browser refuse it.
    return fmt::format(
        R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>orvak dispatcher — {repo}</title>
<style>{style}</style>
</head>
<body>
<header>
<h1>orvak dispatcher</h1>
<p class="facts">Repository <b id="repo">{repo}</b> · up <b id="uptime">{uptime}</b> · relay <b id="relay">{relay}</b> · version <b id="version">{version}</b></p>
<p class="live"><span id="live">Snapshot of {now}.</span> <a href="/">Refresh</a></p>
</header>
<main>
<section>
<h2>Slots</h2>
<div class="scroll"><table id="slots">
<thead><tr><th>Slot</th><th>State</th><th>Working on</th><th class="wide">Requester</th><th class="wide">Pull request</th><th class="wide">Busy since</th><th>For</th></tr></thead>
<tbody>{slots}</tbody>
</table></div>
</section>
<section>
<h2>Queue <span id="queue-count">({queueLength})</span></h2>
<div class="scroll"><table id="queue">
<thead><tr><th>#</th><th>Request</th><th>Requester</th><th>Waiting</th></tr></thead>
<tbody>{queue}</tbody>
</table></div>
<p id="queue-more" class="more">{more}</p>
</section>
<section>
<h2>Recent activity</h2>
<div class="scroll"><table id="activity">
<thead><tr><th>Time</th><th>What</th><th>Slot</th><th>Request</th><th class="wide">Detail</th></tr></thead>
<tbody>{activity}</tbody>
</table></div>
</section>
</main>
<script>{script}</script>
</body>
</html>
)",
        fmt::arg("repo", htmlEscape(report.Repository)), fmt::arg("style", statusStyle()),
        fmt::arg("uptime", durationInWords(secondsBetween(report.StartedAt, report.Now))),
        fmt::arg("relay", htmlEscape(relayText(report.Relay))),
        fmt::arg("version", htmlEscape(report.Version)),
        fmt::arg("now", htmlEscape(pageTime(report.Now))), fmt::arg("slots", slotRows(report)),
        fmt::arg("queueLength", report.QueueLength), fmt::arg("queue", queueRows(report)),
        fmt::arg("more", hidden > 0 ? fmt::format("… and {} more", hidden) : std::string()),
        fmt::arg("activity", activityRows(report)), fmt::arg("script", statusScript()));
}

}  // namespace orvak::dispatcher
