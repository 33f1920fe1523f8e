#pragma once
// Whether orvak writes colours: only to a terminal, and never when NO_COLOR is set to any
// non-empty value (the common convention of command-line programs).

#include <ostream>
#include <string_view>

namespace orvak {

/// The decision itself: colours when `terminal` and `noColour` (the value of NO_COLOR, "" when
/// unset) is empty.
bool colourWanted(bool terminal, std::string_view noColour);

/// The decision for `out`: a terminal only when `out` is the process's standard output and that
/// is a terminal; NO_COLOR read from the environment.
bool colourWantedFor(const std::ostream& out);

}  // namespace orvak
