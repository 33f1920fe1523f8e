#pragma once
// Typed command-line flags with GNU syntax: string, int, int64, bool and repeatable string flags,
// their parsing from text and their help layout.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orvak::cli {

/// The value type of a flag.
enum class FlagType { String, Int, Int64, Bool, StringArray };

/// One flag: its name, optional one-letter shorthand, help text, default and current value.
class Flag {
public:
    Flag(std::string name, FlagType type, std::string usage);

    /// Gives the flag a one-letter shorthand (`-r` besides `--repo`); returns the flag for
    /// chaining.
    Flag& withShorthand(char letter);
    /// Makes the flag mandatory: running the command without it fails with the required-flag
    /// message.
    Flag& markRequired();

    const std::string& name() const noexcept { return name_; }
    /// The shorthand letter, or '\0' when there is none.
    char shorthand() const noexcept { return shorthand_; }
    const std::string& usage() const noexcept { return usage_; }
    FlagType type() const noexcept { return type_; }
    bool required() const noexcept { return required_; }
    /// Whether the flag was given on the command line in the current run.
    bool changed() const noexcept { return changed_; }
    /// The default as text, the way help shows it ("x", "5", "false", "[a,b]").
    std::string defaultText() const;
    /// The type's name in help ("string", "int", "int64", "stringArray"; empty for bool).
    std::string typeName() const;

    /// Current value of a string flag.
    const std::string& stringValue() const noexcept { return string_; }
    /// Current value of an int or int64 flag.
    std::int64_t intValue() const noexcept { return integer_; }
    /// Current value of a bool flag.
    bool boolValue() const noexcept { return boolean_; }
    /// Current values of a repeatable string flag (defaults until the first use on the command
    /// line).
    const std::vector<std::string>& stringsValue() const noexcept { return strings_; }

    /// Parses and stores a value given on the command line; a repeatable flag appends it (never
    /// splitting at commas). Errors read like "strconv.ParseInt: parsing \"abc\": invalid syntax".
    Result<void> set(std::string_view text);
    /// Restores the default value and clears `changed()`.
    void reset();

    /// Sets the default value (used by FlagSet when the flag is defined).
    void setDefaultString(std::string value);
    void setDefaultInt(std::int64_t value);
    void setDefaultBool(bool value);
    void setDefaultStrings(std::vector<std::string> value);

private:
    std::string name_;
    FlagType type_;
    std::string usage_;
    char shorthand_ = '\0';
    bool required_ = false;
    bool changed_ = false;

    std::string defaultString_;
    std::int64_t defaultInteger_ = 0;
    bool defaultBoolean_ = false;
    std::vector<std::string> defaultStrings_;

    std::string string_;
    std::int64_t integer_ = 0;
    bool boolean_ = false;
    std::vector<std::string> strings_;
};

/// The flags defined on one command (local or persistent). Flags keep their address for the
/// lifetime of the set, so a returned `Flag&` may be kept.
class FlagSet {
public:
    /// Defines a string flag; `defaultValue` is shown in help as (default "x") when not empty.
    Flag& addString(std::string name, std::string defaultValue, std::string usage);
    /// Defines an int flag (values like Go's strconv.ParseInt with base 0, within int's range).
    Flag& addInt(std::string name, int defaultValue, std::string usage);
    /// Defines an int64 flag.
    Flag& addInt64(std::string name, std::int64_t defaultValue, std::string usage);
    /// Defines a bool flag: `--b` sets true, `--b=false` sets false.
    Flag& addBool(std::string name, bool defaultValue, std::string usage);
    /// Defines a repeatable string flag: each use appends one value, commas are kept.
    Flag& addStrings(std::string name, std::vector<std::string> defaultValue, std::string usage);

    /// The flag with this long name, or nullptr.
    Flag* find(std::string_view name) const;
    /// The flag with this shorthand letter, or nullptr.
    Flag* findShorthand(char letter) const;
    /// All flags in definition order.
    const std::vector<std::unique_ptr<Flag>>& all() const noexcept { return flags_; }
    bool empty() const noexcept { return flags_.empty(); }

private:
    Flag& add(std::string name, FlagType type, std::string usage);

    std::vector<std::unique_ptr<Flag>> flags_;
};

/// The help lines of a list of flags in the usual layout, sorted by name:
/// "  -h, --help          help for x" / "      --repo string   Repository (default \"x\")".
/// Every line ends with a newline; an empty list gives "".
std::string flagUsages(std::vector<const Flag*> flags);

}  // namespace orvak::cli
