// Slot identity from a working directory's path: a slot found is an element of the path named
// "orvak-slot-N" with N ≥ 1, and its port is N + 19998.

#include "fuzz_input.h"
#include "shell/slot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvak;
    const std::string_view path = fuzz::asText(data, size);
    const auto slot = shell::slotInfoFromPath(path);
    if (!slot) return 0;
    fuzz::require(slot->name.rfind("orvak-slot-", 0) == 0, "a slot name has the slot prefix");
    fuzz::require(path.find(slot->name) != std::string_view::npos, "a slot name is in the path");
    fuzz::require(slot->port > shell::kSlotPortBase, "a slot's port lies above the base");
    return 0;
}
