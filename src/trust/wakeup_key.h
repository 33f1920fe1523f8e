#pragma once
// The wakeup key: the 32-byte secret shared by the relay, the dispatcher, the slots' listeners and
// the one-shot slot commands, with which they sign and verify the requests that make a service act.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::trust {

/// Environment variable holding the key itself (64 hex characters).
inline constexpr const char* kWakeupKeyEnv = "ORVAK_WAKEUP_KEY";
/// Environment variable naming a file that holds the key.
inline constexpr const char* kWakeupKeyFileEnv = "ORVAK_WAKEUP_KEY_FILE";
/// The name of the key among systemd's credentials ($CREDENTIALS_DIRECTORY/wakeup-key).
inline constexpr const char* kWakeupKeyCredential = "wakeup-key";

/// A key's 32 bytes.
class WakeupKey {
public:
    static constexpr std::size_t kBytes = 32;
    using Bytes = std::array<unsigned char, kBytes>;

    explicit WakeupKey(const Bytes& bytes) : bytes_(bytes) {}

    /// The key written as `text`: exactly 64 hexadecimal characters (either letter case).
    static Result<WakeupKey> parse(std::string_view text);

    /// A new key from the system's secure random source.
    static Result<WakeupKey> generate();

    const Bytes& bytes() const noexcept { return bytes_; }

    /// The key as 64 lowercase hex characters.
    std::string hex() const;

private:
    Bytes bytes_;
};

/// A key and where it was found, for messages ("ORVAK_WAKEUP_KEY", "/etc/orvak/wakeup-key").
struct LocatedWakeupKey {
    WakeupKey key;
    std::string source;
};

/// The key of this process, looked up in this order: `explicitFile` when not empty (a service's
/// --wakeup-key-file), ORVAK_WAKEUP_KEY, the file named by ORVAK_WAKEUP_KEY_FILE,
/// $CREDENTIALS_DIRECTORY/wakeup-key, then ~/.config/orvak/wakeup-key. Of a file, the first line
/// is the key; a key file is refused unless this user owns it and nobody else may read or write it
/// (sys::readPrivateFile). Nothing when none of them is configured (a credentials directory or home
/// file that does not exist counts as none); an error naming the source when the one found is
/// unreadable or not a key — never a silent fallback to the next.
Result<std::optional<LocatedWakeupKey>> findWakeupKey(const std::string& explicitFile = {});

/// Where one kind of key is looked up: an environment variable holding the key itself, one naming
/// a file, a systemd credential name and a file in the home directory ("" for none).
struct KeyLookup {
    const char* valueVariable;
    const char* fileVariable;
    const char* credential;
    std::string homeFile;
};

/// The key found by `lookup`, in its order; nothing when none of them is configured (a
/// credentials directory or home file that does not exist counts as none); an error naming the
/// source when the one found is unreadable or not a key.
Result<std::optional<LocatedWakeupKey>> findKey(const KeyLookup& lookup);

/// The key in the file at `path` (its first line), with the path as its source.
Result<LocatedWakeupKey> readWakeupKeyFile(const std::string& path);

/// Where `orvak wakeup-key create` writes by default: ORVAK_WAKEUP_KEY_FILE when set, else
/// ~/.config/orvak/wakeup-key; "" when neither can be named (no HOME).
std::string defaultWakeupKeyFile();

/// Writes a new key to `path` (mode 0600; a missing directory is created with mode 0700) and
/// returns it. Refuses to replace anything already at `path`, a symbolic link included.
Result<WakeupKey> createWakeupKeyFile(const std::string& path);

/// Writes `key` to `path` as createWakeupKeyFile writes a new one.
Result<void> writeWakeupKeyFile(const std::string& path, const WakeupKey& key);

/// The settings a missing key can be given with, for the refusal of a service that needs one.
std::string wakeupKeySettingsHint();

}  // namespace orvak::trust
