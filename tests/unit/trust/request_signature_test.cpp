// Signed requests: the signature's wire form and the verifier's verdicts.

#include "trust/request_signature.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::trust {
namespace {

const WakeupKey kKey =
    WakeupKey::parse("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f").value();
const WakeupKey kOtherKey =
    WakeupKey::parse("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100").value();
constexpr std::int64_t kNow = 1700000000;

TEST(RequestSignature, IsTheHmacOfTimestampMethodTargetAndBody) {
    // Computed independently: HMAC-SHA256 over "1700000000\nPOST\n/wakeup?x=1\n<body>".
    EXPECT_EQ(requestSignature(kKey, kNow, "POST", "/wakeup?x=1", R"({"event":"dispatch"})"),
              "v1=0d02885d207e2a81067cb25081dedfaa294969927c4f0759e8d419a55f2b0e08");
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

net::ServerRequest signedRequest(const WakeupKey& key, std::int64_t timestamp,
                                 std::string target = "/wakeup", std::string body = "{}") {
    net::ServerRequest request;
    request.method = "POST";
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    request.body = body;
    request.headers = {
        {std::string(kTimestampHeader), std::to_string(timestamp)},
        {std::string(kSignatureHeader), requestSignature(key, timestamp, "POST", target, body)}};
    return request;
}

TEST(SignatureVerifier, GivesOneVerdictPerKindOfRequest) {
    struct Case {
        std::string name;
        net::ServerRequest request;
        Verdict verdict;
    };
    net::ServerRequest unsignedRequest = signedRequest(kKey, kNow);
    unsignedRequest.headers.clear();
    net::ServerRequest tampered = signedRequest(kKey, kNow + 1);
    tampered.body = R"({"x":1})";
    net::ServerRequest otherPath = signedRequest(kKey, kNow + 2, "/broadcast");
    otherPath.target = otherPath.path = "/wakeup";
    net::ServerRequest upperHex = signedRequest(kKey, kNow + 3);
    for (auto& [name, value] : upperHex.headers) {
        if (name == kSignatureHeader) value = "v1=" + std::string(64, 'A');
    }
    net::ServerRequest signedTime = signedRequest(kKey, kNow + 4);
    signedTime.headers[0].second = "+" + signedTime.headers[0].second;
    net::ServerRequest onlyTimestamp = signedRequest(kKey, kNow + 5);
    onlyTimestamp.headers.pop_back();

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
    SignatureVerifier verifier(kKey);
    for (const Case& c : cases) EXPECT_EQ(verifier.verify(c.request, kNow), c.verdict) << c.name;
}

TEST(SignatureVerifier, RefusesAReplayForAsLongAsItsTimestampIsFresh) {
    SignatureVerifier verifier(kKey);
    const net::ServerRequest request = signedRequest(kKey, kNow);
    EXPECT_EQ(verifier.verify(request, kNow), Verdict::Accepted);
    EXPECT_EQ(verifier.verify(request, kNow + 1), Verdict::Replayed);
    EXPECT_EQ(verifier.verify(request, kNow + 300), Verdict::Replayed);
    EXPECT_EQ(verifier.verify(request, kNow + 301), Verdict::Stale);
    // Another body at the same second is another request.
    EXPECT_EQ(verifier.verify(signedRequest(kKey, kNow, "/wakeup", "[1]"), kNow),
              Verdict::Accepted);
}

TEST(SignRequest, AddsHeadersTheVerifierAccepts) {
    net::HttpRequest request{"POST", "http://127.0.0.1:1/slot/free?x=y", {}, R"({"slot":"a"})", {},
                             {}};
    signRequest(&kKey, request, kNow);
    net::ServerRequest received;
    received.method = "POST";
    received.target = "/slot/free?x=y";
    received.body = request.body;
    received.headers = request.headers;
    SignatureVerifier verifier(kKey);
    EXPECT_EQ(verifier.verify(received, kNow), Verdict::Accepted);

    net::HttpRequest unsignedRequest{"POST", "http://127.0.0.1:1/x", {}, "", {}, {}};
    signRequest(nullptr, unsignedRequest, kNow);
    EXPECT_TRUE(unsignedRequest.headers.empty());
}

}  // namespace
}  // namespace orvak::trust
