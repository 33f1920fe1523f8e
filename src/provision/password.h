#pragma once
// Account passwords: fresh random text that lives only in memory for the run.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::provision {

/// The characters a generated password is drawn from.
inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

/// The length of a generated password.
inline constexpr std::size_t kPasswordLength = 32;

/// 32 characters, each drawn independently and uniformly from kPasswordAlphabet with the
/// system's CSPRNG. Never print, log or store the result.
Result<std::string> generatePassword();

}  // namespace orvak::provision
