/*
 * Lays out runs, tasks and workflow files as fixed-width text tables on a stream the caller
 * supplies. Cells are padded, and the last column is left unpadded so that lines carry no trailing
 * blanks. It keeps no state and fetches nothing.
 */
#include "forgejo/ci_output.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "forgejo/layout.h"

namespace orvak::forgejo {
namespace {

constexpr const char* kEllipsis = "\u2026";

// `d` rounded to whole seconds, halfway away from zero; every negative result is -1.
std::int64_t roundedSeconds(std::chrono::nanoseconds d) {
    const std::int64_t ns = d.count();
    constexpr std::int64_t second = 1'000'000'000;
    // 1.5 s gives 1 plus 1, so 2; 1.4 s gives 1.
    if (ns >= 0) return ns / second + (ns % second >= second / 2 ? 1 : 0);
    // -0.4 s rounds to 0, while -0.5 s and anything lower becomes -1, which is enough for the
    // caller to see a negative duration.
    return ns > -second / 2 ? 0 : -1;
}

}  // namespace

std::string duration(const WorkflowRun& run) {
    if (run.created.isZero() || run.updated.isZero() || run.updated.equal(run.created)) {
        return "-";
    }
    const std::int64_t total = roundedSeconds(run.updated.sub(run.created));
    // Tested after rounding, so a run that ends 0.4 s before its start shows "0s" and one 0.5 s
    // before shows "-".
    if (total < 0) return "-";
    // 3725 seconds split into 1, 62 % 60 = 2 and 5, printed as "1h02m05s"; 95 seconds have no hour
    // and give "1m35s".
    const std::int64_t h = total / 3600;
    const std::int64_t m = total / 60 % 60;
    const std::int64_t s = total % 60;
    if (h > 0) return fmt::format("{}h{:02d}m{:02d}s", h, m, s);
    if (m > 0) return fmt::format("{}m{:02d}s", m, s);
    return fmt::format("{}s", s);
}

void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs) {
    out << padRight("INDEX", 6) << " " << padRight("STATUS", 12) << " " << padRight("DURATION", 9)
        << " " << padRight("REF", 14) << " " << padRight("EVENT", 10) << " TITLE\n"
        << std::string(100, '-') << "\n";
    for (const auto& run : runs) {
        out << padRight(std::to_string(run.indexInRepo), 6) << " " << padRight(run.status, 12)
            << " " << padRight(duration(run), 9) << " "
            << padRight(cutBytes(run.prettyRef, 15, 13, kEllipsis), 14) << " "
            << padRight(run.event, 10) << " " << cutBytes(run.title, 41, 39, kEllipsis) << "\n";
    }
}

void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks) {
    out << padRight("TASK_ID", 8) << " " << padRight("STATUS", 12) << " NAME\n"
        << std::string(60, '-') << "\n";
    for (const auto& task : tasks) {
        out << padRight(std::to_string(task.id), 8) << " " << padRight(task.status, 12) << " "
            << task.name << "\n";
    }
}

void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files) {
    // Returns before the header, so an empty list prints no bare table; printRuns has no such
    // check and leaves it to its caller.
    if (files.empty()) {
        out << "no workflows found\n";
        return;
    }
    out << padRight("FILE", 40) << " PATH\n" << std::string(80, '-') << "\n";
    for (const auto& file : files) out << padRight(file.name, 40) << " " << file.path << "\n";
}

}  // namespace orvak::forgejo
