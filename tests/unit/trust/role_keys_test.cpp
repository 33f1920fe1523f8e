// Keys by role: the derivation other tools can repeat, what a slot's key opens, and where a slot
// process finds its key.

#include "trust/role_keys.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace orvak::trust {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Checks how one deployment key yields a separate key for a slot and for the dispatcher, which
// keys a KeyRing hands out, and where findSlotKeys looks first. A ring made from the deployment
// key derives role keys on request, while one made from a slot's key answers for that slot and
// returns errors for the rest. The lookup test adds sources to one shared environment from weakest
// to strongest, so its steps depend on their order.
const std::string kDeploymentHex =
    "5f0e2b7c91a44d3e8b6f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5";
// Not derived from kDeploymentHex, so when a lookup returns it, it must have come from a slot key
// setting.
const std::string kOtherHex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

WakeupKey deployment() { return WakeupKey::parse(kDeploymentHex).value(); }

// The documented derivation, as `printf 'orvak/v1/slot-key/orvak-slot-1' | openssl dgst -sha256
// -mac HMAC -macopt hexkey:<deployment key>` computes it.
TEST(RoleKeys, AreTheDocumentedHmacsOfTheDeploymentKey) {
    // The slot's name is part of the signed label, which gives each name its own key. A change to
    // the label or its version breaks these literals, as it would break keys computed with other
    // tools.
    EXPECT_EQ(deriveSlotKey(deployment(), "orvak-slot-1").hex(),
              "376042b8f58fa7d24e7bf7c103eee8fa555e8f805584d064640d7c3c2bf9db55");
    EXPECT_EQ(deriveDispatcherKey(deployment()).hex(),
              "6a02efad5c4418f7f3b35526cd1fecb865ea8e695f846eb4f3322a0837b323d6");
    EXPECT_NE(deriveSlotKey(deployment(), "orvak-slot-2").hex(),
              deriveSlotKey(deployment(), "orvak-slot-1").hex());
}

TEST(RoleKeys, ASlotsKeyOpensThatSlotOnlyAndTheDeploymentKeyEveryRole) {
    // The second argument is the source, kept for messages and not used to find anything.
    const KeyRing all = KeyRing::ofDeployment(deployment(), "test");
    EXPECT_TRUE(all.holdsDeploymentKey());
    EXPECT_EQ(all.slotKey("orvak-slot-3").value().hex(),
              deriveSlotKey(deployment(), "orvak-slot-3").hex());
    EXPECT_EQ(all.dispatcherKey().value().hex(), deriveDispatcherKey(deployment()).hex());

    // The same key the deployment ring would derive, now held alone. HMAC cannot be run backwards,
    // so this ring has no way to reach the deployment key or another role's key.
    const WakeupKey own = deriveSlotKey(deployment(), "orvak-slot-1");
    const KeyRing slot = KeyRing::ofSlot("orvak-slot-1", own, "ORVAK_SLOT_KEY");
    EXPECT_FALSE(slot.holdsDeploymentKey());
    EXPECT_EQ(slot.slotKey("orvak-slot-1").value().hex(), own.hex());
    struct Case {
        std::string name;
        Result<WakeupKey> key;
        std::string message;
    };
    // A wrong request must fail here with a message, since a key of the wrong role would show up
    // only later, as a bad signature. The dispatcher case names the deployment key because the
    // dispatcher's key is derived from it.
    const Case cases[] = {
        {"another slot", slot.slotKey("orvak-slot-2"),
         "the key from ORVAK_SLOT_KEY is the slot key of orvak-slot-1, not of orvak-slot-2"},
        {"the dispatcher", slot.dispatcherKey(),
         "the key from ORVAK_SLOT_KEY is the slot key of orvak-slot-1, not the deployment key"},
        {"the deployment", slot.deploymentKey(),
         "the key from ORVAK_SLOT_KEY is the slot key of orvak-slot-1, not the deployment key"},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.key) << c.name;
        EXPECT_EQ(c.key.error().message(), c.message) << c.name;
    }
}

// Keeps key settings of the machine that runs the tests out of the lookup: the variables are unset
// and HOME points to a temporary directory. That directory is declared before env, so it is
// destroyed after it.
struct SlotLookup {
    TempDir home;
    ScopedEnv env;
    SlotLookup() {
        env.unset(kWakeupKeyEnv).unset(kWakeupKeyFileEnv).unset("CREDENTIALS_DIRECTORY");
        env.unset(kSlotKeyEnv).unset(kSlotKeyFileEnv);
        env.set("HOME", home.path());
    }
    // Returns the full path, which is what source() reports for a key read from a file. The mode
    // is narrowed to the owner because key files open to others are refused, as the wakeup key
    // tests show.
    std::string privateFile(const std::string& name, const std::string& content) {
        const std::string path = home.writeFile(name, content);
        ::chmod(path.c_str(), 0600);
        return path;
    }
};

// Every source stays in place when a stronger one is added, so each step shows that the new one
// wins: deployment key, home file, file named by kSlotKeyFileEnv, then kSlotKeyEnv.
TEST(RoleKeys, ASlotProcessTakesItsOwnKeyBeforeTheDeploymentKey) {
    SlotLookup setup;
    // Finding nothing is a success holding an empty optional, distinct from the error a malformed
    // key gives.
    EXPECT_FALSE(findSlotKeys("orvak-slot-1").value().has_value()) << "nothing configured";

    setup.env.set(kWakeupKeyEnv, kDeploymentHex);
    auto found = findSlotKeys("orvak-slot-1").value();
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->holdsDeploymentKey()) << "a single host: the deployment key everywhere";

    // The file is named after the slot, so several slots can share one home; orvak-slot-2 below
    // finds no file of its own and falls back to the deployment key.
    const std::string homeFile =
        setup.privateFile(".config/orvak/slot-keys/orvak-slot-1", kOtherHex + "\n");
    found = findSlotKeys("orvak-slot-1").value();
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->holdsDeploymentKey());
    EXPECT_EQ(found->source(), homeFile);
    EXPECT_EQ(found->slotKey("orvak-slot-1").value().hex(), kOtherHex);
    EXPECT_TRUE(findSlotKeys("orvak-slot-2").value()->holdsDeploymentKey())
        << "another slot's home file is not this slot's";

    const std::string named = setup.privateFile("slot-key", kDeploymentHex + "\n");
    setup.env.set(kSlotKeyFileEnv, named);
    EXPECT_EQ(findSlotKeys("orvak-slot-1").value()->source(), named);
    setup.env.set(kSlotKeyEnv, kOtherHex);
    EXPECT_EQ(findSlotKeys("orvak-slot-1").value()->source(), kSlotKeyEnv);

    // The named file and the home file still hold valid keys, yet the lookup stops at the
    // malformed one and does not fall back.
    setup.env.set(kSlotKeyEnv, "not a key");
    const auto malformed = findSlotKeys("orvak-slot-1");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().message(),
              "ORVAK_SLOT_KEY: wakeup key must be 64 hexadecimal characters, got 9 characters");
    EXPECT_FALSE(findSlotKeys("")) << "no slot, no slot key";
}

}  // namespace
}  // namespace orvak::trust
