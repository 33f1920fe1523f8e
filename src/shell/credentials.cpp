/*
 * Keeps identities' tokens in one JSON file and updates them by reading, merging and replacing the
 * whole file. Loading goes from credentialsPath through loadFrom to decodeCredentials; saving does
 * the same under two locks, changes one record and writes the encoded map back. The in-process
 * mutex is taken first and the lock file second, and both are held until the write is done, so
 * concurrent saves do not lose each other's changes. No copy of the store is cached between calls.
 */
#include "shell/credentials.h"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "shell/env.h"
#include "shell/lexical_path.h"
#include "sys/atomic_file.h"
#include "sys/files.h"

namespace orvak::shell {
namespace {

constexpr const char* kRecordType = "shell.slotCredentials";
constexpr const char* kStoreType = "map[string]shell.slotCredentials";

// The credentials lock: serialises saves within the process.
std::mutex& credentialsMutex() {
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive at once.
    static std::mutex mutex;
    return mutex;
}

Error unmarshalError(const nlohmann::json& value, std::string_view goType) {
    return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                             json::kindName(value), goType));
}

Result<SlotCredentials> decodeRecord(const nlohmann::json& value) {
    SlotCredentials record;
    // A null record counts as one with four empty fields, just as decodeCredentials takes a null
    // document for an empty store.
    if (value.is_null()) {
        return record;
    }
    if (!value.is_object()) {
        return fail(unmarshalError(value, kRecordType));
    }
    // Pairs each JSON key with a pointer to its field, so one loop fills all four. The same keys
    // appear in encodeCredentials, and a new field has to be added in both.
    for (auto [key, field] : {std::pair{"forgejo_token", &record.forgejoToken},
                              std::pair{"forgejo_username", &record.forgejoUsername},
                              std::pair{"matrix_token", &record.matrixToken},
                              std::pair{"matrix_mxid", &record.matrixMxid}}) {
        if (auto read = json::readField(value, key, *field); !read) {
            return fail(read.error());
        }
    }
    return record;
}

Result<CredentialsMap> loadFrom(const std::string& path) {
    auto file = sys::openForReading(path);
    if (!file) {
        // Only a missing file means an empty store. Treating other failures that way would let a
        // save replace tokens that merely could not be read.
        if (file.error().kind() == ErrorKind::NotFound) return CredentialsMap{};
        return fail(file.error());
    }
    auto text = sys::readOpened(*file, path);
    if (!text) {
        // Opened but unreadable (a directory, an I/O error): the decoder's failure.
        return fail("parsing {}: {}", path, text.error().message());
    }
    auto credentials = decodeCredentials(*text);
    if (!credentials) {
        return fail("parsing {}: {}", path, credentials.error().message());
    }
    return credentials;
}

// The file a save replaces: where a symbolic link at `path` leads, also when that file does not
// exist yet (a store kept elsewhere and linked into place stays linked), else `path` itself.
std::string writeTarget(const std::string& path) {
    namespace fs = std::filesystem;
    constexpr int kMaxLinks = 40;  // a longer chain or a loop already failed the read before
    fs::path current(path);
    std::error_code error;
    // is_symlink examines the link itself and not its target, so a dangling link is still followed
    // to the name it points at.
    for (int hops = 0; hops < kMaxLinks && fs::is_symlink(current, error); ++hops) {
        const fs::path next = fs::read_symlink(current, error);
        if (error) {
            break;
        }
        // A relative target counts from the link's own directory: a link conf/c.json holding
        // "../store/c.json" gives conf/../store/c.json.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current.string();
}

}  // namespace

std::string credentialsPath() {
    if (auto path = envValue("ORVAK_CREDENTIALS_PATH")) {
        return *path;
    }
    const auto home = homeDirectory();
    // Without a home directory the prefix is empty and the path is relative to the working
    // directory.
    return cleanPath((home ? *home + "/" : std::string()) + ".config/orvak/credentials.json");
}

std::string encodeCredentials(const CredentialsMap& credentials) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [key, record] : credentials) {
        nlohmann::ordered_json fields = nlohmann::ordered_json::object();
        for (auto [name, value] : {std::pair{"forgejo_token", &record.forgejoToken},
                                   std::pair{"forgejo_username", &record.forgejoUsername},
                                   std::pair{"matrix_token", &record.matrixToken},
                                   std::pair{"matrix_mxid", &record.matrixMxid}}) {
            // Empty fields are left out, so a record with none set is written as an empty object
            // and its key survives a round trip.
            if (!value->empty()) {
                fields[name] = *value;
            }
        }
        document[key] = std::move(fields);
    }
    return json::writeIndented(document) + "\n";
}

Result<CredentialsMap> decodeCredentials(std::string_view text) {
    auto document = json::parseFirst(text);
    if (!document) {
        return fail(document.error());
    }
    CredentialsMap credentials;
    if (document->is_null()) {
        return credentials;
    }
    if (!document->is_object()) {
        return fail(unmarshalError(*document, kStoreType));
    }
    for (const auto& [key, value] : document->items()) {
        // One bad record fails the whole store. Skipping it would make the next save drop it from
        // the file.
        auto record = decodeRecord(value);
        if (!record) {
            return fail(record.error());
        }
        credentials[key] = std::move(*record);
    }
    return credentials;
}

// Takes neither lock: since saves replace the file atomically, a reader gets the old contents or
// the new, not a mixture.
Result<CredentialsMap> loadAllCredentials() { return loadFrom(credentialsPath()); }

Result<void> saveSlotCredentials(std::string_view key, std::string_view forgejoToken,
                                 std::string_view forgejoUsername, std::string_view matrixToken,
                                 std::string_view matrixMxid) {
    std::lock_guard<std::mutex> guard(credentialsMutex());
    const std::string path = credentialsPath();

    // A first read reports a broken file before anything is created next to it.
    if (auto current = loadFrom(path); !current) {
        return fail(current.error());
    }
    // The directory has to exist before the lock file can be created in it.
    if (auto made = sys::makeDirectories(dirName(path), 0700); !made) {
        return fail(made.error());
    }
    // The lock is on a file of its own because the store is replaced by each save. It is released
    // when this function returns, after the write in the return statement.
    auto lock = sys::FileLock::acquire(path + ".lock");
    if (!lock) {
        return fail(lock.error());
    }
    // Read again under the lock: another process may have saved in between.
    auto credentials = loadFrom(path);
    if (!credentials) {
        return fail(credentials.error());
    }
    // Creates an empty record when the key is new, so a save with only empty arguments still adds
    // the key.
    SlotCredentials& record = (*credentials)[std::string(key)];
    for (auto [given, stored] :
         {std::pair{forgejoToken, &record.forgejoToken},
          std::pair{forgejoUsername, &record.forgejoUsername},
          std::pair{matrixToken, &record.matrixToken}, std::pair{matrixMxid, &record.matrixMxid}}) {
        if (!given.empty()) {
            *stored = std::string(given);
        }
    }
    // Writing to the end of a link chain replaces the real file and leaves the link in place. The
    // whole map is written, so records under other keys are carried over from the second read.
    return sys::writeFileAtomic(writeTarget(path), encodeCredentials(*credentials), 0600);
}

}  // namespace orvak::shell
