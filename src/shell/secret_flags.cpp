/*
 * Finds a secret among a command's sources and takes the first that yields one: the command line,
 * then a file, then the environment. File content comes from the reader, which also looks at the
 * permissions, and is trimmed only by the resolver. Warnings go to the caller's sink, and the
 * lookup goes on after them.
 */
#include "shell/secret_flags.h"

#include <fmt/format.h>

#include "base/text.h"
#include "shell/env.h"
#include "sys/files.h"
#include "sys/private_file.h"

namespace orvak::shell {

std::string commandLineWarning(const SecretFlag& secret) {
    std::string text = fmt::format(
        "warning: --{0} on the command line can be read by other users in the process list; use "
        "--{0}-file",
        secret.flag);
    if (!secret.env.empty()) text += " or " + secret.env;
    return text;
}

Result<std::string> readSecretFile(const std::string& fileFlag, const std::string& path,
                                   const WarningSink& warn) {
    auto content = sys::readRegularFile(path, kSecretFileLimit);
    if (!content) return fail(content.error().wrap("--{1}: {0}", fileFlag));
    // Only a warning: setups that kept such files before go on working.
    if (auto mode = sys::fileMode(path);
        mode && (*mode & 077) != 0 && !sys::inCredentialsDirectory(path)) {
        // The mask 077 keeps the group and other bits: 0640 & 077 is 040 and warns, while 0600
        // gives 0 and stays silent. A mode that cannot be read gives no warning either.
        warn(fmt::format("warning: --{} {} can be read by other users (mode {:04o})", fileFlag,
                         path, static_cast<unsigned>(*mode)));
    }
    return content;
}

Result<std::string> resolveSecretFlag(const SecretFlag& secret, const std::string& value,
                                      const std::string& file, const WarningSink& warn) {
    if (!value.empty()) {
        warn(commandLineWarning(secret));
        return value;
    }
    if (!file.empty()) {
        const std::string fileFlag = secret.flag + "-file";
        auto content = readSecretFile(fileFlag, file, warn);
        if (!content) return fail(content.error());
        std::string trimmed = trimSpace(*content);
        // A blank file is an error and does not fall through to the environment, because the user
        // named this file.
        if (trimmed.empty()) return fail("--{} {} is empty", fileFlag, file);
        return trimmed;
    }
    if (!secret.env.empty()) {
        // Returned without the trimming that file content gets.
        if (auto fromEnv = envValue(secret.env.c_str())) return *fromEnv;
    }
    return std::string();
}

}  // namespace orvak::shell
