#pragma once
// The `dispatcher` command family (`dispatcher run`, `dispatcher broadcast`, `dispatcher free`,
// `dispatcher status`) and the parsing of the slot list `dispatcher run` takes on its command line.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cli/command_spec.h"
#include "dispatcher/slot.h"

namespace orvak::dispatcher {

/// The `dispatcher` group with `run`, `broadcast`, `free` and `status`.
std::vector<cli::CommandSpec> commands();

/// The slots of the `--slot` values, in order: each "name=URL" is split at its first "=" (the URL
/// may hold more). A value without "=" or with an empty side fails with
/// "invalid --slot {}: expected name=URL" (the value quoted). Tokens are left empty.
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

/// Sets the Token of the slots named by the `--slot-token` values ("name=token", split at the
/// first "="; a later value for a name wins; for a name given twice in `slots`, the later slot).
/// No error shows a token: a malformed value fails with "invalid --slot-token: expected name=token
/// (the value is not shown)", an empty token with "invalid --slot-token for {name}: the token is
/// empty", and a name no slot has with "--slot-token for {name}: no --slot named {name}" (names
/// quoted).
Result<void> applySlotTokens(std::vector<SlotConfig>& slots,
                             const std::vector<std::string>& values);

/// Sets the Token of the slots named in the token file `text` read from `path`: one
/// "orvak-slot-N=TOKEN" a line, blank lines and lines starting with "#" skipped, blanks around
/// each line ignored. Errors name the file and line, never the token: "--slot-token-file {path}:
/// line {n}: expected name=token", "... line {n}: the token for {name} is empty", "... line {n}:
/// no --slot named {name}".
Result<void> applySlotTokenFile(std::vector<SlotConfig>& slots, const std::string& path,
                                std::string_view text);

}  // namespace orvak::dispatcher
