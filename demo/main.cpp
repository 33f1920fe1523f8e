// orvak-demo: runs one full dispatch cycle of orvak on 127.0.0.1 and prints it as a transcript.
// The programs it drives are the ones built beside it.

#include <signal.h>

#include <atomic>
#include <iostream>

#include "demo/demo_cycle.h"
#include "demo/transcript.h"
#include "sys/signals.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::cerr << "usage: " << argv[0]
                  << "\nRuns the local demo: relay, stand-in forge, two wakeup listeners and the "
                     "dispatcher on "
                     "127.0.0.1, one full cycle, then ends.\n";
        return 2;
    }
    // A closed output pipe must not end the demo before its clean-up has ended every program it
    // started; Ctrl-C or SIGTERM end it through that clean-up too.
    ::signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> interrupted{false};
    int status = 0;
    {
        orvak::sys::SignalWatcher watcher([&interrupted](int) { interrupted = true; });
        orvak::demo::Transcript transcript(std::cout);
        transcript.title("orvak demo: one full dispatch cycle on 127.0.0.1, ending by itself");
        const orvak::demo::DemoSettings settings{ORVAK_DEMO_ORVAK_BINARY, ORVAK_DEMO_RELAY_BINARY,
                                                 ORVAK_DEMO_WEBHOOK_SAMPLE};
        if (auto done = orvak::demo::runDemoCycle(settings, transcript, interrupted); !done) {
            std::cout.flush();
            std::cerr << "orvak demo failed: " << done.error().message() << "\n";
            status = 1;
        }
    }
    return status;
}
