/*
 * Sends real signals to the test process itself and checks how SignalWatcher takes them. The first
 * shutdown signal runs the callback and is kept for waitFor and receivedSignal; SIGHUP has a
 * separate, repeatable callback if one is given. Signals are sent only while a watcher lives,
 * because their default effect would end the test run.
 */
#include "sys/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvak::sys {
namespace {

using namespace std::chrono_literals;

TEST(SignalName, UsesGoWording) {
    EXPECT_EQ(signalName(SIGINT), "interrupt");
    EXPECT_EQ(signalName(SIGTERM), "terminated");
    EXPECT_EQ(signalName(SIGKILL), "killed");
    EXPECT_EQ(signalName(SIGSEGV), "segmentation fault");
    EXPECT_EQ(signalName(SIGABRT), "aborted");
    EXPECT_EQ(signalName(0), "signal 0");
}

TEST(SignalWatcher, ActsOnTheFirstSignalAndIgnoresLaterOnes) {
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

        // A second signal is caught too (the process lives on) without acting.
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        // An ignored signal gives nothing to wait for, so a fixed pause leaves time for a wrong
        // second call to show.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(watcher.receivedSignal(), SIGTERM);
    }
    // Read after the watcher is gone, so that a late call would be counted as well.
    EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWatcher, TakesSignalsThatOtherThreadsBlock) {
    // A worker thread that blocks the signals (as libraries' threads may) does not matter.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // The mask belongs to this one thread. A signal sent to the process goes to a thread that does
    // not block it; the sleep keeps the blocker alive meanwhile.
    std::thread blocker([&] {
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::this_thread::sleep_for(300ms);
    });
    SignalWatcher watcher([](int) {});
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    EXPECT_TRUE(watcher.waitFor(20s));
    EXPECT_EQ(watcher.receivedSignal(), SIGINT);
    blocker.join();
}

TEST(SignalWatcher, RestoresTheDefaultEffectWhenDestroyed) {
    {
        SignalWatcher watcher([](int) {});
    }
    // With a null new action, sigaction only reports the current one.
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SignalWatcher, HangupRunsItsOwnCallbackEachTimeAndIsNoShutdown) {
    std::atomic<int> hangups{0};
    {
        SignalWatcher watcher([](int) {}, [&] { ++hangups; });
        for (int expected = 1; expected <= 2; ++expected) {
            ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Each hangup is awaited before the next is sent, because pending signals of the same
            // number merge into one and the count would fall short.
            while (hangups.load() < expected && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_EQ(hangups.load(), expected);
        }
        EXPECT_EQ(watcher.receivedSignal(), 0);
        // A hangup must not wake those waiting for a shutdown, so this runs into its timeout.
        EXPECT_FALSE(watcher.waitFor(10ms));
    }
    struct sigaction current {};
    ::sigaction(SIGHUP, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SignalWatcher, WithoutAHangupCallbackSighupKeepsItsDefaultEffect) {
    SignalWatcher watcher([](int) {});
    struct sigaction current {};
    ::sigaction(SIGHUP, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SignalWatcher, WaitIsBoundedAndDestructionStopsTheThread) {
    bool called = false;
    SignalWatcher watcher([&](int) { called = true; });
    EXPECT_FALSE(watcher.waitFor(50ms));
    EXPECT_EQ(watcher.receivedSignal(), 0);
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace orvak::sys
