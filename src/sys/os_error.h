#pragma once
// Operating-system error texts in the wording users of the Go tool chain know ("open /x: no such
// file or directory").

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::sys {

/// The system's text for an errno value with its first letter in lower case ("no such file or
/// directory", "permission denied").
std::string errnoText(int error);

/// An error worded like Go's *PathError: "<op> <path>: <errno text>"; of kind NotFound for ENOENT.
Error pathError(std::string_view op, std::string_view path, int error);

}  // namespace orvak::sys
