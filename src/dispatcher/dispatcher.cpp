#include "dispatcher/dispatcher.h"

#include "base/log.h"

namespace orvak::dispatcher {

Dispatcher::Dispatcher(std::string repoName, std::string selfBase, std::string relayBase,
                       std::string botToken, const std::vector<SlotConfig>& slotConfigs,
                       std::shared_ptr<const ForgejoCommenter> defaultCommenter,
                       std::string statePath, const DispatcherOptions& options)
    : repo(std::move(repoName)),
      selfURL(std::move(selfBase)),
      relayURL(std::move(relayBase)),
      matrixBotToken(std::move(botToken)),
      commenter(std::move(defaultCommenter)),
      client(options.slotTimeout, options.stop),
      stateFile(std::move(statePath)),
      collaborators(options.collaborators),
      stop(options.stop) {
    for (const SlotConfig& config : slotConfigs) {
        SlotState slot;
        slot.Config = config;
        slots.insert_or_assign(config.Name, std::move(slot));
    }
    const auto* http = dynamic_cast<const HTTPCommenter*>(commenter.get());
    if (http == nullptr) return;
    for (const auto& [name, slot] : slots) {
        if (slot.Config.Token.empty()) continue;
        slotCommenters.emplace(
            name, std::make_shared<HTTPCommenter>(http->BaseURL, slot.Config.Token, http->Client));
    }
}

Dispatcher::~Dispatcher() { background.close(); }

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<const ForgejoCommenter> commenter,
                                          std::string stateFile, const DispatcherOptions& options) {
    return std::make_unique<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                        std::move(matrixBotToken), slots, std::move(commenter),
                                        std::move(stateFile), options);
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
    std::lock_guard lock(mu);
    return slots;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
    std::lock_guard lock(mu);
    return {queue.begin(), queue.end()};
}

bool Dispatcher::stopping() const { return stop != nullptr && stop->stopRequested(); }

const ForgejoCommenter& Dispatcher::slotCommenter(const std::string& slotName) const {
    if (auto it = slotCommenters.find(slotName); it != slotCommenters.end()) return *it->second;
    return *commenter;
}

void Dispatcher::comment(const ForgejoCommenter& by, const WakeupEvent& event,
                         const std::string& text, std::string_view failureContext) const {
    if (auto posted = by.PostComment(event.Repo, event.Issue, text); !posted) {
        logf("dispatcher: {} failed: {}", failureContext, posted.error().message());
    }
}

void Dispatcher::startDrain() {
    background.start([this] { tryDrainQueue(); });
}

void Dispatcher::waitForBackground() { background.wait(); }

void Dispatcher::stopBackground() { background.close(); }

}  // namespace orvak::dispatcher
