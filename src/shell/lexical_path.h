#pragma once
// Lexical handling of slash-separated paths: no file system access, so results depend on the text
// alone (".." is resolved against the preceding element, symbolic links are not consulted).

#include <string>
#include <string_view>

namespace orvak::shell {

/// The shortest equivalent path: repeated slashes, "." elements and "name/.." pairs removed, no
/// trailing slash; "." for an empty result, "/" for the root.
std::string cleanPath(std::string_view path);

/// The last element, trailing slashes ignored: "." for an empty path, "/" for a path of slashes.
std::string baseName(std::string_view path);

/// Everything but the last element, cleaned: "." when there is no slash, "/" for the root.
std::string dirName(std::string_view path);

}  // namespace orvak::shell
