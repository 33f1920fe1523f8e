#pragma once
// Secrets given to a command through flags: `--<flag>` on the command line (readable by every user
// in the process list, so it works but is warned about), `--<flag>-file` naming a file that holds
// it, and an environment variable. Commands that have further sources (the tea configuration, the
// credentials file) try them when nothing here yields a secret.

#include <cstddef>
#include <functional>
#include <string>

#include "base/result.h"

namespace orvak::shell {

/// The largest secret file read.
inline constexpr std::size_t kSecretFileLimit = 1 << 20;

/// A secret a command takes as `--<flag>`, as `--<flag>-file` and, when `env` is not empty, from
/// the environment variable `env`.
struct SecretFlag {
    /// The flag's name without its dashes ("forgejo-token").
    std::string flag;
    /// The environment variable holding the secret ("FORGEJO_TOKEN"); empty when there is none.
    std::string env;
};

/// Receives one warning line (starting with "warning: ", without a newline).
using WarningSink = std::function<void(const std::string&)>;

/// The warning for a secret given on the command line: "warning: --F on the command line can be
/// read by other users in the process list; use --F-file or ENV" (without " or ENV" when the
/// secret has no variable).
std::string commandLineWarning(const SecretFlag& secret);

/// The whole content of the secret file `path` named by `--<fileFlag>`, unchanged, for callers
/// that read several secrets from one file. A regular file of at most kSecretFileLimit bytes is
/// read; one that group or others may read gives `warn` "warning: --F P can be read by other users
/// (mode 0644)", except straight in systemd's credentials directory, whose files the service
/// manager guards. Fails with "--F: open P: ...", "--F: read P: not a regular file" or "--F: read
/// P: file larger than N bytes".
Result<std::string> readSecretFile(const std::string& fileFlag, const std::string& path,
                                   const WarningSink& warn);

/// The secret from the first source that has one:
///   1. `value`, the flag's value on the command line; `warn` gets commandLineWarning once;
///   2. the file `file` (the value of --<flag>-file) when not empty, read by readSecretFile and
///      trimmed of white space;
///   3. the environment variable, when set and not empty.
/// Gives "" when none has one, so that the caller may try its own further sources. A file is read
/// only when no value was given on the command line. Fails with readSecretFile's errors, or with
/// "--F-file P is empty" when the file holds nothing but white space.
Result<std::string> resolveSecretFlag(const SecretFlag& secret, const std::string& value,
                                      const std::string& file, const WarningSink& warn);

}  // namespace orvak::shell
