/*
 * Keeps a bounded, mutex-guarded list of recent events and shortens texts to one line.
 */
#include "dispatcher/activity.h"

#include <utility>

#include "base/text.h"

namespace orvak::dispatcher {

void ActivityLog::record(ActivityEntry entry) {
    {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(entry));
        while (entries_.size() > kActivityKept) entries_.pop_front();
    }
    // Called after the lock is released, so the callback may itself call newestFirst() without
    // deadlock.
    if (changed_) changed_();
}

std::vector<ActivityEntry> ActivityLog::newestFirst() const {
    std::lock_guard lock(mu_);
    return {entries_.rbegin(), entries_.rend()};
}

std::string firstLine(std::string_view text, std::size_t most) {
    const std::string trimmed = trimSpace(text);
    std::string line = trimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n')));
    if (line.size() <= most) return line;
    // With `most` 2, "aé" (3 bytes) would be cut inside "é", so the cut moves back to 1 and gives
    // "a…".
    std::size_t cut = most;
    // Back up over continuation bytes so that no character is split.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    return line + "…";
}

}  // namespace orvak::dispatcher
