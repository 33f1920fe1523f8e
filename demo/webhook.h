#pragma once
// The webhooks the demo sends in the forge's place: issue_comment deliveries built from a sample
// payload, signed with the relay's secret.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orvak::demo {

/// One comment on an issue, as the demo makes it up.
struct IssueComment {
    int64_t issue = 0;
    std::string title;    ///< the issue's title
    std::string comment;  ///< the comment's text
};

/// What the relay answered to one delivery.
struct Delivery {
    std::string id;  ///< the X-Forgejo-Delivery value sent
    int status = 0;
    std::string answer;  ///< the response body, trimmed
};

/// `bytes` random bytes from OpenSSL, as lower-case hex.
Result<std::string> randomHex(std::size_t bytes);

/// The lower-case hex HMAC-SHA256 of `body` keyed with `secret` (X-Forgejo-Signature).
std::string signature(std::string_view secret, std::string_view body);

/// The body of an "issue_comment" delivery (action "created"): the sample payload `sample` (a
/// JSON document) with the issue's number, title and URLs and the comment's text and URLs
/// replaced.
Result<std::string> issueCommentBody(const std::string& sample, const IssueComment& comment);

/// POSTs `body` to `relayURL` + "/forgejo" as a signed "issue_comment" delivery with a fresh
/// delivery id, within 10 seconds.
Result<Delivery> sendIssueComment(const std::string& relayURL, const std::string& secret,
                                  const std::string& body);

}  // namespace orvak::demo
