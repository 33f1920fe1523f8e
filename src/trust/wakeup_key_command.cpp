#include "trust/wakeup_key_command.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "trust/wakeup_key.h"

namespace orvak::trust {
namespace {

constexpr const char* kCreateLong =
    "Writes a new wakeup key: 32 random bytes as 64 hex characters, in a file of mode 0600\n"
    "(its directory is created with mode 0700). An existing file is never replaced.\n"
    "\n"
    "The relay, the dispatcher, every slot's wakeup listener and the slot commands sign the\n"
    "requests that make a service act with this key, and refuse unsigned ones. Each finds it\n"
    "in ORVAK_WAKEUP_KEY (the 64 characters), the file named by ORVAK_WAKEUP_KEY_FILE,\n"
    "$CREDENTIALS_DIRECTORY/wakeup-key (systemd credentials) or ~/.config/orvak/wakeup-key.\n"
    "Copy the file to every host that runs a slot.\n"
    "\n"
    "Examples:\n"
    "  orvak wakeup-key create\n"
    "  orvak wakeup-key create --file /etc/orvak/wakeup-key";

Result<void> runCreate(cli::Command& command) {
    std::string path = command.flagString("file");
    if (path.empty()) path = defaultWakeupKeyFile();
    if (path.empty()) return fail("--file not set and HOME is not set");
    auto created = createWakeupKeyFile(path);
    if (!created) return fail(created.error().wrap("creating wakeup key: {}"));
    command.out() << "wakeup key written to " << path << "\n";
    return ok();
}

}  // namespace

std::vector<cli::CommandSpec> wakeupKeyCommands() {
    return {
        cli::group("", "wakeup-key",
                   "Manage the key that signs requests between the relay, dispatcher and slots"),
        cli::command("wakeup-key", "create", "Write a new wakeup key file (never replacing one)")
            .describedAs(kCreateLong)
            .withFlags({cli::stringFlag("file", "",
                                        "where to write the key (default: ORVAK_WAKEUP_KEY_FILE, "
                                        "else ~/.config/orvak/wakeup-key)")})
            .running(&runCreate),
    };
}

}  // namespace orvak::trust
