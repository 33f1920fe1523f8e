#pragma once
// The long help texts of `matrix-send` and `matrix-read`.

#include <string>

namespace orvak::matrix {

/// `matrix-send`'s help; its examples name a room on the Matrix server in force.
std::string sendLongHelp();

/// `matrix-read`'s help.
std::string readLongHelp();

}  // namespace orvak::matrix
