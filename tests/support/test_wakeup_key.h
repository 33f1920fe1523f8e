#pragma once
// The wakeup key the tests give the services they start, and signing with it.

#include <string>

#include "net/http_client.h"
#include "trust/request_signature.h"
#include "trust/role_keys.h"
#include "trust/wakeup_key.h"

namespace orvak::testing {

/// A fixed key (64 hex characters) for services started by tests, e.g. as ORVAK_WAKEUP_KEY.
inline const std::string kTestWakeupKeyHex =
    "5f0e2b7c91a44d3e8b6f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5";

/// The same key parsed.
inline trust::WakeupKey testWakeupKey() {
    return trust::WakeupKey::parse(kTestWakeupKeyHex).value();
}

/// The key of slot `slot` derived from the test key, as a slot host holds it.
inline trust::WakeupKey testSlotKey(const std::string& slot) {
    return trust::deriveSlotKey(testWakeupKey(), slot);
}

/// The dispatcher key derived from the test key, as the relay signs deliveries to the dispatcher.
inline trust::WakeupKey testDispatcherKey() { return trust::deriveDispatcherKey(testWakeupKey()); }

/// Whether the recorded request `recorded` (anything with method, target, body and header()) was
/// signed with `key`.
template <typename Recorded>
bool signedWith(const trust::WakeupKey& key, const Recorded& recorded) {
    const std::string stamp = recorded.header(trust::kTimestampHeader);
    if (stamp.empty() || stamp.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string nonce = recorded.header(trust::kNonceHeader);
    const std::string expected =
        nonce.empty() ? trust::requestSignature(key, std::stoll(stamp), recorded.method,
                                                recorded.target, recorded.body)
                      : trust::requestSignature(key, std::stoll(stamp), nonce, recorded.method,
                                                recorded.target, recorded.body);
    return recorded.header(trust::kSignatureHeader) == expected;
}

/// `request` signed with `key`.
inline net::HttpRequest signedWithKey(const trust::WakeupKey& key, net::HttpRequest request) {
    trust::signRequest(&key, request);
    return request;
}

}  // namespace orvak::testing
