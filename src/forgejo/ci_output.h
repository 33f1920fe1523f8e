#pragma once
// The text layouts of the `ci` commands.

#include <iosfwd>
#include <string>
#include <vector>

#include "forgejo/ci_client.h"

namespace orvak::forgejo {

/// How long a run took, rounded to the second: "3s", "1m35s", "1h02m05s"; "-" when either time is
/// zero, both are equal or the run ended before it started.
std::string duration(const WorkflowRun& run);

/// The INDEX/STATUS/DURATION/REF/EVENT/TITLE table: refs over 14 bytes cut to 13 and "…", titles
/// over 40 bytes cut to 39 and "…".
void printRuns(std::ostream& out, const std::vector<WorkflowRun>& runs);

/// The TASK_ID/STATUS/NAME table.
void printTaskList(std::ostream& out, const std::vector<CiTask>& tasks);

/// "no workflows found" for an empty list; otherwise the FILE/PATH table.
void printWorkflows(std::ostream& out, const std::vector<WorkflowFile>& files);

}  // namespace orvak::forgejo
