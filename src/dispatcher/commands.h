#pragma once
// The `dispatcher` command family (`dispatcher run`, `dispatcher broadcast`, `dispatcher free`,
// `dispatcher status`) and the parsing of the slot list `dispatcher run` takes on its command line.

#include <string>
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
/// Fails with "invalid --slot-token {}: expected name=token" for a malformed value and with
/// "--slot-token {}: no --slot named {}" for a name no slot has (values quoted).
Result<void> applySlotTokens(std::vector<SlotConfig>& slots,
                             const std::vector<std::string>& values);

}  // namespace orvak::dispatcher
