#include "sys/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvak::sys {
namespace {

using namespace std::chrono_literals;

// Blocks SIGINT/SIGTERM for the test and restores the previous mask afterwards.
class TerminationSignalsBlocked {
public:
    TerminationSignalsBlocked() {
        pthread_sigmask(SIG_SETMASK, nullptr, &previous_);
        blockTerminationSignals();
    }
    ~TerminationSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    TerminationSignalsBlocked(const TerminationSignalsBlocked&) = delete;
    TerminationSignalsBlocked& operator=(const TerminationSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

bool pending(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigpending(&set);
    return sigismember(&set, signal) == 1;
}

TEST(SignalName, UsesGoWording) {
    EXPECT_EQ(signalName(SIGINT), "interrupt");
    EXPECT_EQ(signalName(SIGTERM), "terminated");
    EXPECT_EQ(signalName(SIGKILL), "killed");
    EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
    EXPECT_EQ(signalName(SIGABRT), "aborted");
    EXPECT_EQ(signalName(0), "signal 0");
}

TEST(SignalWatcher, ActsOnTheFirstSignalAndIgnoresLaterOnes) {
    TerminationSignalsBlocked blocked;
    std::atomic<int> calls{0};
    std::atomic<int> seen{0};
    {
        SignalWatcher watcher([&](int signal) {
            seen = signal;
            ++calls;
        });
        EXPECT_EQ(watcher.receivedSignal(), 0);
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        ASSERT_TRUE(watcher.waitFor(20s));
        EXPECT_EQ(watcher.receivedSignal(), SIGTERM);
        EXPECT_EQ(seen.load(), SIGTERM);

        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        // The watcher takes the second signal too (so it cannot end the process) without acting.
        for (int i = 0; i < 2000 && pending(SIGINT); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(pending(SIGINT));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(watcher.receivedSignal(), SIGTERM);
    }
    EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWatcher, WaitIsBoundedAndDestructionStopsTheThread) {
    TerminationSignalsBlocked blocked;
    bool called = false;
    SignalWatcher watcher([&](int) { called = true; });
    EXPECT_FALSE(watcher.waitFor(50ms));
    EXPECT_EQ(watcher.receivedSignal(), 0);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orvak::sys
