#pragma once
// The demo's one full cycle: relay, stand-in forge, two wakeup listeners and the dispatcher on
// 127.0.0.1, three /claude requests, `orvak agent done`, and the shutdown.

#include <atomic>
#include <chrono>
#include <string>

#include "base/result.h"
#include "demo/transcript.h"

namespace orvak::demo {

/// Where the programs are and how long each step may take.
struct DemoSettings {
    std::string orvak;          ///< path of the orvak program
    std::string relay;          ///< path of the orvak-relay program
    std::string webhookSample;  ///< path of the sample issue_comment payload (JSON)
    std::chrono::seconds stepLimit{20};
};

/// Runs the cycle, writing the transcript as it goes. Fails with the step that did not happen in
/// time (after showing the programs' last output), or "interrupted" once `interrupted` is set.
/// Every program it started is ended and the work directory removed before it returns.
Result<void> runDemoCycle(const DemoSettings& settings, Transcript& transcript,
                          const std::atomic<bool>& interrupted);

}  // namespace orvak::demo
