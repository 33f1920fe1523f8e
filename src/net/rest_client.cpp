/*
 * Turns a RestCall into one HTTP request and sorts the outcome into an answer or a typed error.
 * call() goes through send(), which builds the target from escaped segments and pairs, adds
 * credentials and headers, settles the time limit and hands the request to the HTTP client. A
 * status outside 2xx then becomes a refusal(), whose kind comes from statusKind(). callForTarget()
 * works the other way, splitting a ready target into a RestCall. The client's methods are const
 * once it is built, and withAuth() changes a copy.
 */
#include "net/rest_client.h"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "net/url.h"

namespace orvak::net {
namespace {

// The call limit the environment sets, when it sets a positive whole number of milliseconds.
std::optional<std::chrono::milliseconds> limitFromEnvironment() {
    const char* text = std::getenv(kCallLimitVariable);
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text must be a number: "500ms" stops at 'm' and is ignored, as are zero and
    // negative values. The caller's own limit then applies.
    if (*end != '\0' || value <= 0) return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::string plainRefusal(std::string_view, std::string_view, const RestAnswer& answer) {
    return fmt::format("HTTP {}: {}", answer.status, serverBodyForMessage(trimSpace(answer.body)));
}

// Sets the request's credentials the way `auth` says.
void authenticate(HttpRequest& request, const RestAuth& auth) {
    switch (auth.scheme) {
        case RestAuth::Scheme::None:
            break;
        case RestAuth::Scheme::Token:
            request.headers.emplace_back("Authorization", "token " + auth.secret);
            break;
        case RestAuth::Scheme::Bearer:
            request.headers.emplace_back("Authorization", "Bearer " + auth.secret);
            break;
        case RestAuth::Scheme::Basic:
            request.basicAuth = std::pair{auth.name, auth.secret};
            break;
        case RestAuth::Scheme::KeyHeader:
            request.headers.emplace_back(auth.name, auth.secret);
            // Naming the header here tells the HTTP client that it carries a secret, which it
            // could not know from a header name chosen by the service.
            request.credentialHeaders.push_back(auth.name);
            break;
    }
}

// Returns -1 for anything but a hex digit, which unescape() uses to recognise a malformed escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` (and '+' as a space where `plusIsSpace`); a '%' not followed by two hex
// digits stays as it is.
std::string unescape(std::string_view text, bool plusIsSpace) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test comes first so that both digits are inside the text before they are
        // read; "%4" at the end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the character '/'.
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (plusIsSpace && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::chrono::milliseconds callLimit(std::chrono::milliseconds limit) {
    // The environment is read again on each call and wins even over a shorter limit.
    if (const auto forced = limitFromEnvironment()) return *forced;
    return limit;
}

RestCall callForTarget(std::string method, std::string_view target) {
    RestCall call;
    call.method = std::move(method);
    const auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Splits at '/' before decoding, so an escaped "%2F" stays inside its segment instead of
    // making a new one. "/a%2Fb/c" gives the segments "a/b" and "c".
    while (!path.empty()) {
        const auto slash = path.find('/');
        call.path.push_back(unescape(path.substr(0, slash), false));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
        // A trailing slash is kept as an empty last segment: "/a/" gives "a" and "", which
        // pathOf() writes as "/a/" again.
        if (path.empty()) call.path.emplace_back();
    }
    if (question == std::string_view::npos) return call;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Skips the empty pieces that "a=1&&b=2" or a trailing '&' leaves.
        if (!pair.empty()) {
            const auto equals = pair.find('=');
            // Only the first '=' separates, so "k=a=b" has the value "a=b". A key without '=' gets
            // an empty value and is therefore sent again as "k=". '+' means a space here but not
            // in the path.
            call.query.emplace_back(unescape(pair.substr(0, equals), true),
                                    equals == std::string_view::npos
                                        ? std::string()
                                        : unescape(pair.substr(equals + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return call;
}

RefusalWording serviceRefusal(std::string service) {
    // The returned function owns the service name, so it can outlive this call.
    return [service = std::move(service)](std::string_view, std::string_view,
                                          const RestAnswer& answer) {
        return fmt::format("{} returned HTTP {}: {}", service, answer.status,
                           serverBodyForMessage(trimSpace(answer.body)));
    };
}

ErrorKind statusKind(int status) {
    switch (status) {
        case 401:
            return ErrorKind::Unauthorized;
        case 403:
            return ErrorKind::Forbidden;
        case 404:
            return ErrorKind::NotFound;
        case 409:
            return ErrorKind::Conflict;
        case 422:
            return ErrorKind::Unprocessable;
        case 429:
            return ErrorKind::RateLimited;
        default:
            // call() refuses no 2xx answer, so this kind appears only when a caller asks for the
            // kind or refusal of a success directly. Redirects and unlisted 4xx statuses, such as
            // 302 or 400, end up as Refused.
            if (status >= 200 && status <= 299) return ErrorKind::Other;
            return status >= 500 && status <= 599 ? ErrorKind::ServerError : ErrorKind::Refused;
    }
}

std::string segmentEscape(std::string_view text) {
    // As whole segments, "." and ".." have a special meaning in URL paths: they stand for the
    // current and the parent level. Longer names that contain dots, such as "a..b", take the
    // ordinary route below.
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    return pathSegmentEscape(text);
}

Result<nlohmann::json> decodeAnswer(std::string_view body, JsonExtent extent) {
    auto value = extent == JsonExtent::Whole ? json::parse(body) : json::parseFirst(body);
    // Whatever kind the reader reported is replaced, so callers can tell an unreadable body from a
    // transport failure by its kind.
    if (!value) return fail(value.error().withKind(ErrorKind::Undecodable));
    return value;
}

Error undecodable(const Error& error, std::string_view context) {
    return Error(fmt::format("{}: {}", context, error.message()), ErrorKind::Undecodable);
}

RestClient::RestClient(std::string baseUrl, RestAuth auth, RestOptions options, HttpClient http)
    : baseUrl_(std::move(baseUrl)),
      auth_(std::move(auth)),
      options_(std::move(options)),
      http_(std::move(http)) {
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
    // refusal() calls this function without checking it, and calling an empty std::function
    // throws.
    if (!options_.refusal) options_.refusal = plainRefusal;
}

RestClient RestClient::withAuth(RestAuth auth) const {
    RestClient copy = *this;
    copy.auth_ = std::move(auth);
    return copy;
}

std::chrono::milliseconds RestClient::limitFor(std::chrono::milliseconds limit) const {
    // The call's own limit comes before the client's, and the environment before both. With no
    // limit on the call, 30 s in the options and 500 in the environment, the result is 500 ms.
    return callLimit(limit.count() > 0 ? limit : options_.limit);
}

// A call without segments gives an empty string, not "/", so its URL is the bare base URL.
std::string RestClient::pathOf(const RestCall& call) {
    std::string path;
    for (const auto& segment : call.path) {
        path += '/';
        path += segmentEscape(segment);
    }
    return path;
}

std::string RestClient::targetOf(const RestCall& call) {
    std::string target = pathOf(call);
    // '?' goes before the first pair and '&' before each later one; without pairs neither is
    // written.
    char separator = '?';
    for (const auto& [key, value] : call.query) {
        target += separator;
        target += queryEscape(key);
        target += '=';
        target += queryEscape(value);
        separator = '&';
    }
    return target;
}

Result<RestAnswer> RestClient::send(const RestCall& call) const {
    HttpRequest request;
    request.method = call.method;
    const std::string target = targetOf(call);
    request.url = baseUrl_ + target;
    // Authentication on the call replaces the client's entirely, so RestAuth::none() sends that
    // one call without credentials.
    authenticate(request, call.auth ? *call.auth : auth_);
    // Header names are case-insensitive in HTTP, so "accept" in the options also suppresses the
    // default Accept.
    const auto named = [this](std::string_view name) {
        return std::any_of(
            options_.headers.begin(), options_.headers.end(),
            [name](const auto& header) { return equalFoldAscii(header.first, name); });
    };
    request.headers.insert(request.headers.end(), options_.headers.begin(), options_.headers.end());
    if (!named("Accept")) request.headers.emplace_back("Accept", "application/json");
    if (call.json) {
        if (!named("Content-Type"))
            request.headers.emplace_back("Content-Type", "application/json");
        request.body = *call.json;
    }
    // Runs after the method, URL and body are settled, since a signature over them must match what
    // is sent.
    if (options_.computedHeaders) {
        // The target as the server sees it: the base URL's own path first.
        const auto authority = baseUrl_.find("://");
        const auto pathStart =
            authority == std::string::npos ? std::string::npos : baseUrl_.find('/', authority + 3);
        const std::string basePath =
            pathStart == std::string::npos ? std::string() : baseUrl_.substr(pathStart);
        for (auto& header :
             options_.computedHeaders(call.method, basePath + target, request.body)) {
            request.headers.push_back(std::move(header));
        }
    }
    request.timeout = limitFor(call.limit);
    request.bodyLimit = call.bodyLimit;
    auto response = http_.send(request);
    // Only a missing response is an error here; a 404 or 500 is returned as an answer for the
    // caller to judge.
    if (!response) return fail(response.error());
    return RestAnswer{response->status, std::move(response->body), std::move(response->headers)};
}

Result<RestAnswer> RestClient::call(const RestCall& call) const {
    auto answer = send(call);
    if (!answer) return answer;
    // Transport errors have already been returned above, so a refusal is always built from a real
    // answer.
    if (!answer->succeeded()) return fail(refusal(call, *answer));
    return answer;
}

Error RestClient::refusal(const RestCall& call, const RestAnswer& answer) const {
    // The wording receives the path without the query, so parameter values do not reach it through
    // that argument.
    return Error(options_.refusal(call.method, pathOf(call), answer), statusKind(answer.status));
}

}  // namespace orvak::net
