#pragma once
// The `orvak-relay` command: flags with environment fallbacks, and the service's run until a
// termination signal.

#include <memory>
#include <string>

#include "cli/command.h"

namespace orvak::relay {

/// Environment variables read when the matching flag is not given.
inline constexpr const char* kListenEnv = "ORVAK_RELAY_LISTEN";
inline constexpr const char* kSecretFileEnv = "ORVAK_RELAY_SECRET_FILE";
inline constexpr const char* kSecretEnv = "ORVAK_RELAY_SECRET";
inline constexpr const char* kStateFileEnv = "ORVAK_RELAY_STATE_FILE";
inline constexpr const char* kRegisterTokenFileEnv = "ORVAK_RELAY_REGISTER_TOKEN_FILE";
inline constexpr const char* kRegisterTokenEnv = "ORVAK_RELAY_TOKEN";
/// Address ranges deliveries may go to although they are refused by default, separated by commas
/// or blanks (the default of --allow-target).
inline constexpr const char* kAllowTargetEnv = "ORVAK_RELAY_ALLOW_TARGET";

/// The default listen address.
inline constexpr const char* kDefaultListen = "127.0.0.1:8086";

/// The state file used when neither --state-file nor ORVAK_RELAY_STATE_FILE is given:
/// $XDG_STATE_HOME/orvak/relay-state.json, else $HOME/.local/state/orvak/relay-state.json, else
/// /tmp/orvak-relay-state.json.
std::string defaultStateFile();

/// The root command `orvak-relay`; its defaults are read from the environment when it is built.
std::unique_ptr<cli::Command> newRelayCommand();

}  // namespace orvak::relay
