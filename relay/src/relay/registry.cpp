#include "relay/registry.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "sys/files.h"

namespace orvak::relay {
namespace {

constexpr mode_t kStateFileMode = 0600;
constexpr mode_t kStateDirMode = 0700;

std::string formatTime(TimePoint t) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
    return formatRfc3339(fromUnix(since.count(), 0));
}

TimePoint toTimePoint(const Time& t) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(t.unixSeconds())));
}

std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Registry::Registry(RegistryOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<Registry>> Registry::open(RegistryOptions options) {
    auto registry = std::make_unique<Registry>(std::move(options));
    if (auto loaded = registry->load(); !loaded) return fail(loaded.error());
    return registry;
}

Result<void> Registry::load() {
    auto exists = sys::fileExists(options_.stateFile);
    if (!exists) return fail(exists.error().wrap("reading state file: {}"));
    if (!*exists) return ok();
    auto text = sys::readFile(options_.stateFile);
    if (!text) return fail(text.error().wrap("reading state file: {}"));
    auto doc = json::parse(*text);
    if (!doc) return fail(doc.error().wrap("reading state file {1}: {0}", options_.stateFile));
    const auto* list = json::findField(*doc, "registrations");
    if (list != nullptr && !list->is_array() && !list->is_null()) {
        return fail("reading state file {}: registrations must be an array", options_.stateFile);
    }
    const TimePoint now = options_.clock();
    std::lock_guard lock(mu_);
    if (list == nullptr || list->is_null()) return ok();
    for (const auto& item : *list) {
        auto registration = registrationFromJson(item);
        Time lastSeen;
        if (registration) {
            if (auto read = json::readField(item, "last_seen", lastSeen); !read) {
                registration = fail(read.error());
            }
        }
        if (!registration) {
            return fail(
                registration.error().wrap("reading state file {1}: {0}", options_.stateFile));
        }
        Entry entry{std::move(*registration), toTimePoint(lastSeen)};
        if (now - entry.lastSeen < options_.ttl) entries_.push_back(std::move(entry));
    }
    return ok();
}

Result<void> Registry::save() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& entry : entries_) {
        auto item = registrationJson(entry.registration);
        item["last_seen"] = formatTime(entry.lastSeen);
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json doc;
    doc["registrations"] = std::move(list);
    if (const auto dir = parentDirectory(options_.stateFile); !dir.empty()) {
        if (auto made = sys::makeDirectories(dir, kStateDirMode); !made) {
            return fail(made.error().wrap("saving state file: {}"));
        }
    }
    if (auto written = sys::writeFileAtomic(options_.stateFile, json::writeIndented(doc) + "\n",
                                            kStateFileMode);
        !written) {
        return fail(written.error().wrap("saving state file: {}"));
    }
    return ok();
}

void Registry::expireLocked() {
    const TimePoint now = options_.clock();
    const auto before = entries_.size();
    std::erase_if(entries_,
                  [&](const Entry& entry) { return now - entry.lastSeen >= options_.ttl; });
    if (entries_.size() == before) return;
    logf("relay: {} registration(s) expired", before - entries_.size());
    if (auto saved = save(); !saved) {
        logf("relay: {}", saved.error().message());
    }
}

Result<Registry::Added> Registry::add(const AgentRegistration& registration) {
    std::lock_guard lock(mu_);
    expireLocked();
    const TimePoint now = options_.clock();
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.registration == registration;
    });
    if (it != entries_.end()) {
        const TimePoint previous = it->lastSeen;
        it->lastSeen = now;
        if (auto saved = save(); !saved) {
            it->lastSeen = previous;
            return fail(saved.error());
        }
        return Added::Refreshed;
    }
    if (entries_.size() >= options_.maxRegistrations) return Added::Full;
    entries_.push_back(Entry{registration, now});
    if (auto saved = save(); !saved) {
        entries_.pop_back();
        return fail(saved.error());
    }
    return Added::New;
}

Result<bool> Registry::remove(const AgentRegistration& registration) {
    std::lock_guard lock(mu_);
    expireLocked();
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.registration == registration;
    });
    if (it == entries_.end()) return false;
    const auto index = it - entries_.begin();
    Entry removed = std::move(*it);
    entries_.erase(it);
    if (auto saved = save(); !saved) {
        entries_.insert(entries_.begin() + index, std::move(removed));
        return fail(saved.error());
    }
    return true;
}

std::vector<std::string> Registry::targetsFor(const events::WakeupEvent& event) {
    std::lock_guard lock(mu_);
    expireLocked();
    std::vector<std::string> urls;
    for (const auto& entry : entries_) {
        if (entry.registration.matches(event) &&
            std::find(urls.begin(), urls.end(), entry.registration.URL) == urls.end()) {
            urls.push_back(entry.registration.URL);
        }
    }
    return urls;
}

std::vector<AgentRegistration> Registry::list() {
    std::lock_guard lock(mu_);
    expireLocked();
    std::vector<AgentRegistration> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.registration);
    return out;
}

}  // namespace orvak::relay
