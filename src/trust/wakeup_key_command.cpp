/*
 * Turns the `wakeup-key` subcommands into calls on the key functions: one path makes a new
 * deployment key file, the other derives a slot's key from the deployment key already configured.
 * wakeupKeyCommands ties each handler to its name, flags and help text. The handlers return a
 * failed Result for bad input or a failed step and write to the command's output just on success,
 * so a caller never sees a success message for a file that was not written.
 */
#include "trust/wakeup_key_command.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "trust/role_keys.h"
#include "trust/wakeup_key.h"

namespace orvak::trust {
namespace {

// The places listed here are those findWakeupKey tries, in the same order; a change to that lookup
// has to be made in this text too.
constexpr const char* kCreateLong =
    "Writes a new deployment key: 32 random bytes as 64 hex characters, in a file of mode\n"
    "0600 (its directory is created with mode 0700). An existing file is never replaced.\n"
    "\n"
    "The relay and the dispatcher keep the deployment key; every other key is derived from\n"
    "it (see `orvak wakeup-key slot`), and the requests that make a service act are signed\n"
    "with the key of their role. Each finds it in ORVAK_WAKEUP_KEY (the 64 characters), the\n"
    "file named by ORVAK_WAKEUP_KEY_FILE, $CREDENTIALS_DIRECTORY/wakeup-key (systemd\n"
    "credentials) or ~/.config/orvak/wakeup-key. A host that runs slots gets their slot\n"
    "keys, never this one.\n"
    "\n"
    "Examples:\n"
    "  orvak wakeup-key create\n"
    "  orvak wakeup-key create --file /etc/orvak/wakeup-key";

// Prints the path but not the key, so the secret stays out of terminals and logs.
Result<void> runCreate(cli::Command& command) {
    std::string path = command.flagString("file");
    // The default is empty when neither ORVAK_WAKEUP_KEY_FILE nor HOME can name a file, which is
    // why emptiness is tested a second time.
    if (path.empty()) path = defaultWakeupKeyFile();
    if (path.empty()) return fail("--file not set and HOME is not set");
    auto created = createWakeupKeyFile(path);
    if (!created) return fail(created.error().wrap("creating wakeup key: {}"));
    command.out() << "wakeup key written to " << path << "\n";
    return ok();
}

constexpr const char* kSlotLong =
    "Prints the key of one slot, derived from the deployment key, or writes it to a file of\n"
    "mode 0600 (never replacing one). A slot's listener and its one-shot commands sign and\n"
    "verify with it; it opens that slot and nothing else, so a slot host is given its own\n"
    "slot keys and never the deployment key. The listener and the slot commands find it in\n"
    "ORVAK_SLOT_KEY, the file named by ORVAK_SLOT_KEY_FILE, $CREDENTIALS_DIRECTORY/slot-key\n"
    "or ~/.config/orvak/slot-keys/<slot>.\n"
    "\n"
    "The key is HMAC-SHA256 of the text \"orvak/v1/slot-key/<slot>\" keyed with the\n"
    "deployment key's 32 bytes, written as 64 lowercase hex characters.\n"
    "\n"
    "Examples:\n"
    "  orvak wakeup-key slot orvak-slot-1 --file /etc/orvak/slot-key-1\n"
    "  ssh slot-host 'cat > ~/.config/orvak/slot-keys/orvak-slot-2' < <(orvak wakeup-key slot "
    "orvak-slot-2)";

// Checks the name before it looks for any key, so a bad name gets the same refusal on a host
// without one.
Result<void> runSlot(cli::Command& command, const std::string& slot) {
    if (slot.empty()) return fail("slot name must not be empty");
    // The name is also a file name under ~/.config/orvak/slot-keys, so `../x` must not pass.
    // Blanks, line ends included, are refused as well: `slot 1` fails, `orvak-slot-1` passes.
    if (slot.find_first_of("/\\") != std::string::npos ||
        slot.find_first_of(" \t\r\n") != std::string::npos) {
        return fail("slot name must not contain slashes or blanks, got {}", slot);
    }
    // Two different failures follow: an error means the lookup itself failed, while an empty
    // optional means that no key is configured, and that case gets the hint on how to give one.
    auto found = findDeploymentKeys();
    if (!found) return fail(found.error());
    if (!*found) return fail("no deployment key configured: {}", wakeupKeySettingsHint());
    auto key = (*found)->slotKey(slot);
    if (!key) return fail(key.error());
    const std::string path = command.flagString("file");
    if (path.empty()) {
        // The key and a newline are all that is printed, so the output can be redirected straight
        // into a key file, whose first line is the key.
        command.out() << key->hex() << "\n";
        return ok();
    }
    if (auto written = writeWakeupKeyFile(path, *key); !written) {
        return fail("writing the key of {}: {}", slot, written.error().message());
    }
    command.out() << "slot key of " << slot << " written to " << path << "\n";
    return ok();
}

}  // namespace

// The first entry is the group; the other two name it as their parent.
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
        cli::command("wakeup-key", "slot <slot>",
                     "Print or write the key of one slot, derived from the deployment key")
            .describedAs(kSlotLong)
            .accepting(cli::exactArgs(1))
            .withFlags({cli::stringFlag("file", "",
                                        "write the key to this file (mode 0600, never replacing "
                                        "one) instead of printing it")})
            .running([](cli::Command& self, const std::vector<std::string>& args) {
                // Relies on exactArgs(1) above for the one argument.
                return runSlot(self, args.at(0));
            }),
    };
}

}  // namespace orvak::trust
