/*
 * Looks up a forge token in tea's YAML configuration. Each candidate file is read, parsed into a
 * list of logins and searched by the host name of each login's URL. Parsing is strict, and one
 * value of the wrong shape fails the whole file; the lookup is lenient and moves on to the next
 * file. Nothing is cached, so each lookup reads the files again.
 */
#include "shell/tea_config.h"

#include <exception>

#include <yaml-cpp/yaml.h>

#include "shell/env.h"
#include "shell/lexical_path.h"
#include "shell/url_host.h"
#include "sys/files.h"

namespace orvak::shell {
namespace {

// The text of a scalar field; null reads as "". Fails for a sequence or mapping.
Result<std::string> scalarText(const YAML::Node& node, std::string_view field) {
    if (!node.IsDefined() || node.IsNull()) {
        return std::string();
    }
    if (!node.IsScalar()) {
        return fail("cannot unmarshal a collection into string field {}", field);
    }
    // The scalar's text is taken without conversion, so an unquoted token of digits such as 0123
    // keeps its leading zero.
    return node.Scalar();
}

// The member of a mapping whose key is exactly `key`, or an undefined node.
YAML::Node member(const YAML::Node& mapping, std::string_view key) {
    // Keys that are not scalars are passed over, and with duplicate keys the first one wins.
    for (const auto& entry : mapping) {
        if (entry.first.IsScalar() && entry.first.Scalar() == key) {
            return entry.second;
        }
    }
    return YAML::Node(YAML::NodeType::Undefined);
}

// An empty document and a missing or null "logins" both give an empty list, not an error, so a
// file without logins counts as valid.
Result<std::vector<TeaLogin>> decodeLogins(const YAML::Node& root) {
    std::vector<TeaLogin> logins;
    if (!root.IsDefined() || root.IsNull()) {
        return logins;
    }
    if (!root.IsMap()) {
        return fail("configuration is not a mapping");
    }
    const YAML::Node list = member(root, "logins");
    if (!list.IsDefined() || list.IsNull()) {
        return logins;
    }
    if (!list.IsSequence()) {
        return fail("logins is not a list");
    }
    for (const auto& item : list) {
        TeaLogin login;
        if (!item.IsNull()) {
            if (!item.IsMap()) {
                return fail("a login is not a mapping");
            }
            auto url = scalarText(member(item, "url"), "url");
            auto token = scalarText(member(item, "token"), "token");
            if (!url || !token) {
                // When both fields are bad, the error of the URL is the one reported.
                return fail(!url ? url.error() : token.error());
            }
            login = TeaLogin{std::move(*url), std::move(*token)};
        }
        // A null item still adds a login with empty fields, so the list keeps one entry for each
        // item in the file.
        logins.push_back(std::move(login));
    }
    return logins;
}

}  // namespace

std::vector<std::string> teaConfigPaths(const std::string& home) {
    return {cleanPath(home + "/.config/tea/config.yml"),
            cleanPath(home + "/Library/Application Support/tea/config.yml")};
}

Result<std::vector<TeaLogin>> parseTeaConfig(std::string_view text) {
    // yaml-cpp reports syntax errors by throwing; the catch also covers the decoding and turns
    // exceptions into a failed Result.
    try {
        return decodeLogins(YAML::Load(std::string(text)));
    } catch (const std::exception& e) {
        return fail("parsing tea configuration: {}", e.what());
    }
}

std::string tokenFromTeaConfig(std::string_view host) {
    const auto home = homeDirectory();
    if (!home) {
        return {};
    }
    for (const auto& path : teaConfigPaths(*home)) {
        const auto text = sys::readFile(path);
        if (!text) {
            continue;
        }
        const auto logins = parseTeaConfig(*text);
        if (!logins) {
            continue;
        }
        for (const auto& login : *logins) {
            const auto hostname = urlHostname(login.url);
            // The comparison is exact and nothing here folds case, so "Forge" in the file does not
            // match "forge".
            if (hostname && *hostname == host) {
                return login.token;
            }
        }
    }
    return {};
}

}  // namespace orvak::shell
