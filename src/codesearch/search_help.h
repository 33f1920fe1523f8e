#pragma once
// The long help of `codesearch search`: the query language and examples.

#include <string>

namespace orvak::codesearch {

/// The help text; the example repository name carries the Forgejo host in force.
std::string searchLongHelp();

}  // namespace orvak::codesearch
