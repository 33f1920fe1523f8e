/*
 * Finds, reads, creates and writes keys stored as one line of hex. A lookup takes the first source
 * that is set, in the order value variable, file variable, systemd credential, home file, and a
 * source that is set but broken ends it with an error instead of passing to the next. Key text
 * from files and variables goes through WakeupKey::parse, so the same length and digit rules hold
 * for both. Writing creates a new file or fails, and a failure after creation removes the file
 * again.
 */
#include "trust/wakeup_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/hex.h"
#include "sys/files.h"
#include "sys/os_error.h"
#include "sys/private_file.h"
#include "sys/secure_random.h"
#include "sys/unique_fd.h"

namespace orvak::trust {
namespace {

// A key file is one short line; anything much longer is not a key file.
constexpr std::size_t kMaxKeyFileBytes = 4096;

// A variable set to the empty string counts as unset, so the lookup moves on to its next source.
std::optional<std::string> setting(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The first line of a key file, without surrounding blanks.
std::string firstLine(std::string_view content) {
    // Without a newline find gives npos, and substr then keeps the whole text. For example, "
    // ab\r\n" becomes " ab\r" here and "ab" after the two loops.
    content = content.substr(0, content.find('\n'));
    while (!content.empty() &&
           (content.back() == '\r' || content.back() == ' ' || content.back() == '\t')) {
        content.remove_suffix(1);
    }
    while (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
        content.remove_prefix(1);
    }
    return std::string(content);
}

// The key in the file at `path`, which only this process's user may own, read or write.
Result<LocatedWakeupKey> keyFromFile(const std::string& path) {
    auto content = sys::readPrivateFile(path, kMaxKeyFileBytes);
    if (!content) return fail(content.error().wrap("wakeup key file: {}"));
    auto key = WakeupKey::parse(firstLine(*content));
    if (!key) return fail("wakeup key file {}: {}", path, key.error().message());
    return LocatedWakeupKey{*key, path};
}

// Whether a file is at `path`; a missing one (or a missing directory on the way) is not an error.
Result<bool> present(const std::string& path) {
    struct stat info {};
    // lstat doesn't follow links, so a dangling symbolic link counts as present and goes to the
    // reader instead of being skipped as missing.
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    // Other errors, such as a directory that may not be searched, are reported: treating them as
    // absence could silently select a different key.
    return fail(sys::pathError("stat", path, errno));
}

std::string homeKeyFile() {
    const auto home = setting("HOME");
    return home ? *home + "/.config/orvak/wakeup-key" : std::string();
}

// "key" gives ".", "/key" gives "/" and "/a/key" gives "/a".
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<WakeupKey> WakeupKey::parse(std::string_view text) {
    // The errors mention the length but not the text, which may be most of a real key.
    if (text.size() != 2 * kBytes) {
        return fail("wakeup key must be {} hexadecimal characters, got {} characters", 2 * kBytes,
                    text.size());
    }
    Bytes bytes{};
    if (!fromHex(text, bytes, HexCase::Either)) {
        return fail("wakeup key must be {} hexadecimal characters", 2 * kBytes);
    }
    return WakeupKey(bytes);
}

Result<WakeupKey> WakeupKey::generate() {
    Bytes bytes{};
    if (auto filled = sys::secureRandomBytes(bytes); !filled) return fail(filled.error());
    return WakeupKey(bytes);
}

std::string WakeupKey::hex() const { return toHex(bytes_); }

Result<LocatedWakeupKey> readWakeupKeyFile(const std::string& path) { return keyFromFile(path); }

Result<std::optional<LocatedWakeupKey>> findKey(const KeyLookup& lookup) {
    if (const auto value = setting(lookup.valueVariable)) {
        auto key = WakeupKey::parse(*value);
        if (!key) return fail("{}: {}", lookup.valueVariable, key.error().message());
        return LocatedWakeupKey{*key, lookup.valueVariable};
    }
    // A file named by a variable is read without asking present() first, so a wrong path isn't
    // passed over in favour of a later source.
    if (const auto file = setting(lookup.fileVariable)) return keyFromFile(*file);
    const auto credentials = setting("CREDENTIALS_DIRECTORY");
    const std::string credential =
        credentials ? *credentials + "/" + lookup.credential : std::string();
    // An empty candidate means its environment variable is unset; the credential is tried before
    // the home file.
    for (const std::string* candidate : {&credential, &lookup.homeFile}) {
        if (candidate->empty()) continue;
        auto found = present(*candidate);
        if (!found) return fail(found.error().wrap("wakeup key file: {}"));
        if (*found) return keyFromFile(*candidate);
    }
    return std::optional<LocatedWakeupKey>{};
}

Result<std::optional<LocatedWakeupKey>> findWakeupKey(const std::string& explicitFile) {
    if (!explicitFile.empty()) return keyFromFile(explicitFile);
    return findKey(
        KeyLookup{kWakeupKeyEnv, kWakeupKeyFileEnv, kWakeupKeyCredential, homeKeyFile()});
}

std::string defaultWakeupKeyFile() {
    // Names a file only: a key given by value or as a credential plays no part, and the result is
    // empty when neither the file variable nor HOME is set.
    if (const auto file = setting(kWakeupKeyFileEnv)) return *file;
    return homeKeyFile();
}

Result<WakeupKey> createWakeupKeyFile(const std::string& path) {
    // The key is generated before the file system is touched, so a failure to get random bytes
    // leaves no file behind.
    auto key = WakeupKey::generate();
    if (!key) return key;
    if (auto written = writeWakeupKeyFile(path, *key); !written) return fail(written.error());
    return key;
}

Result<void> writeWakeupKeyFile(const std::string& path, const WakeupKey& key) {
    if (auto made = sys::makeDirectories(parentOf(path), 0700); !made) return fail(made.error());
    // O_EXCL refuses an existing file and a symbolic link alike; the mode is set exactly below.
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
    if (!fd) {
        // Saved at once, because later calls may change errno before the message is built.
        const int error = errno;
        if (error == EEXIST) {
            return fail(
                "{} already exists; remove it first to write a new key (every service and "
                "slot must then be given the new one)",
                path);
        }
        return fail(sys::pathError("open", path, error));
    }
    const std::string line = key.hex() + "\n";
    // The steps run in a lambda so that a failure in any of them reaches the single cleanup below.
    const auto wrote = [&]() -> Result<void> {
        // The umask can take bits from the mode given to open: with 0277, 0600 would become 0400.
        if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
            return fail(sys::pathError("chmod", path, errno));
        }
        // A short write is a failure too, since a truncated key would not parse.
        if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return fail(sys::pathError("write", path, errno == 0 ? EIO : errno));
        }
        // Success is reported only after the file's contents are flushed, as services may be given
        // this key right away.
        if (::fsync(fd.get()) != 0) return fail(sys::pathError("sync", path, errno));
        return ok();
    }();
    // The file was created by this call, so removing it can't destroy an older key. Left in place,
    // it would make the next attempt fail with EEXIST.
    if (!wrote) {
        ::unlink(path.c_str());
        return fail(wrote.error());
    }
    return ok();
}

std::string wakeupKeySettingsHint() {
    return fmt::format(
        "set {} (64 hex characters) or {} (a file holding it), or put it in "
        "~/.config/orvak/wakeup-key; make one with `orvak wakeup-key create`",
        kWakeupKeyEnv, kWakeupKeyFileEnv);
}

}  // namespace orvak::trust
