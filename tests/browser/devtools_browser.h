#pragma once
// Debian's headless Chromium driven through its DevTools protocol over a pipe (no port, no
// WebSocket): commands and answers are JSON messages ended by a NUL byte on descriptors 3 and 4.
// Every wait is bounded; the browser resolves no host name but 127.0.0.1, so nothing leaves
// loopback.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/unique_fd.h"

namespace orvak::browsertest {

/// The browser program found on this machine (chromium-headless-shell, else chromium), or "".
std::string findBrowser();

/// A running browser. Throws std::runtime_error when it cannot start or a call fails or times
/// out. Destruction kills it (and its helper processes).
class DevToolsBrowser {
public:
    /// Starts `program` with a fresh profile in `profileDir`.
    DevToolsBrowser(const std::string& program, const std::string& profileDir);
    ~DevToolsBrowser();
    DevToolsBrowser(const DevToolsBrowser&) = delete;
    DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

    /// Sends `method` with `params` (to the page of `session`, or to the browser when empty) and
    /// returns its result.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = {},
                        const std::string& session = {},
                        std::chrono::milliseconds limit = std::chrono::seconds{10});

    /// Opens a new page of `width` × `height` CSS pixels with the Page and Runtime domains
    /// enabled; returns its session.
    std::string openPage(int width, int height);

    /// Loads `url` in the page and waits until it has loaded.
    void navigate(const std::string& session, const std::string& url);

    /// The value of a JavaScript `expression` evaluated in the page.
    nlohmann::json evaluate(const std::string& session, const std::string& expression);

    /// Evaluates `expression` every 25 ms until it is true or `limit` passes; whether it became
    /// true.
    bool waitFor(const std::string& session, const std::string& expression,
                 std::chrono::milliseconds limit);

    /// The page's whole document as HTML (through the DOM domain, so also without script).
    std::string outerHtml(const std::string& session);

    /// The events named `method` received so far for `session`.
    std::vector<nlohmann::json> events(const std::string& method, const std::string& session);

    /// A PNG of what the page shows.
    std::string screenshot(const std::string& session);

private:
    // Reads one message, at most until `deadline`; false when none came.
    bool readMessage(std::chrono::steady_clock::time_point deadline, nlohmann::json& message);

    pid_t pid_ = -1;
    sys::UniqueFd toBrowser_;
    sys::UniqueFd fromBrowser_;
    std::string pending_;
    int nextId_ = 0;
    std::vector<nlohmann::json> events_;
};

}  // namespace orvak::browsertest
