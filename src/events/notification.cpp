/*
 * Picks three string values off a JSON body without building a document, and writes the stored
 * record of a chat message. The parser drives a handler in which a key event at the top level
 * chooses a target, and the value event that follows stores into that target and clears it.
 * Results are taken only after the whole body has parsed, so a malformed tail discards what was
 * already picked.
 */
#include "events/notification.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "events/wakeup_event.h"

namespace orvak::events {
namespace {

// One wanted key: the value of its exact occurrence, and of its best case-folded one.
struct WantedKey {
    std::string_view name;
    std::optional<std::string> exact;
    std::optional<std::string> foldedKey;
    std::string folded;

    // An exact match wins even when its value was not a string: {"event": 5, "Event": "x"} gives
    // "", because the number stored an empty exact value.
    std::string value() const { return exact ? *exact : (foldedKey ? folded : std::string()); }
};

// Validates the document and picks the wanted keys' values off its top-level object as the
// parser goes, so that the body is read once and nothing is built from it.
class FieldPicker final : public nlohmann::json_sax<nlohmann::json> {
public:
    WantedKey event{"event", {}, {}, {}};
    WantedKey room{"matrix_room_id", {}, {}, {}};
    WantedKey requestId{"request_id", {}, {}, {}};

    bool null() override { return value({}); }
    bool boolean(bool) override { return value({}); }
    bool number_integer(number_integer_t) override { return value({}); }
    bool number_unsigned(number_unsigned_t) override { return value({}); }
    bool number_float(number_float_t, const string_t&) override { return value({}); }
    bool string(string_t& text) override { return value(text); }
    bool binary(binary_t&) override { return value({}); }
    bool start_object(std::size_t) override {
        // An object that is itself the value of a wanted key uses up the target here and counts as
        // "", so no string inside it can be taken for that key's value.
        value({});
        if (depth_ == 0) topIsObject_ = true;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        value({});
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        target_ = nullptr;
        if (depth_ != 1 || !topIsObject_) return true;
        for (WantedKey* wanted : {&event, &room, &requestId}) {
            if (name == wanted->name) {
                target_ = wanted;
                targetExact_ = true;
            } else if (equalFoldAscii(name, wanted->name)) {
                target_ = wanted;
                targetExact_ = false;
                targetKey_ = name;
            }
        }
        return true;
    }
    // Returning false makes sax_parse fail, which readNotification turns into nullopt.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A value at any depth; only one right after a wanted key of the top-level object counts.
    bool value(std::string_view text) {
        if (target_ == nullptr) return true;
        WantedKey& wanted = *target_;
        target_ = nullptr;
        if (targetExact_) {
            wanted.exact = std::string(text);
        } else if (!wanted.foldedKey || targetKey_ <= *wanted.foldedKey) {
            // The smallest key in byte order wins, and `<=` lets a repeat of the same key replace
            // its earlier value: "Event" followed by "EVENT" keeps the latter, as 'V' sorts before
            // 'v'.
            wanted.foldedKey = targetKey_;
            wanted.folded = std::string(text);
        }
        return true;
    }

    int depth_ = 0;
    bool topIsObject_ = false;
    WantedKey* target_ = nullptr;
    bool targetExact_ = false;
    std::string targetKey_;
};

}  // namespace

std::optional<NotificationFields> readNotification(std::string_view body) {
    FieldPicker picker;
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &picker)) return std::nullopt;
    return NotificationFields{picker.event.value(), picker.room.value(), picker.requestId.value()};
}

std::string chatMessageRecord(const std::string& roomId, const std::string& sender,
                              const std::string& body) {
    // The ordered object keeps insertion order, so the order of these assignments is the order of
    // the keys in the record.
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["comment"] = body;
    record["event"] = kEventMatrixMessage;
    record["matrix_room_id"] = roomId;
    record["matrix_source"] = true;
    record["user"] = sender;
    return json::write(record);
}

}  // namespace orvak::events
