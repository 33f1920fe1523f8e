/*
 * Stores flags with their defaults and current values, and converts text to the type of each flag.
 * A FlagSet creates and owns its flags; the typed add functions give each one its default, which
 * also becomes its current value. Parsing then calls set, which marks the flag as changed, and
 * reset returns it to the default and clears the mark. The changed mark also decides whether a
 * required flag counts as given and whether a list still holds its default.
 */
#include "cli/flags.h"

#include <algorithm>
#include <limits>

#include "cli/go_number.h"

namespace orvak::cli {

Flag::Flag(std::string name, FlagType type, std::string usage)
    : name_(std::move(name)), type_(type), usage_(std::move(usage)) {}

Flag& Flag::withShorthand(char letter) {
    shorthand_ = letter;
    return *this;
}

Flag& Flag::markRequired() {
    required_ = true;
    return *this;
}

// A list is joined with commas inside brackets, so {"a", "b"} gives "[a,b]" and an empty list
// gives "[]".
std::string Flag::defaultText() const {
    switch (type_) {
        case FlagType::String:
            return defaultString_;
        case FlagType::Int:
        case FlagType::Int64:
            return std::to_string(defaultInteger_);
        case FlagType::Bool:
            return defaultBoolean_ ? "true" : "false";
        case FlagType::StringArray: {
            std::string text = "[";
            for (std::size_t i = 0; i < defaultStrings_.size(); ++i) {
                if (i > 0) text += ',';
                text += defaultStrings_[i];
            }
            return text + "]";
        }
    }
    return {};
}

std::string Flag::typeName() const {
    switch (type_) {
        case FlagType::String:
            return "string";
        case FlagType::Int:
            return "int";
        case FlagType::Int64:
            return "int64";
        case FlagType::Bool:
            // Empty because a bool flag can stand without a value.
            return "";
        case FlagType::StringArray:
            return "stringArray";
    }
    return {};
}

// On a conversion error the old value and the changed mark stay as they were. Setting a flag to
// its default value still marks it as changed.
Result<void> Flag::set(std::string_view text) {
    switch (type_) {
        case FlagType::String:
            string_ = std::string(text);
            break;
        case FlagType::Int:
        case FlagType::Int64: {
            // digits leaves out the sign bit, so one is added: a 32-bit int has 31 digits and
            // gives 32 bits.
            const int bits = type_ == FlagType::Int ? std::numeric_limits<int>::digits + 1 : 64;
            auto value = parseGoInt(text, bits);
            if (!value) return fail(value.error());
            integer_ = *value;
            break;
        }
        case FlagType::Bool: {
            auto value = parseGoBool(text);
            if (!value) return fail(value.error());
            boolean_ = *value;
            break;
        }
        case FlagType::StringArray:
            // The first use replaces the default list and later uses append: with default {"a"},
            // giving b and then c results in {"b", "c"}. This works only because changed_ is set
            // after the switch.
            if (!changed_) strings_.clear();
            strings_.emplace_back(text);
            break;
    }
    changed_ = true;
    return ok();
}

void Flag::reset() {
    string_ = defaultString_;
    integer_ = defaultInteger_;
    boolean_ = defaultBoolean_;
    strings_ = defaultStrings_;
    changed_ = false;
}

// Like the other default setters, this resets the flag, so a value set earlier is lost. Defaults
// therefore belong before parsing.
void Flag::setDefaultString(std::string value) {
    defaultString_ = std::move(value);
    reset();
}

void Flag::setDefaultInt(std::int64_t value) {
    defaultInteger_ = value;
    reset();
}

void Flag::setDefaultBool(bool value) {
    defaultBoolean_ = value;
    reset();
}

void Flag::setDefaultStrings(std::vector<std::string> value) {
    defaultStrings_ = std::move(value);
    reset();
}

// Each flag is allocated separately, so the returned reference and the pointers handed out by find
// stay valid when the vector grows.
Flag& FlagSet::add(std::string name, FlagType type, std::string usage) {
    flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(usage)));
    return *flags_.back();
}

Flag& FlagSet::addString(std::string name, std::string defaultValue, std::string usage) {
    Flag& flag = add(std::move(name), FlagType::String, std::move(usage));
    flag.setDefaultString(std::move(defaultValue));
    return flag;
}

Flag& FlagSet::addInt(std::string name, int defaultValue, std::string usage) {
    Flag& flag = add(std::move(name), FlagType::Int, std::move(usage));
    flag.setDefaultInt(defaultValue);
    return flag;
}

Flag& FlagSet::addInt64(std::string name, std::int64_t defaultValue, std::string usage) {
    Flag& flag = add(std::move(name), FlagType::Int64, std::move(usage));
    flag.setDefaultInt(defaultValue);
    return flag;
}

Flag& FlagSet::addBool(std::string name, bool defaultValue, std::string usage) {
    Flag& flag = add(std::move(name), FlagType::Bool, std::move(usage));
    flag.setDefaultBool(defaultValue);
    return flag;
}

Flag& FlagSet::addStrings(std::string name, std::vector<std::string> defaultValue,
                          std::string usage) {
    Flag& flag = add(std::move(name), FlagType::StringArray, std::move(usage));
    flag.setDefaultStrings(std::move(defaultValue));
    return flag;
}

// Returns the earliest added flag of that name, or null when there is none.
Flag* FlagSet::find(std::string_view name) const {
    for (const auto& flag : flags_) {
        if (flag->name() == name) return flag.get();
    }
    return nullptr;
}

Flag* FlagSet::findShorthand(char letter) const {
    // '\0' marks a flag without a shorthand; without this test it would match the first such flag.
    if (letter == '\0') return nullptr;
    for (const auto& flag : flags_) {
        if (flag->shorthand() == letter) return flag.get();
    }
    return nullptr;
}

}  // namespace orvak::cli
