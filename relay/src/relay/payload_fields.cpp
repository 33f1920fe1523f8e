/*
 * Picks chosen fields out of a JSON text in one pass. PayloadFields::read turns the wanted paths
 * into a tree of nodes kept in a flat vector, then lets PayloadReader fill it as the parser
 * reports tokens. The reader tracks the open containers on a stack and the next value's node in
 * pending_, which key() sets and value() uses up. PayloadFields::at walks the same nodes by name.
 * The vector must be complete before parsing, because the reader refers to it and works with
 * indexes.
 */
#include "relay/payload_fields.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace orvak::relay {

// Follows the parser's tokens with the node of the wanted paths each open container stands at
// (-1 where no wanted path goes), and keeps the values that land on a node.
class PayloadReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit PayloadReader(std::vector<PayloadFields::Node>& nodes) : nodes_(nodes) {}

    bool null() override {
        value(PayloadValue::Kind::Null);
        return true;
    }
    bool boolean(bool b) override {
        if (PayloadValue* v = value(PayloadValue::Kind::Boolean)) v->boolean = b;
        return true;
    }
    bool number_integer(number_integer_t n) override {
        if (PayloadValue* v = value(PayloadValue::Kind::Integer)) v->integer = n;
        return true;
    }
    bool number_unsigned(number_unsigned_t n) override {
        if (PayloadValue* v = value(PayloadValue::Kind::Unsigned)) v->unsignedInteger = n;
        return true;
    }
    // Only the kind is kept, not the number. A whole number too large for 64 bits arrives here
    // too, so it reads as Float.
    bool number_float(number_float_t, const string_t&) override {
        value(PayloadValue::Kind::Float);
        return true;
    }
    bool string(string_t& text) override {
        if (PayloadValue* v = value(PayloadValue::Kind::String)) v->text = std::move(text);
        return true;
    }
    bool binary(binary_t&) override {
        value(PayloadValue::Kind::Binary);
        return true;
    }
    bool start_object(std::size_t) override { return open(PayloadValue::Kind::Object); }
    bool start_array(std::size_t) override { return open(PayloadValue::Kind::Array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        pending_ = -1;
        const int parent = open_.back();
        if (parent < 0 ||
            nodes_[static_cast<std::size_t>(parent)].value.kind != PayloadValue::Kind::Object) {
            return true;
        }
        // Node 0 is the document and has no key, so the search starts at 1. With the wanted path
        // run, status the nodes are run = 1 and status = 2: the key "run" under parent 0 sets
        // pending_ to 1, then "status" under parent 1 sets it to 2.
        for (std::size_t i = 1; i < nodes_.size(); ++i) {
            if (nodes_[i].parent == parent && nodes_[i].name == name) {
                pending_ = static_cast<int>(i);
                // A repeated key replaces what its earlier value held.
                clear(pending_);
                break;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A value of `kind` where the parser is: kept when it lands on a wanted node.
    PayloadValue* value(PayloadValue::Kind kind) {
        // Used up at once, so that one key feeds one value: in "ids":[1,2] the array lands on the
        // node, and its elements find -1 and are dropped.
        const int at = pending_;
        pending_ = -1;
        if (at < 0) return nullptr;
        auto& node = nodes_[static_cast<std::size_t>(at)];
        node.present = true;
        node.value.kind = kind;
        return &node.value;
    }
    bool open(PayloadValue::Kind kind) {
        // The document itself is node 0; a container inside stands at the key before it.
        const int at = open_.empty() ? 0 : pending_;
        if (open_.empty()) pending_ = 0;
        value(kind);
        // Unwanted containers are pushed too, as -1, so that close() pops in step and the keys
        // inside them find no wanted parent.
        open_.push_back(at);
        return true;
    }
    bool close() {
        open_.pop_back();
        pending_ = -1;
        return true;
    }
    // Forgets what was read at `node` and below it.
    void clear(int node) {
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            for (int up = static_cast<int>(i); up >= 0;
                 up = nodes_[static_cast<std::size_t>(up)].parent) {
                if (up == node) {
                    nodes_[i].present = false;
                    nodes_[i].value = PayloadValue{};
                    break;
                }
            }
        }
    }

    std::vector<PayloadFields::Node>& nodes_;
    std::vector<int> open_;  // per open container: its node, or -1
    int pending_ = -1;       // the node the next value lands on, or -1
};

Result<PayloadFields> PayloadFields::read(std::string_view text,
                                          std::initializer_list<PayloadPath> paths) {
    PayloadFields fields;
    fields.nodes_.push_back(Node{});
    for (const auto& path : paths) {
        int parent = 0;
        for (const auto key : path) {
            int found = -1;
            // Paths with a common start share its nodes: issue, number and issue, title make three
            // nodes, not four.
            for (std::size_t i = 1; i < fields.nodes_.size() && found < 0; ++i) {
                const Node& node = fields.nodes_[i];
                if (node.parent == parent && node.name == key) found = static_cast<int>(i);
            }
            if (found < 0) {
                fields.nodes_.push_back(Node{std::string(key), parent, false, {}});
                found = static_cast<int>(fields.nodes_.size() - 1);
            }
            parent = found;
        }
    }
    PayloadReader reader(fields.nodes_);
    if (auto parsed = json::parseEvents(text, reader); !parsed) return fail(parsed.error());
    return fields;
}

// An empty path gives the document's own node. A JSON null gives a value of Kind::Null, not
// nullptr. The pointer leads into nodes_, so it must not outlive this object.
const PayloadValue* PayloadFields::at(PayloadPath path) const {
    int at = 0;
    for (const auto key : path) {
        int found = -1;
        for (std::size_t i = 1; i < nodes_.size() && found < 0; ++i) {
            if (nodes_[i].parent == at && nodes_[i].name == key) found = static_cast<int>(i);
        }
        if (found < 0) return nullptr;
        at = found;
    }
    const Node& node = nodes_[static_cast<std::size_t>(at)];
    return node.present ? &node.value : nullptr;
}

}  // namespace orvak::relay
