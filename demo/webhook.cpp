/*
 * Builds a signed issue_comment delivery out of a sample payload and posts it to the relay. One
 * step rewrites the sample's issue and comment fields and returns the body text; the sending step
 * then signs that text, adds a random delivery id and reports the answer. The body must not change
 * between signing and posting, since the signature covers its exact bytes.
 */
#include "demo/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "net/http_client.h"

namespace orvak::demo {
namespace {

constexpr auto kSendLimit = std::chrono::seconds(10);

std::string hex(const unsigned char* data, std::size_t size) {
    std::string text;
    text.reserve(2 * size);
    // Two digits per byte with a leading zero, so 10 gives "0a" and the text is always twice the
    // input's size.
    for (std::size_t i = 0; i < size; ++i) text += fmt::format("{:02x}", data[i]);
    return text;
}

// A random version-4 UUID, as the forge gives each delivery.
Result<std::string> deliveryId() {
    // 16 bytes give 32 hex digits, split below into groups of 8, 4, 4, 4 and 12.
    auto random = randomHex(16);
    if (!random) return fail(random.error());
    std::string& h = *random;
    h[12] = '4';
    // The variant digit must be 8, 9, a or b. The index comes from the character's code, not its
    // hex value: 'a' is 97, 97 % 4 is 1, so it becomes '9'.
    h[16] = "89ab"[h[16] % 4];
    return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                       h.substr(16, 4), h.substr(20));
}

// `url` with the issue number after "/issues/" replaced by `issue` (a "#fragment" is kept).
std::string withIssue(const std::string& url, int64_t issue) {
    const auto at = url.rfind("/issues/");
    if (at == std::string::npos) return url;
    // Skips the 8 characters of "/issues/". With issue 12, "/o/r/issues/3#c" becomes
    // "/o/r/issues/12#c"; everything between the slash and the '#' is replaced.
    const auto start = at + 8;
    const auto end = url.find('#', start);
    return url.substr(0, start) + std::to_string(issue) +
           (end == std::string::npos ? "" : url.substr(end));
}

// Replaces the string at `key` of `object` through `change`, when it is a string.
template <typename Change>
void editString(nlohmann::ordered_json& object, const char* key, Change change) {
    // The contains() test comes first because operator[] would add a missing key as null to the
    // payload.
    if (object.is_object() && object.contains(key) && object[key].is_string()) {
        object[key] = change(object[key].get<std::string>());
    }
}

}  // namespace

Result<std::string> randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
        return fail("no random bytes from OpenSSL");
    }
    return hex(buffer.data(), buffer.size());
}

std::string signature(std::string_view secret, std::string_view body) {
    // Sized for the largest OpenSSL digest; SHA-256 fills 32 bytes, so the result has 64 hex
    // digits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    return hex(digest, length);
}

Result<std::string> issueCommentBody(const std::string& sample, const IssueComment& comment) {
    // The ordered variant keeps the sample's key order, where the plain json type would sort the
    // keys.
    nlohmann::ordered_json payload;
    try {
        payload = nlohmann::ordered_json::parse(sample);
    } catch (const nlohmann::json::exception& e) {
        return fail("sample webhook payload is not JSON: {}", e.what());
    }
    if (!payload.is_object() || !payload.contains("issue") || !payload.contains("comment")) {
        return fail("sample webhook payload has no issue or comment");
    }
    // Ids derive from the issue number: issue 7 gets issue id 1007 and comment id 2007, so two
    // comments on one issue share an id.
    const int64_t commentId = 2000 + comment.issue;
    auto& issue = payload["issue"];
    issue["id"] = 1000 + comment.issue;
    issue["number"] = comment.issue;
    issue["title"] = comment.title;
    const auto renumber = [&](const std::string& url) { return withIssue(url, comment.issue); };
    editString(issue, "url", renumber);
    editString(issue, "html_url", renumber);
    auto& posted = payload["comment"];
    posted["id"] = commentId;
    posted["body"] = comment.comment;
    editString(posted, "issue_url", renumber);
    editString(posted, "html_url", [&](const std::string& url) {
        const std::string page = withIssue(url, comment.issue);
        // The old fragment is dropped and one with the new comment id added; without a '#', find()
        // gives npos and substr() keeps the whole URL.
        return page.substr(0, page.find('#')) + fmt::format("#issuecomment-{}", commentId);
    });
    // Laid out as the forge lays out its deliveries: two-space indent, no trailing newline.
    return json::writeIndented(payload);
}

Result<Delivery> sendIssueComment(const std::string& relayURL, const std::string& secret,
                                  const std::string& body) {
    auto id = deliveryId();
    if (!id) return fail(id.error());
    const net::HttpClient client(kSendLimit);
    auto response = client.post(relayURL + "/forgejo", body,
                                {{"Content-Type", "application/json"},
                                 {"X-Forgejo-Delivery", *id},
                                 {"X-Forgejo-Event", "issue_comment"},
                                 {"X-Forgejo-Event-Type", "issue_comment"},
                                 {"X-Forgejo-Signature", signature(secret, body)}});
    if (!response) return fail(response.error().wrap("sending the webhook: {}"));
    // The status is handed back unjudged, so the caller must check it to learn whether the relay
    // accepted the delivery.
    return Delivery{*id, response->status, trimSpace(response->body)};
}

}  // namespace orvak::demo
