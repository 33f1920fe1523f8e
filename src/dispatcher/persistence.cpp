#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/state_file.h"
#include "sys/atomic_file.h"
#include "sys/files.h"
#include "sys/os_error.h"

namespace orvak::dispatcher {
namespace {

// "20261215T233005Z": the UTC time of a moved-aside file's suffix.
std::string utcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Renames an undecodable or oversized state file to "<path>.corrupt-<time>" beside it, keeping it
// for a person to look at instead of letting the next save overwrite it.
void moveAside(const std::string& path) {
    const std::string aside = path + ".corrupt-" + utcStamp();
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        logf("dispatcher: load: moving the unreadable state file aside failed: rename {} {}: {}",
             path, aside, sys::errnoText(errno));
        return;
    }
    logf("dispatcher: load: moved the unreadable state file aside to {}", aside);
}

}  // namespace

Result<void> Dispatcher::prepareStateFile() const {
    if (stateFile.empty()) return ok();
    if (auto prepared = sys::prepareDirectoryFor(stateFile, 0700); !prepared) return prepared;
    // A directory or a device there would fail every save: the start stops instead.
    for (const std::string& path : {stateFile, handoffFile}) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) {
            continue;
        }
        return fail("{} is {}", path, S_ISDIR(info.st_mode) ? "a directory" : "not a regular file");
    }
    return checkStateFile(stateFile);
}

bool Dispatcher::save() {
    if (stateFile.empty()) return true;
    const uint64_t wanted = currentView()->version();
    std::lock_guard saving(saveMu);
    // A save that ran while this one waited wrote a view holding this caller's change.
    if (savedVersion >= wanted) return true;
    if (stateRefused) {
        logf(
            "dispatcher: save: refused: the state file {} was refused at load and is left "
            "untouched",
            stateFile);
        ++saveFailures;
        return false;
    }

    const std::shared_ptr<const DispatcherView> latest = currentView();
    if (auto written = writeState(stateFile, latest->stateText()); !written) {
        const auto& failure = written.error();
        logf("dispatcher: save: {} failed: {}",
             failure.step == StateWriteStep::Write ? "write" : "rename", failure.error.message());
        ++saveFailures;
        sweepStateTemporaries = true;
        return false;
    }
    savedVersion = latest->version();
    if (sweepStateTemporaries) {
        sweepStateTemporaries = false;
        for (const std::string& path : sys::removeLeftoverTemporaries(stateFile)) {
            logf("dispatcher: save: removed the leftover temporary file {}", path);
        }
    }
    // Handoffs whose outcome the file now holds are not needed any more.
    std::lock_guard lock(mu);
    const auto settled = std::erase_if(handoffs, [&](const auto& entry) {
        return entry.second.SettledAt != 0 && entry.second.SettledAt <= savedVersion;
    });
    if (settled != 0) writeHandoffsLocked();
    return true;
}

void Dispatcher::load() {
    loadState();
    recoverHandoffs();
    // In the background: a slow forge must not keep the dispatcher from serving.
    bool acksPending = false;
    {
        std::lock_guard lock(mu);
        acksPending = !pendingAcks.empty();
    }
    if (acksPending) background.start([this] { recoverAcks(); });
}

void Dispatcher::loadState() {
    if (stateFile.empty()) return;
    auto text = readStateFile(stateFile, stateLimit);
    if (!text) {
        const StateReadError& failure = text.error();
        switch (failure.kind) {
            case StateReadFailure::Missing:
                return;
            case StateReadFailure::Refused: {
                // The reason names the file.
                logf("dispatcher: load: state file refused: {}; left untouched",
                     failure.error.message());
                std::lock_guard saving(saveMu);
                stateRefused = true;
                return;
            }
            case StateReadFailure::TooLarge:
                logf("dispatcher: load: read failed: {}", failure.error.message());
                moveAside(stateFile);
                return;
            case StateReadFailure::Unreadable:
                logf("dispatcher: load: read failed: {}", failure.error.message());
                return;
        }
    }
    auto state = decodeState(*text);
    if (!state) {
        logf("dispatcher: load: unmarshal failed: {}", state.error().message());
        moveAside(stateFile);
        return;
    }

    // Encoded now, before serving, so that the first listing and save only join the records.
    std::vector<QueueEntryPtr> restored;
    restored.reserve(state->Queue.size());
    for (QueuedWork& work : state->Queue) {
        auto entry = std::make_shared<const QueueEntry>(std::move(work));
        entry->listing();
        entry->persisted();
        restored.push_back(std::move(entry));
    }

    std::unique_lock lock(mu);
    for (const auto& [name, saved] : state->Slots) {
        auto it = slots.find(name);
        if (it == slots.end()) {
            logf("dispatcher: load: ignoring state for unknown slot {}", quote(name));
            continue;
        }
        it->second.OpenedPR = saved.OpenedPR;
        it->second.LastSeen = saved.LastSeen;
        if (saved.Status == statusLost) {
            // Still lost until its listener answers a liveness check.
            it->second.Status = statusLost;
            logf("dispatcher: load: restored slot {} lost (last seen {})", name,
                 saved.LastSeen.isZero() ? std::string("never") : formatRfc3339(saved.LastSeen));
            continue;
        }
        if (saved.Status != kStatusBusy) continue;

        const SlotConfig config = it->second.Config;
        lock.unlock();
        auto identity = verifySlotIdentity(config);
        lock.lock();
        if (!identity) {
            logf(
                "dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking "
                "free",
                name, saved.AssignedIssue, identity.error().message());
            continue;
        }
        SlotState& slot = it->second;
        slot.Status = kStatusBusy;
        slot.AssignedIssue = saved.AssignedIssue;
        slot.AssignedRepo = saved.AssignedRepo;
        slot.AssignedAt = saved.AssignedAt;
        if (saved.Request) slot.Request = std::make_shared<const QueuedWork>(*saved.Request);
        logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
             saved.AssignedIssue, saved.AssignedRepo);
    }
    if (!restored.empty()) {
        queue.insert(queue.end(), restored.begin(), restored.end());
        logf("dispatcher: load: restored {} queued items", restored.size());
    }
    for (const std::string& id : state->Deliveries) deliveries.remember(id);
    for (PendingAck& ack : state->Acks) {
        pendingAcks.emplace(++lastAckKey, AckEntry{std::move(ack), "post ack comment"});
    }
    publishLocked(SlotsChanged | QueueChanged | DeliveriesChanged | AcksChanged);
    lock.unlock();
    // The listings' bodies too, so that the first reader after a restart with a long queue is
    // answered as fast as the later ones.
    const auto restoredView = currentView();
    (void)restoredView->slotsBody();
    (void)restoredView->queue()->listingBody();
}

}  // namespace orvak::dispatcher
