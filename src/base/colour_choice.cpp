/*
 * Allows colour only for std::cout itself on a terminal, with NO_COLOR unset or empty; any other
 * stream object is refused.
 */
#include "base/colour_choice.h"

#include <unistd.h>

#include <cstdlib>
#include <iostream>

namespace orvak {

bool colourWanted(bool terminal, std::string_view noColour) { return terminal && noColour.empty(); }

bool colourWantedFor(const std::ostream& out) {
    const bool terminal = &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
    const char* noColour = std::getenv("NO_COLOR");
    return colourWanted(terminal, noColour == nullptr ? "" : noColour);
}

}  // namespace orvak
