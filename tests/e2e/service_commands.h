#pragma once
// One run of each command that calls a service, pointed at a single peer: the suites that try
// every command against a misbehaving server share this table.

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace orvak::e2e {

struct ServiceCommand {
    const char* name;
    std::vector<std::string> args;  // "{host}", "{url}" and "{port}" stand for the peer
};

/// Names the case in test output.
inline void PrintTo(const ServiceCommand& command, std::ostream* out) { *out << command.name; }

/// Every command that calls a service, as run in the end-to-end suites.
inline const std::vector<ServiceCommand>& serviceCommands() {
    static const std::vector<ServiceCommand> commands = {
        {"issue_view", {"issue", "view", "dorvel/orvak", "1", "--host", "{host}"}},
        {"comment", {"comment", "1", "--repo", "dorvel/orvak", "--body", "hi", "--host", "{host}"}},
        {"pr_list", {"pr", "list", "--repo", "dorvel/orvak", "--host", "{host}"}},
        {"pr_merge", {"pr", "merge", "3", "--repo", "dorvel/orvak", "--host", "{host}"}},
        {"ci_logs_run", {"ci", "logs", "--run", "7", "--host", "{host}"}},
        {"ci_workflow_run", {"ci", "workflow", "run", "ci.yml", "--host", "{host}"}},
        {"forgejo_provision",
         {"forgejo", "provision", "--slot", "a1", "--operator", "kiv", "--host", "{host}"}},
        {"forgejo_mirror_repo",
         {"forgejo", "mirror-repo", "https://example.invalid/a/b.git", "--owner", "dorvel",
          "--host", "{host}"}},
        {"matrix_send", {"matrix-send", "!r:x", "--body", "hi"}},
        {"matrix_read", {"matrix-read", "!r:x"}},
        {"codesearch_repos", {"codesearch", "repos"}},
        {"codesearch_search", {"codesearch", "search", "main"}},
        {"agent_done", {"agent", "done", "--slot", "a1", "--dispatcher-url", "{url}"}},
        {"agent_opened_pr",
         {"agent", "opened-pr", "5", "--slot", "a1", "--dispatcher-url", "{url}"}},
        {"dispatcher_free", {"dispatcher", "free", "a1", "--url", "{url}"}},
        {"dispatcher_broadcast",
         {"dispatcher", "broadcast", "--message", "m", "--dispatcher-port", "{port}"}},
    };
    return commands;
}

/// `args` with the peer at `url` ("http://127.0.0.1:PORT") in place of the placeholders.
inline std::vector<std::string> withPeer(const std::vector<std::string>& args,
                                         const std::string& url) {
    const std::string host = url.substr(std::string("http://").size());
    const std::string port = host.substr(host.rfind(':') + 1);
    std::vector<std::string> out;
    for (std::string arg : args) {
        for (const auto& [mark, value] :
             {std::pair{std::string("{host}"), host}, std::pair{std::string("{url}"), url},
              std::pair{std::string("{port}"), port}}) {
            if (const auto at = arg.find(mark); at != std::string::npos) {
                arg.replace(at, mark.size(), value);
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

/// The environment that points the commands without a host flag at the peer at `url`.
inline std::vector<std::pair<std::string, std::string>> peerEnvironment(const std::string& url) {
    const std::string host = url.substr(std::string("http://").size());
    return {{"FORGEJO_TOKEN", "tok"},
            {"MATRIX_TOKEN", "tok"},
            {"SOURCEBOT_TOKEN", "key"},
            {"ORVAK_SOURCEBOT_HOST", host},
            {"ORVAK_MATRIX_HOMESERVER", url}};
}

/// Unsets what could send the commands elsewhere than the peer.
inline std::vector<std::string> peerUnsetEnvironment() {
    return {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ORVAK_CREDENTIALS_PATH"};
}

/// Describes the first byte of `text` that a terminal would obey (a C0 control other than tab and
/// newline, DEL, or a UTF-8 encoded C1 control); empty when there is none.
inline std::string firstControlByte(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c0 = (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f;
        const bool c1 = byte == 0xc2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (c0 || c1) {
            return "byte " + std::to_string(byte) + " at " + std::to_string(i) +
                   " in: " + text.substr(i > 40 ? i - 40 : 0, 80);
        }
    }
    return "";
}

}  // namespace orvak::e2e
