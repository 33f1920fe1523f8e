// Signed requests: the signature's wire form and the verifier's verdicts.

#include "trust/request_signature.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::trust {
namespace {

// Pins down both signature forms, v1 without a nonce and v2 with one, and the verdict a
// SignatureVerifier gives to requests that are intact, altered, out of date or repeated. The
// helpers signedRequest and requestWithNonce build what a receiver would see, so a test can break
// one part afterwards and leave the rest valid. The current time is passed in as a number, which
// lets the tests hit the edges of the window to the second. A verifier remembers what it accepted,
// so the order of verify calls on one object matters.
const WakeupKey kKey =
    WakeupKey::parse("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();
// A well-formed key the verifier does not hold: a request signed with it fails for its key alone,
// not for its form.
const WakeupKey kOtherKey =
    WakeupKey::parse("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100").value();
// The literal digests below were computed over this number, so changing it breaks them. kStarted
// lies 3600 s back, further than the oldest timestamp checked against it (kNow - 301), so those
// cases test the window and not the start time.
constexpr std::int64_t kNow = 1700000000;
// When the receivers of these tests started: well before kNow.
constexpr std::int64_t kStarted = kNow - 3600;

// The literal digest catches what a round trip cannot: if signer and verifier both changed the
// order of the fields, they would still agree with each other.
TEST(RequestSignature, IsTheHmacOfTimestampMethodTargetAndBody) {
    // Computed independently: HMAC-SHA256 over "1700000000\nPOST\n/wakeup?x=1\n<body>".
    EXPECT_EQ(requestSignature(kKey, kNow, "POST", "/wakeup?x=1", R"({"event":"dispatch"})"),
              "v1=0d02885d207e2a81067cb25081dedfaa294969927c4f0759e8d419a55f2b0e08");
}

// Here the version is part of the signed text, unlike in the v1 form, so a digest made for one
// form does not fit the other.
TEST(RequestSignature, WithANonceIsTheHmacOfVersionTimestampNonceMethodTargetAndBody) {
    // Computed independently: HMAC-SHA256 over
    // "v2\n1700000000\n0123456789abcdef\nPOST\n/wakeup?x=1\n<body>".
    EXPECT_EQ(requestSignature(kKey, kNow, "0123456789abcdef", "POST", "/wakeup?x=1",
                               R"({"event":"dispatch"})"),
              "v2=88bfac708dcafd634f2b80df0ed2cd4aac5fcbfbabdc54c1879aed0a4798fe61");
    // Nonces must come out in lower case, because the verifier refuses upper-case ones even when
    // they are correctly signed (see "AA04" below).
    const std::string nonce = newNonce();
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    // A repeated nonce would make two identical requests of one second look like a replay.
    EXPECT_NE(newNonce(), nonce);
}

TEST(RequestSignature, TargetIsThePathAndQueryAsSent) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:18081/slot/free", "/slot/free"},
        {"http://127.0.0.1:18081", "/"},
        {"https://host/wakeup?a=1&b=2#frag", "/wakeup?a=1&b=2"},
        {"http://host?q=1", "/?q=1"},
        {"/already/a/target", "/already/a/target"},
    };
    for (const auto& [url, target] : cases) EXPECT_EQ(requestTarget(url), target) << url;
}

// Builds a version 1 request as a receiver would see it. The signature covers the target with its
// query, not the path.
net::ServerRequest signedRequest(const WakeupKey& key, std::int64_t timestamp,
                                 std::string target = "/wakeup", std::string body = "{}") {
    net::ServerRequest request;
    request.method = "POST";
    request.target = target;
    // Without a '?' find returns npos and substr keeps the whole target; "/wakeup?x=1" would give
    // "/wakeup".
    request.path = target.substr(0, target.find('?'));
    request.body = body;
    // Tests reach these by position: headers[0] is the timestamp, and pop_back() drops the
    // signature.
    request.headers = {
        {std::string(kTimestampHeader), std::to_string(timestamp)},
        {std::string(kSignatureHeader), requestSignature(key, timestamp, "POST", target, body)}};
    return request;
}

// Most cases start from a correctly signed request and spoil one thing, so the verdict can be
// traced to that one change.
TEST(SignatureVerifier, GivesOneVerdictPerKindOfRequest) {
    struct Case {
        std::string name;
        net::ServerRequest request;
        Verdict verdict;
    };
    // Unsigned is the verdict when the headers are gone altogether; a timestamp left without its
    // signature, as in onlyTimestamp, counts as BadSignature.
    net::ServerRequest unsignedRequest = signedRequest(kKey, kNow);
    unsignedRequest.headers.clear();
    net::ServerRequest tampered = signedRequest(kKey, kNow + 1);
    tampered.body = R"({"x":1})";
    // Target and path are changed together so that the request is consistent in itself, and only
    // the signature shows it was made for "/broadcast".
    net::ServerRequest otherPath = signedRequest(kKey, kNow + 2, "/broadcast");
    otherPath.target = otherPath.path = "/wakeup";
    net::ServerRequest upperHex = signedRequest(kKey, kNow + 3);
    for (auto& [name, value] : upperHex.headers) {
        if (name == kSignatureHeader) value = "v1=" + std::string(64, 'A');
    }
    net::ServerRequest signedTime = signedRequest(kKey, kNow + 4);
    // "+1700000004" is the same number to a lenient parser, which could then rebuild the signed
    // text and find a match. The timestamp has to be refused as text.
    signedTime.headers[0].second = "+" + signedTime.headers[0].second;
    net::ServerRequest onlyTimestamp = signedRequest(kKey, kNow + 5);
    onlyTimestamp.headers.pop_back();

    // The window includes its edge: 300 s old is accepted, 301 s either way is Stale, although
    // those signatures are correct.
    const Case cases[] = {
        {"signed", signedRequest(kKey, kNow), Verdict::Accepted},
        {"unsigned", unsignedRequest, Verdict::Unsigned},
        {"wrong key", signedRequest(kOtherKey, kNow), Verdict::BadSignature},
        {"tampered body", tampered, Verdict::BadSignature},
        {"made for another path", otherPath, Verdict::BadSignature},
        {"malformed signature", upperHex, Verdict::BadSignature},
        {"signed timestamp text", signedTime, Verdict::BadSignature},
        {"no signature", onlyTimestamp, Verdict::BadSignature},
        {"301 s old", signedRequest(kKey, kNow - 301), Verdict::Stale},
        {"301 s ahead", signedRequest(kKey, kNow + 301), Verdict::Stale},
        {"300 s old", signedRequest(kKey, kNow - 300), Verdict::Accepted},
    };
    // One verifier serves the whole table; the two accepted cases differ in timestamp, so the
    // second is not taken for a replay of the first.
    SignatureVerifier verifier(kKey, kStarted);
    for (const Case& c : cases) EXPECT_EQ(verifier.verify(c.request, kNow), c.verdict) << c.name;
}

// Memory and window must meet without a gap. At kNow + 300 the timestamp is still fresh, so only
// the remembered request can refuse it; from kNow + 301 its age is enough.
TEST(SignatureVerifier, RefusesAReplayForAsLongAsItsTimestampIsFresh) {
    SignatureVerifier verifier(kKey, kStarted);
    const net::ServerRequest request = signedRequest(kKey, kNow);
    EXPECT_EQ(verifier.verify(request, kNow), Verdict::Accepted);
    EXPECT_EQ(verifier.verify(request, kNow + 1), Verdict::Replayed);
    EXPECT_EQ(verifier.verify(request, kNow + 300), Verdict::Replayed);
    EXPECT_EQ(verifier.verify(request, kNow + 301), Verdict::Stale);
    // Another body at the same second is another request.
    EXPECT_EQ(verifier.verify(signedRequest(kKey, kNow, "/wakeup", "[1]"), kNow),
              Verdict::Accepted);
}

// A request signed with `nonce` in the version 2 form.
net::ServerRequest requestWithNonce(const WakeupKey& key, std::int64_t timestamp,
                                    const std::string& nonce, std::string body = "{}") {
    // Only method, target, path and body are kept from the version 1 request. The new headers have
    // a fixed order that tests index: timestamp 0, nonce 1, signature 2.
    net::ServerRequest request = signedRequest(key, timestamp, "/slot/free", body);
    request.headers = {{std::string(kTimestampHeader), std::to_string(timestamp)},
                       {std::string(kNonceHeader), nonce},
                       {std::string(kSignatureHeader),
                        requestSignature(key, timestamp, nonce, "POST", "/slot/free", body)}};
    return request;
}

// In the v1 form two identical reports of one second carry the same signature, and the second
// would be refused as a replay.
TEST(SignatureVerifier, ANonceTellsTwoIdenticalRequestsOfOneSecondApart) {
    SignatureVerifier verifier(kKey, kStarted);
    const net::ServerRequest first = requestWithNonce(kKey, kNow, "aa01");
    EXPECT_EQ(verifier.verify(first, kNow), Verdict::Accepted);
    EXPECT_EQ(verifier.verify(requestWithNonce(kKey, kNow, "aa02"), kNow), Verdict::Accepted)
        << "the same report again in the same second, with its own nonce";
    // Accepting "aa02" must not push "aa01" out of memory.
    EXPECT_EQ(verifier.verify(first, kNow), Verdict::Replayed);

    // These are altered forms of valid nonce requests. The nonce is signed, so changing or
    // dropping it has to give BadSignature, even though the request it was copied from has already
    // been accepted.
    net::ServerRequest swappedNonce = first;
    swappedNonce.headers[1].second = "aa03";
    net::ServerRequest noNonce = first;
    noNonce.headers.erase(noNonce.headers.begin() + 1);
    // Signed over "AA04" itself, so the digest matches and only the letter case is left to refuse
    // it.
    net::ServerRequest upperNonce = requestWithNonce(kKey, kNow, "AA04");
    net::ServerRequest v1Marked = requestWithNonce(kKey, kNow, "aa05");
    // Swaps the three characters "v2=" and keeps the digest, which covers a version and a nonce
    // that the v1 text lacks.
    v1Marked.headers[2].second.replace(0, 3, "v1=");
    for (const auto& [name, request] :
         {std::pair{"nonce changed", swappedNonce}, std::pair{"nonce left out", noNonce},
          std::pair{"nonce in upper case", upperNonce},
          std::pair{"version 2 signature marked v1", v1Marked}}) {
        EXPECT_EQ(verifier.verify(request, kNow), Verdict::BadSignature) << name;
    }
    EXPECT_EQ(verifier.verify(signedRequest(kKey, kNow, "/slot/free", "[2]"), kNow),
              Verdict::Accepted)
        << "senders without a nonce keep working";
}

// The refused requests are only 6 s old at kNow + 5, far inside the window, so the start time
// alone refuses them, with or without a nonce. A timestamp equal to the start is accepted.
TEST(SignatureVerifier, RefusesWhatIsDatedBeforeTheReceiverStarted) {
    // A receiver started again has no memory of what it accepted: what was signed before its
    // start cannot be sent to it again, whatever the window.
    SignatureVerifier restarted(kKey, kNow);
    EXPECT_EQ(restarted.verify(signedRequest(kKey, kNow - 1), kNow + 5), Verdict::Stale);
    EXPECT_EQ(restarted.verify(requestWithNonce(kKey, kNow - 1, "bb"), kNow + 5), Verdict::Stale);
    EXPECT_EQ(restarted.verify(signedRequest(kKey, kNow), kNow + 5), Verdict::Accepted);
}

TEST(SignRequest, AddsHeadersTheVerifierAccepts) {
    net::HttpRequest request{"POST", "http://127.0.0.1:1/slot/free?x=y", {}, R"({"slot":"a"})", {},
                             {}};
    // The signer has to cut the target out of the URL itself; it must come to the "/slot/free?x=y"
    // set on the received side.
    signRequest(&kKey, request, kNow);
    net::ServerRequest received;
    received.method = "POST";
    received.target = "/slot/free?x=y";
    received.body = request.body;
    received.headers = request.headers;
    SignatureVerifier verifier(kKey, kStarted);
    EXPECT_EQ(verifier.verify(received, kNow), Verdict::Accepted);
    EXPECT_EQ(received.headers.size(), 3u) << "timestamp, nonce and signature";
    // rfind with position 0 can match only at the very start, so this checks the prefix. It also
    // fixes the signature as the third header.
    EXPECT_EQ(request.headers.at(2).second.rfind("v2=", 0), 0u);

    net::HttpRequest unsignedRequest{"POST", "http://127.0.0.1:1/x", {}, "", {}, {}};
    // A null key means signing is off: the request goes out unchanged, not with half its headers.
    signRequest(nullptr, unsignedRequest, kNow);
    EXPECT_TRUE(unsignedRequest.headers.empty());
}

}  // namespace
}  // namespace orvak::trust
