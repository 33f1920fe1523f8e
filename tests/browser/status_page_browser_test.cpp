// The dispatcher's status page in a real browser (headless Chromium): the slot table, a row that
// turns busy without a reload, the queue filling and draining, an intent that looks like markup
// shown as text with nothing run, and the page without script. Takes the README's screenshot.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devtools_browser.h"
#include "dispatcher/status_routes.h"
#include "harness.h"
#include "support/temp_dir.h"

namespace orvak::dispatcher::test {
namespace {

using browsertest::DevToolsBrowser;
using namespace std::chrono_literals;

// One browser for the whole suite; each test has its own dispatcher and page.
class StatusPageBrowserTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::string program = browsertest::findBrowser();
        ASSERT_FALSE(program.empty())
            << "no headless Chromium: install chromium-headless-shell (scripts/install-deps)";
        profile = std::make_unique<testing::TempDir>();
        browser = std::make_unique<DevToolsBrowser>(program, profile->path());
    }
    static void TearDownTestSuite() {
        browser.reset();
        profile.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(browser);
        h.startServer([this](net::HttpServer& server) { page.mount(server); });
    }
    // The page's routes belong to the fixture: they stop before it goes.
    void TearDown() override { h.stopServer(); }

    std::string url(const std::string& path = "/") const { return h.baseUrl() + path; }

    void post(const std::string& path, const std::string& body) {
        const auto answer = http.post(url(path), body);
        ASSERT_TRUE(answer) << answer.error().message();
        ASSERT_EQ(answer->status, 200) << path << " " << answer->body;
    }

    static std::unique_ptr<testing::TempDir> profile;
    static std::unique_ptr<DevToolsBrowser> browser;

    Harness h{{kSlot1, kSlot2}, notServed()};
    StatusPage page{*h.dispatcher, StatusSettings{"https://forgejo.olma.internal",
                                                  "https://relay.olma.internal", nowLocal()}};
    net::HttpClient http{std::chrono::seconds{30}};
};

std::unique_ptr<testing::TempDir> StatusPageBrowserTest::profile;
std::unique_ptr<DevToolsBrowser> StatusPageBrowserTest::browser;

// A JavaScript condition: the row of `slot` is in `state`.
std::string slotIs(const std::string& slot, const std::string& state) {
    return "(() => { const row = document.querySelector('#slots tr[data-slot=\"" + slot +
           "\"]'); return row !== null && row.dataset.state === '" + state + "'; })()";
}

// A JavaScript condition: some queued request's intent reads exactly `intent` (as text).
std::string queuedIntentIs(const std::string& intent) {
    return "Array.from(document.querySelectorAll('#queue .intent')).some((node) => "
           "node.textContent === " +
           nlohmann::json(intent).dump() + ")";
}

TEST_F(StatusPageBrowserTest, PageFollowsAssignmentsAndTheQueueLiveAndShowsIntentsAsText) {
    page.relay().registered(nowLocal());
    const std::string tab = browser->openPage(1100, 720);
    browser->navigate(tab, url());
    EXPECT_TRUE(
        browser->waitFor(tab, slotIs(kSlot1, "free") + " && " + slotIs(kSlot2, "free"), 5s));
    EXPECT_TRUE(browser->waitFor(
        tab, "document.getElementById('live').textContent.startsWith('Live')", 5s));

    // A request turns a row busy without a reload.
    const auto asked = std::chrono::steady_clock::now();
    post("/wakeup", commentEvent(144, "/claude fix the flaky login test"));
    EXPECT_TRUE(browser->waitFor(tab, slotIs(kSlot1, "busy"), 2s));
    EXPECT_LE(std::chrono::steady_clock::now() - asked, 2s);
    post("/wakeup", commentEvent(145, "/claude add a dark mode to the status page"));
    EXPECT_TRUE(browser->waitFor(tab, slotIs(kSlot2, "busy"), 2s));

    // With both slots busy, requests wait in the queue; one whose intent looks like markup is
    // shown as that text, and nothing in it runs.
    const std::string hostile = "<img src=x onerror=alert(1)>";
    post("/wakeup", commentEvent(146, "/claude update the README for the new flags"));
    post("/wakeup", commentEvent(147, "/claude " + hostile));
    EXPECT_TRUE(browser->waitFor(tab, queuedIntentIs("update the README for the new flags"), 2s));
    EXPECT_TRUE(browser->waitFor(tab, queuedIntentIs(hostile), 2s));
    EXPECT_EQ(browser->evaluate(tab, "document.querySelectorAll('img').length"), 0);
    EXPECT_TRUE(browser->events("Page.javascriptDialogOpening", tab).empty());

    const std::string png = browser->screenshot(tab);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    std::ofstream(ORVAK_SCREENSHOT_PATH, std::ios::binary) << png;
    if (const char* record = std::getenv("ORVAK_RECORD_SCREENSHOT"); record && *record) {
        std::ofstream(std::string(ORVAK_SOURCE_DIR) + "/docs/status-page.png", std::ios::binary)
            << png;
    }

    // A freed slot takes the oldest queued request: it leaves the queue.
    post("/slot/free", R"({"slot":"orvak-slot-1"})");
    EXPECT_TRUE(
        browser->waitFor(tab, "!" + queuedIntentIs("update the README for the new flags"), 2s));
    EXPECT_TRUE(browser->waitFor(tab, queuedIntentIs(hostile), 2s));
    EXPECT_TRUE(browser->waitFor(
        tab,
        "document.querySelector('#slots tr[data-slot=\"orvak-slot-1\"]').textContent"
        ".includes('#146')",
        2s));
    EXPECT_EQ(browser->evaluate(tab, "document.querySelectorAll('img').length"), 0);
    EXPECT_TRUE(browser->events("Page.javascriptDialogOpening", tab).empty());
}

TEST_F(StatusPageBrowserTest, PageLoadsWithScriptDisabled) {
    post("/wakeup", commentEvent(144, "/claude fix the flaky login test"));
    const std::string tab = browser->openPage(800, 600);
    browser->call("Emulation.setScriptExecutionDisabled", {{"value", true}}, tab);
    browser->navigate(tab, url());
    const std::string html = browser->outerHtml(tab);
    EXPECT_NE(html.find(R"(<tr data-slot="orvak-slot-1" data-state="busy">)"), std::string::npos)
        << html;
    EXPECT_NE(html.find(R"(<tr data-slot="orvak-slot-2" data-state="free">)"), std::string::npos);
    // The server's snapshot, untouched by the script, with its refresh link.
    EXPECT_NE(html.find(R"(<span id="live">Snapshot of )"), std::string::npos);
    EXPECT_NE(html.find(R"(<a href="/">Refresh</a>)"), std::string::npos);
}

}  // namespace
}  // namespace orvak::dispatcher::test
