#pragma once
// The status page's HTML: the server-rendered snapshot of a StatusReport with the embedded style
// and script, readable without script (a refresh link) and live with it.

#include <string>

#include "dispatcher/status_report.h"

namespace orvak::dispatcher {

/// The whole page for `report`. Every value from outside is escaped as text.
std::string renderStatusPage(const StatusReport& report);

/// `text` with &, <, >, " and ' written as character references.
std::string htmlEscape(std::string_view text);

}  // namespace orvak::dispatcher
