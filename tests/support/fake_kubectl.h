#pragma once
// A stand-in `kubectl` for tests: a shell script written into a private directory, to be put
// first on the PATH of the program under test. It records each call's arguments and standard
// input, plays the MAS command-line tool (`exec ... -- mas-cli manage <subcommand>`) with a small
// user registry, and runs `exec ... -- bash -c <script>` locally with the Keycloak admin tool
// replaced by a recorder, so that the script's shell quoting is exercised for real.

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orvak::testing {

/// One recorded call of the fake.
struct KubectlCall {
    std::vector<std::string> args;  ///< the arguments, without the program name
    std::string stdinText;          ///< everything it read on standard input
};

/// The fake. Not thread-safe itself; the script it writes may run concurrently.
class FakeKubectl {
public:
    /// The administrator password the Keycloak workload's environment holds.
    static constexpr const char* kAdminPassword = "adm1n pa$$ 'w'";

    /// Writes the script. Throws std::runtime_error when that fails.
    FakeKubectl();

    /// The directory holding the `kubectl` script.
    std::string binDir() const;
    /// A PATH value with binDir() first, then the current PATH.
    std::string searchPath() const;

    /// Makes MAS know `user` already (register-user then says "User already exists").
    void addMasUser(const std::string& user) const;
    /// Replaces the behaviour of one `mas-cli manage` subcommand by a shell snippet, which sees the
    /// subcommand's last argument as $user and should end with `exit N`.
    void onMas(const std::string& subcommand, const std::string& snippet) const;
    /// Makes the Keycloak admin tool's `config credentials` (the login) fail.
    void failKeycloakLogin() const;

    /// Every call so far, in the order they started.
    std::vector<KubectlCall> calls() const;
    /// The arguments of each run of the Keycloak admin tool inside the script, in order.
    std::vector<std::vector<std::string>> kcadmCalls() const;
    /// A file a test may name in a value to see whether anything ran it (`touch` it via
    /// injection); the fake never creates it.
    std::string canaryPath() const;

private:
    TempDir dir_;
};

}  // namespace orvak::testing
