/*
 * Holds notification bodies in a bounded queue and turns a drained batch into a JSON array.
 * append, drain and restore share entries_, bytes_ and dropping_ under mu_, and bytes_ must match
 * the sum of the entry sizes whenever the lock is released. A batch that was drained but not
 * delivered can go back through restore.
 */
#include "agent/wakeup_pending.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::agent {

PendingList::PendingList(std::size_t capacity, std::size_t maxBytes)
    : capacity_(std::max<std::size_t>(capacity, 1)), maxBytes_(maxBytes) {}

PendingList::Append PendingList::makeRoomLocked(std::size_t incoming) {
    Append result = Append::Stored;
    // With a limit of 100 bytes, entries of 40 and 50 and 30 incoming, 120 is too much, so the 40
    // goes and 80 fits. Stopping at an empty list is what lets a single oversized body in.
    while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + incoming > maxBytes_)) {
        // Must be judged before the pop changes the count. When both bounds are exceeded, the
        // count is the one reported.
        const bool forBytes = entries_.size() < capacity_;
        bytes_ -= entries_.front().size();
        entries_.pop_front();
        // Only the first drop of a call sets the result; later rounds would see dropping_ already
        // true and turn it into DroppedAgain.
        if (result == Append::Stored) {
            result = dropping_ ? Append::DroppedAgain
                               : (forBytes ? Append::DroppedOldestBytes : Append::DroppedOldest);
        }
        dropping_ = true;
    }
    return result;
}

PendingList::Append PendingList::append(std::string body) {
    std::lock_guard lock(mu_);
    const Append result = makeRoomLocked(body.size());
    bytes_ += body.size();
    entries_.push_back(std::move(body));
    return result;
}

std::vector<std::string> PendingList::drain() {
    std::deque<std::string> taken;
    {
        std::lock_guard lock(mu_);
        taken.swap(entries_);
        bytes_ = 0;
        dropping_ = false;
    }
    // The strings are moved into the vector after the lock is released, so appends don't wait for
    // a long list.
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void PendingList::restore(std::vector<std::string> entries) {
    std::lock_guard lock(mu_);
    std::deque<std::string> arrived;
    arrived.swap(entries_);
    bytes_ = 0;
    for (auto& entry : entries) {
        bytes_ += entry.size();
        entries_.push_back(std::move(entry));
    }
    // The restored entries are now at the front, so they are the first to go. With capacity 3, A
    // and B restored and C and D arrived, C fits and D pushes out A, leaving B, C, D.
    for (auto& entry : arrived) {
        makeRoomLocked(entry.size());
        bytes_ += entry.size();
        entries_.push_back(std::move(entry));
    }
}

std::size_t PendingList::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::size_t PendingList::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::string compactJson(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!inString) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                out.push_back(c);
            }
            inString = c == '"';
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                inString = false;
                out.push_back(c);
                ++i;
                continue;
            case '\\':  // an escape is copied as written; the validated text always has its second
                        // byte
                out.append(text.substr(i, 2));
                // Skipping both bytes keeps an escaped quote from being taken for the end of the
                // string.
                i += 2;
                continue;
            case '<':
                out += "\\u003c";
                ++i;
                continue;
            case '>':
                out += "\\u003e";
                ++i;
                continue;
            case '&':
                out += "\\u0026";
                ++i;
                continue;
            default:
                break;
        }
        if (static_cast<unsigned char>(c) < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        const DecodedRune rune = decodeRune(text.substr(i));
        // The size tells a malformed byte from a U+FFFD really present in the text, which takes
        // three bytes and is copied unchanged.
        if (rune.rune == kRuneError && rune.size == 1) {
            out += "\\ufffd";
        } else if (rune.rune == 0x2028) {
            out += "\\u2028";
        } else if (rune.rune == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(text.substr(i, rune.size));
        }
        i += rune.size;
    }
    return out;
}

std::string encodePending(const std::vector<std::string>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        const std::string& entry = entries[i];
        // The parse only decides the form; the original text is what gets compacted, so 1.0 stays
        // 1.0. A plain hello becomes "hello", and no entries at all give [] and a newline.
        if (json::parse(entry)) {
            out += compactJson(entry);
        } else {
            out += json::write(nlohmann::json(entry));
        }
    }
    out += "]\n";
    return out;
}

}  // namespace orvak::agent
