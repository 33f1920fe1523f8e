// Registration bodies and which events a registration receives.

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "relay/registration.h"

namespace orvak::relay {
namespace {

// These tests pin how the JSON body of a registration becomes a registration with an owner, and
// how that registration then picks events. The first feeds accepted bodies to parseRegistration
// and compares the result, and for two of them also the JSON written back. The second runs bodies
// that must fail and compares the whole error text, so a changed word in a message fails here. The
// third skips parsing, builds registrations by hand and asks each one whether it matches three
// events. No relay, store or network is involved.
TEST(Registration, ParsesTheBodiesListenersSend) {
    auto wildcard =
        parseRegistration(R"({"repo":"dorvel/orvak","url":"http://192.168.1.20:20001/wakeup"})");
    // ASSERT rather than EXPECT, because the lines below dereference the result, which holds a
    // value only on success.
    ASSERT_TRUE(wildcard) << wildcard.error().message();
    // Fields missing from the body come out as issue 0 and an empty branch, and together these
    // make the registration a wildcard.
    EXPECT_EQ(wildcard->registration,
              (AgentRegistration{"dorvel/orvak", 0, "", "http://192.168.1.20:20001/wakeup"}));
    EXPECT_TRUE(wildcard->registration.wildcard());
    EXPECT_EQ(wildcard->owner, RegistrationOwner{""}) << "naming no slot: the dispatcher's";

    // Three tolerances in one body: the key REPO is matched regardless of case, the unknown member
    // "extra" is ignored, and "slot" ends up in the owner rather than in the registration.
    auto both = parseRegistration(
        R"({"REPO":"dorvel/orvak","issue":144,"branch":"feat/x","url":"https://h/wakeup","extra":1,"slot":"orvak-slot-3"})");
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(both->registration,
              (AgentRegistration{"dorvel/orvak", 144, "feat/x", "https://h/wakeup"}));
    EXPECT_EQ(both->owner, RegistrationOwner{"orvak-slot-3"});
    // The JSON written back has lower-case keys in a fixed order and carries neither "extra" nor
    // the slot, so the owner has to be kept apart from this text.
    EXPECT_EQ(json::write(registrationJson(both->registration)),
              R"({"repo":"dorvel/orvak","issue":144,"branch":"feat/x","url":"https://h/wakeup"})");
    // Issue 0 and an empty branch are left out instead of being written as 0 and "", so the output
    // has the same members as the body that was parsed.
    EXPECT_EQ(json::write(registrationJson(wildcard->registration)),
              R"({"repo":"dorvel/orvak","url":"http://192.168.1.20:20001/wakeup"})");

    // URLs near the edge of the rules: an IPv6 host in brackets whose colons are not a port, an
    // "@" that is part of the path and so not user info, and a URL with neither port nor path.
    for (const char* url : {"http://[::1]:20001/wakeup", "http://h/a@b", "https://h"}) {
        SCOPED_TRACE(url);
        const auto parsed =
            parseRegistration(std::string(R"({"repo":"a/b","url":")") + url + R"("})");
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->registration.URL, url);
    }
}

// Refusals are compared by full message, including the common prefix "invalid registration: " and
// the way a bad value is quoted. The row with a line break in the repo shows the quoting: the JSON
// escape is decoded to a real newline, and the message prints it as a backslash and an n again,
// keeping the error on one line.
TEST(Registration, RefusesMalformedBodiesWithAReason) {
    struct Case {
        const char* body;
        const char* error;
    };
    // After the first two rows, which are not JSON objects at all, each body breaks a single rule
    // and is otherwise valid. That keeps the expected message independent of the order in which
    // the parser checks its rules. A new row should do the same.
    for (const auto& c : std::vector<Case>{
             {"", "invalid registration: unexpected end of JSON input"},
             {"[1]", "invalid registration: registration must be a JSON object"},
             {R"({"repo":"a/b","issue":"1","url":"http://h/"})",
              "invalid registration: json: cannot unmarshal string into Go struct field .issue of "
              "type int64"},
             {R"({"repo":"a/b","issue":1.5,"url":"http://h/"})",
              "invalid registration: json: cannot unmarshal number 1.5 into Go struct field .issue "
              "of type int64"},
             {R"({"url":"http://h/"})", "invalid registration: repo must be owner/name, got \"\""},
             {R"({"repo":"a/b/c","url":"http://h/"})",
              "invalid registration: repo must be owner/name, got \"a/b/c\""},
             {R"({"repo":"a/b\nc","url":"http://h/"})",
              "invalid registration: repo must be owner/name, got \"a/b\\nc\""},
             {R"({"repo":"a/b","issue":-1,"url":"http://h/"})",
              "invalid registration: issue must not be negative"},
             {R"({"repo":"a/b","branch":"x\ny","url":"http://h/"})",
              "invalid registration: branch must not contain spaces or control characters"},
             {R"({"repo":"a/b"})",
              "invalid registration: url must be an http or https URL, got \"\""},
             {R"({"repo":"a/b","url":"file:///etc/passwd"})",
              "invalid registration: url must be an http or https URL, got \"file:///etc/passwd\""},
             {R"({"repo":"a/b","url":"http://h/a b"})",
              "invalid registration: url must not contain spaces or control characters, got "
              "\"http://h/a b\""},
             {R"({"repo":"a/b","url":"http://user:pw@127.0.0.1:9/wakeup"})",
              "invalid registration: url must not carry user info, got "
              "\"http://user:pw@127.0.0.1:9/wakeup\""},
             {R"({"repo":"a/b","url":"http://127.0.0.1:9/wakeup#x"})",
              "invalid registration: url must not have a fragment, got "
              "\"http://127.0.0.1:9/wakeup#x\""},
             {R"({"repo":"a/b","url":"http://127.0.0.1:9/wakeup?delivery"})",
              "invalid registration: url must not have a query, got "
              "\"http://127.0.0.1:9/wakeup?delivery\""},
             {R"({"repo":"a/b","url":"http://h/","slot":"orvak slot"})",
              "invalid registration: slot must be a name of at most 128 characters without "
              "spaces or control characters"},
             {R"({"repo":"a/b","url":"http://h/","slot":7})",
              "invalid registration: json: cannot unmarshal number into Go struct field .slot of "
              "type string"},
             {R"({"repo":"a/b","url":"http://:9/wakeup"})",
              "invalid registration: url must have a host, got \"http://:9/wakeup\""},
             {R"({"repo":"a/b","url":"https:///wakeup"})",
              "invalid registration: url must have a host, got \"https:///wakeup\""},
             {R"({"repo":"a/b","url":"http://h:0/"})",
              "invalid registration: url must have a port from 1 to 65535, got \"http://h:0/\""},
             {R"({"repo":"a/b","url":"http://h:99999/"})",
              "invalid registration: url must have a port from 1 to 65535, got "
              "\"http://h:99999/\""},
             {R"({"repo":"a/b","url":"http://h:x/"})",
              "invalid registration: url must have a port from 1 to 65535, got \"http://h:x/\""},
         }) {
        SCOPED_TRACE(c.body);
        auto parsed = parseRegistration(c.body);
        // Reading error() needs a failed result, so a body that is wrongly accepted ends the test
        // here, while a wrong message is only recorded and the remaining rows still run.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), c.error);
    }
}

// Each registration is tried against three events: a comment on issue 144, a closed pull request
// 144 and a run on branch feat/x. The repository must agree in every case; issue and branch then
// narrow the choice.
TEST(Registration, MatchesEventsByRepositoryIssueAndBranch) {
    events::WakeupEvent comment;
    comment.Event = "issue_comment";
    // Capitals on purpose: the registrations below spell the repository in lower case, so they
    // match only if case is ignored.
    comment.Repo = "Dorvel/Orvak";
    comment.Issue = 144;
    // A copy that differs in the event name alone, which shows that a pull request's number is
    // compared like an issue's.
    events::WakeupEvent closed = comment;
    closed.Event = "pull_request_closed";
    // The run names a branch and sets no issue, so a registration for issue 144 alone must not
    // receive it.
    events::WakeupEvent run;
    run.Event = "action_run";
    run.Repo = "dorvel/orvak";
    run.Branch = "feat/x";

    // The URL plays no part in matching, so a bare "u" will do, although the parser would refuse
    // it.
    const AgentRegistration wildcard{"dorvel/orvak", 0, "", "u"};
    const AgentRegistration issue{"dorvel/orvak", 144, "", "u"};
    const AgentRegistration otherIssue{"dorvel/orvak", 145, "", "u"};
    const AgentRegistration branch{"dorvel/orvak", 0, "feat/x", "u"};
    const AgentRegistration otherBranch{"dorvel/orvak", 0, "main", "u"};
    const AgentRegistration otherRepo{"dorvel/other", 0, "", "u"};
    const AgentRegistration issueAndBranch{"dorvel/orvak", 144, "feat/x", "u"};
    struct Case {
        const char* name;
        AgentRegistration registration;
        bool comment, closed, run;
    };
    // The last row shows that issue and branch are alternatives, not joint conditions: {144,
    // "feat/x"} gets the comment through its issue though the comment sets no branch, and the run
    // through its branch though the run sets no issue. With both required, that row would be false
    // three times.
    for (const auto& c :
         std::vector<Case>{{"wildcard", wildcard, true, true, true},
                           {"issue", issue, true, true, false},
                           {"other issue", otherIssue, false, false, false},
                           {"branch", branch, false, false, true},
                           {"other branch", otherBranch, false, false, false},
                           {"other repository", otherRepo, false, false, false},
                           {"issue and branch", issueAndBranch, true, true, true}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.registration.matches(comment), c.comment);
        EXPECT_EQ(c.registration.matches(closed), c.closed);
        EXPECT_EQ(c.registration.matches(run), c.run);
    }
}

}  // namespace
}  // namespace orvak::relay
