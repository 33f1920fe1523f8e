#pragma once
// Checks of the names orvak hands to other programs (kubectl, the chat server's admin tool, the
// identity server's admin script) and puts into accounts: each refuses, naming the flag and the
// rule, a value that the other program could read as an option or that its own rules reject.

#include <string_view>

#include "base/result.h"

namespace orvak::shell {

/// A slot name: letters, digits, '-', '_' and '.', 1 to 63 of them, not starting with '-' or '.'.
Result<void> checkSlotName(std::string_view flag, std::string_view value);

/// A login part of a chat account (operator prefix, Matrix user name, which must be lower case):
/// lower-case letters, digits, '-', '_' and '.', 1 to 40 of them, starting with a letter or digit.
Result<void> checkLoginPart(std::string_view flag, std::string_view value);

/// A login part of a forge account (operator prefix, Forgejo user name), which may hold upper
/// case: letters, digits, '-', '_' and '.', 1 to 40 of them, starting with a letter or digit.
Result<void> checkForgeLoginPart(std::string_view flag, std::string_view value);

/// An e-mail address: one '@' with something on each side, no white space or control character,
/// not starting with '-'.
Result<void> checkEmailAddress(std::string_view flag, std::string_view value);

/// A mail domain: letters, digits, '-' and '.', no label starting or ending with '-'.
Result<void> checkMailDomain(std::string_view flag, std::string_view value);

/// A Kubernetes namespace or container name (an RFC 1123 label): lower-case letters, digits and
/// '-', 1 to 63, starting and ending with a letter or digit.
Result<void> checkKubernetesLabel(std::string_view flag, std::string_view value);

/// A Kubernetes object name such as a deployment's (an RFC 1123 subdomain): labels as above
/// joined by '.', at most 253 characters.
Result<void> checkKubernetesName(std::string_view flag, std::string_view value);

/// A workload to exec into: "<kind>/<name>" (kind lower-case letters, name as
/// checkKubernetesName) or a pod's name alone.
Result<void> checkWorkload(std::string_view flag, std::string_view value);

/// A Keycloak realm: letters, digits, '-', '_' and '.', 1 to 255, not starting with '-'.
Result<void> checkRealm(std::string_view flag, std::string_view value);

}  // namespace orvak::shell
