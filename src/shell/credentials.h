#pragma once
// The credentials file: a local JSON store mapping a key (a slot name such as "orvak-slot-3", or
// "orvak-dispatcher") to that identity's Forgejo and Matrix tokens.

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// One identity's credentials; every field may be empty.
struct SlotCredentials {
    std::string forgejoToken;
    std::string forgejoUsername;
    std::string matrixToken;
    std::string matrixMxid;

    bool operator==(const SlotCredentials&) const = default;
};

/// The whole store, keyed by identity; iterates in byte order of the keys.
using CredentialsMap = std::map<std::string, SlotCredentials>;

/// The file's path, computed afresh on each call: ORVAK_CREDENTIALS_PATH when set and not empty
/// (verbatim, a relative value being relative to the working directory), else
/// $HOME/.config/orvak/credentials.json, or the relative .config/orvak/credentials.json without a
/// home.
std::string credentialsPath();

/// Reads the store. A missing file is an empty store; another failure to open is returned
/// unchanged; a file that does not decode fails with "parsing <path>: <decoder error>".
Result<CredentialsMap> loadAllCredentials();

/// Merges the non-empty arguments into the record under `key` (empty ones keep the stored value)
/// and rewrites the file atomically, creating its directory (0700) and the file (0600) when
/// missing; an existing file keeps its mode. Saves are serialised within the process and, through
/// an flock on "<path>.lock", between processes. When the existing file cannot be read or decoded
/// the error is returned and the file is left exactly as it was.
Result<void> saveSlotCredentials(std::string_view key, std::string_view forgejoToken,
                                 std::string_view forgejoUsername, std::string_view matrixToken,
                                 std::string_view matrixMxid);

/// The file's text for `credentials`: keys in byte order, two-space indentation, empty fields left
/// out ("{}" for an empty record), <, > and & escaped, a newline at the end.
std::string encodeCredentials(const CredentialsMap& credentials);

/// The store in `text`: the first JSON value only (the rest is ignored), null as an empty store,
/// record keys matched without regard to ASCII letter case, unknown keys ignored. Fails with the
/// decoder's error for anything else.
Result<CredentialsMap> decodeCredentials(std::string_view text);

}  // namespace orvak::shell
