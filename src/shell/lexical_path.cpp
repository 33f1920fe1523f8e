/*
 * Builds the clean path in one pass from left to right, appending elements to an output string and
 * cutting it back at each "..". dirName leaves its tidying to cleanPath, while baseName only trims
 * the view it is given.
 */
#include "shell/lexical_path.h"

namespace orvak::shell {

std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    std::size_t r = 0;
    std::size_t dotdot = 0;  // where ".." must stop backtracking
    if (rooted) {
        out.push_back('/');
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            // Drops the last element and its slash, but nothing below dotdot: in "a/b/../c" the
            // output shrinks from "a/b" to "a" and ends as "a/c".
            if (out.size() > dotdot) {
                out.pop_back();
                while (out.size() > dotdot && out.back() != '/') {
                    out.pop_back();
                }
                if (out.size() > dotdot && out.back() == '/') {
                    out.pop_back();
                }
            } else if (!rooted) {
                // With nothing left to drop, a relative path keeps the ".." and raises the floor
                // so that a later one cannot remove it: "../../x" stays as it is. A rooted path
                // skips this, so "/.." becomes "/".
                if (!out.empty()) {
                    out.push_back('/');
                }
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
                out.push_back('/');
            }
            while (r < n && path[r] != '/') {
                out.push_back(path[r++]);
            }
        }
    }
    return out.empty() ? "." : out;
}

std::string baseName(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return path.empty() ? "/" : std::string(path);
}

// The slash stays in the part that is cleaned, so "/a" gives "/" and not ".". After a trailing
// slash the last element is empty: "a/b/" gives "a/b", though baseName gives "b".
std::string dirName(std::string_view path) {
    const auto slash = path.rfind('/');
    return cleanPath(slash == std::string_view::npos ? std::string_view{}
                                                     : path.substr(0, slash + 1));
}

}  // namespace orvak::shell
