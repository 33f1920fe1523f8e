// Names handed to other programs: whatever a check accepts can never be read as an option (no
// leading '-') and holds no white space or control character, and every check answers without
// fault on any input.

#include <string>

#include "fuzz_input.h"
#include "shell/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view value = fuzz::asText(data, size);
    for (const auto check :
         {&shell::checkSlotName, &shell::checkLoginPart, &shell::checkEmailAddress,
          &shell::checkMailDomain, &shell::checkKubernetesLabel, &shell::checkKubernetesName,
          &shell::checkWorkload, &shell::checkRealm}) {
        const auto checked = check("flag", value);
        if (!checked) {
            fuzz::require(checked.error().message().rfind("invalid --flag ", 0) == 0,
                          "a refusal names the flag");
            continue;
        }
        fuzz::require(!value.empty() && value.front() != '-', "an accepted name is no option");
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            fuzz::require(byte > 0x20 && byte != 0x7f, "an accepted name has no blank or control");
        }
    }
    return 0;
}
