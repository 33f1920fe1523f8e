#pragma once
// Reading a few fields of a large JSON payload in one pass, without building a tree of it.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::relay {

/// One field as read: its kind and, for scalars, its value.
struct PayloadValue {
    enum class Kind { Null, String, Integer, Unsigned, Float, Boolean, Object, Array, Binary };
    Kind kind = Kind::Null;
    std::string text;              // Kind::String
    int64_t integer = 0;           // Kind::Integer (negative numbers)
    uint64_t unsignedInteger = 0;  // Kind::Unsigned (whole numbers from 0 up)
    bool boolean = false;          // Kind::Boolean
};

/// A path of object keys from the top of the document, e.g. {"issue", "number"}.
using PayloadPath = std::initializer_list<std::string_view>;

/// The values at chosen paths of one JSON document. As with a parsed tree, a key that occurs
/// twice in one object keeps its last value (and drops what was read below the earlier one);
/// keys match exactly.
class PayloadFields {
public:
    /// Reads `text`, keeping the values at `paths` (and at every prefix of them, so that e.g. the
    /// kind of "run" is known when "run.status" is wanted). Fails with the errors of
    /// json::parse when `text` is not exactly one JSON document.
    static Result<PayloadFields> read(std::string_view text,
                                      std::initializer_list<PayloadPath> paths);

    /// The value at `path` (one of the paths given to read, or a prefix of one); nullptr when
    /// the document has none there.
    const PayloadValue* at(PayloadPath path) const;

    /// The top-level value's kind (Kind::Null for the document "null").
    PayloadValue::Kind topKind() const { return nodes_.front().value.kind; }

    // One key on a wanted path; node 0 is the document itself.
    struct Node {
        std::string name;
        int parent = -1;
        bool present = false;
        PayloadValue value;
    };

private:
    friend class PayloadReader;
    std::vector<Node> nodes_;
};

}  // namespace orvak::relay
