// Bodies of POST and DELETE /register at the relay: a body either is refused or gives a
// registration whose stored record reads back as the same, valid registration.

#include "base/json.h"
#include "fuzz_input.h"
#include "relay/registration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const auto parsed = relay::parseRegistration(fuzz::asText(data, size));
    if (!parsed) return 0;
    const relay::AgentRegistration& registration = parsed->registration;
    const nlohmann::ordered_json record = relay::registrationJson(registration);
    const auto stored = json::parse(json::write(record));
    fuzz::require(stored.has_value(), "a registration record is JSON");
    const auto restored = relay::registrationFromJson(*stored);
    fuzz::require(restored.has_value() && *restored == registration,
                  "a registration record reads back unchanged");
    const auto reparsed = relay::parseRegistration(json::write(record));
    fuzz::require(reparsed.has_value() && reparsed->registration == registration,
                  "a stored registration is still valid");
    (void)relay::describe(registration);
    (void)relay::urlHost(registration.URL);
    return 0;
}
