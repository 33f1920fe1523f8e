#pragma once
// The status page's embedded style and script, and the Content-Security-Policy that allows them
// (by their SHA-256 hashes) and nothing else.

#include <string_view>

namespace orvak::dispatcher {

/// The page's style sheet (the text of its <style> element).
std::string_view statusStyle();
/// The page's script (the text of its <script> element): follows GET /events and redraws the
/// tables from each status event, inserting every value as text.
std::string_view statusScript();
/// The page's Content-Security-Policy: nothing but its own style and script (by hash), its event
/// stream from the same origin, no frames, forms, plugins, images or base URL.
std::string_view statusContentSecurityPolicy();

}  // namespace orvak::dispatcher
