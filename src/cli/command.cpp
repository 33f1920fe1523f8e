/*
 * Holds the command tree and answers questions about names, children, flag values and output
 * streams. A parent owns its children through unique_ptr, while each child keeps a raw pointer
 * back; persistent flags and streams are inherited by climbing that pointer until something is
 * found. The typed flag getters go through typedFlag, which ends the program on misuse. The free
 * execute functions at the end set the root's streams, run the tree and turn its result into an
 * exit status.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

namespace orvak::cli {
namespace {

// A flag asked for under a wrong name or type is a bug in the caller, not a user error.
[[noreturn]] void misuse(const Command& command, std::string_view name, std::string_view problem) {
    // std::cerr is unit-buffered, so the message is out before abort, which need not flush open
    // streams.
    std::cerr << fmt::format("orvak: flag \"{}\" of command \"{}\": {}\n", name,
                             command.commandPath(), problem);
    std::abort();
}

// Accepts two types so that a getter can read either; getters for a single type pass it twice. The
// reference points into the flag set of the command or of an ancestor.
const Flag& typedFlag(const Command& command, std::string_view name, FlagType a, FlagType b) {
    const Flag* flag = command.lookupFlag(name);
    if (flag == nullptr) misuse(command, name, "not defined");
    if (flag->type() != a && flag->type() != b) misuse(command, name, "read with the wrong type");
    return *flag;
}

}  // namespace

Command::Command(std::string use_, std::string shortHelp_, std::string longHelp_)
    : use(std::move(use_)), shortHelp(std::move(shortHelp_)), longHelp(std::move(longHelp_)) {}

Command::~Command() = default;

std::string Command::name() const {
    // A use of "opened-pr <pr>" gives opened-pr. Without a blank, find returns npos and substr
    // takes the whole string.
    const auto end = use.find(' ');
    return use.substr(0, end);
}

bool Command::hasNameOrAlias(std::string_view word) const {
    if (word == name()) return true;
    return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// The child must not be null. The returned reference stays valid as more children are added,
// because a growing vector moves the unique_ptrs and not the commands. Duplicate names are not
// rejected here; findChild then returns the one added first.
Command& Command::addCommand(std::unique_ptr<Command> child) {
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

Command* Command::findChild(std::string_view nameOrAlias) const {
    for (const auto& child : children_) {
        if (child->hasNameOrAlias(nameOrAlias)) return child.get();
    }
    return nullptr;
}

std::vector<const Command*> Command::sortedCommands() const {
    std::vector<const Command*> sorted;
    sorted.reserve(children_.size());
    for (const auto& child : children_) sorted.push_back(child.get());
    // Children with equal names keep the order in which they were added.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Command* a, const Command* b) { return a->name() < b->name(); });
    return sorted;
}

bool Command::hasAvailableSubCommands() const {
    // A child without an action counts only if something below it can run, hence the recursion. A
    // hidden child is skipped together with its whole subtree.
    return std::any_of(children_.begin(), children_.end(), [](const auto& child) {
        return !child->hidden && (child->runnable() || child->hasAvailableSubCommands());
    });
}

Command& Command::root() {
    Command* node = this;
    while (node->parent_ != nullptr) node = node->parent_;
    return *node;
}

const Command& Command::root() const {
    const Command* node = this;
    while (node->parent_ != nullptr) node = node->parent_;
    return *node;
}

std::string Command::commandPath() const {
    if (parent_ == nullptr) return name();
    return parent_->commandPath() + " " + name();
}

std::string Command::useLine() const {
    std::string line = parent_ == nullptr ? use : parent_->commandPath() + " " + use;
    // A use that already places [flags] is left as written, so the marker does not appear twice.
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
    return line;
}

const Flag* Command::lookupFlag(std::string_view flagName) const {
    // A name defined more than once resolves to the nearest definition, so a command can shadow a
    // persistent flag of its ancestors.
    if (const Flag* flag = flags_.find(flagName)) return flag;
    for (const Command* node = this; node != nullptr; node = node->parent_) {
        if (const Flag* flag = node->persistentFlags_.find(flagName)) return flag;
    }
    return nullptr;
}

std::string Command::flagString(std::string_view flagName) const {
    return typedFlag(*this, flagName, FlagType::String, FlagType::String).stringValue();
}

int Command::flagInt(std::string_view flagName) const {
    return static_cast<int>(typedFlag(*this, flagName, FlagType::Int, FlagType::Int).intValue());
}

std::int64_t Command::flagInt64(std::string_view flagName) const {
    // Widening an int loses nothing, so both integer types are accepted here, while flagInt
    // refuses an Int64 flag, whose value might not fit.
    return typedFlag(*this, flagName, FlagType::Int64, FlagType::Int).intValue();
}

bool Command::flagBool(std::string_view flagName) const {
    return typedFlag(*this, flagName, FlagType::Bool, FlagType::Bool).boolValue();
}

std::vector<std::string> Command::flagStrings(std::string_view flagName) const {
    return typedFlag(*this, flagName, FlagType::StringArray, FlagType::StringArray).stringsValue();
}

bool Command::flagChanged(std::string_view flagName) const {
    const Flag* flag = lookupFlag(flagName);
    // misuse does not return, so the pointer is not null below.
    if (flag == nullptr) misuse(*this, flagName, "not defined");
    return flag->changed();
}

std::ostream& Command::out() const {
    // The nearest command with a stream of its own decides. Setting the root's stream therefore
    // serves the whole tree, and a subcommand can still have its own.
    for (const Command* node = this; node != nullptr; node = node->parent_) {
        if (node->out_ != nullptr) return *node->out_;
    }
    return std::cout;
}

std::ostream& Command::err() const {
    for (const Command* node = this; node != nullptr; node = node->parent_) {
        if (node->err_ != nullptr) return *node->err_;
    }
    return std::cerr;
}

std::ostream& Command::rawOut() const {
    for (const Command* node = this; node != nullptr; node = node->parent_) {
        if (node->rawOut_ != nullptr) return *node->rawOut_;
    }
    // Falls back to out() and not straight to std::cout, so redirecting the normal output also
    // redirects raw bytes when no raw stream is set.
    return out();
}

void Command::setRawOutput(std::ostream& rawStream) { rawOut_ = &rawStream; }

void Command::setOutput(std::ostream& outStream, std::ostream& errStream) {
    out_ = &outStream;
    err_ = &errStream;
}

int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
    // The root keeps these pointers after the call returns, so the streams must still exist if the
    // tree is used again.
    root.setOutput(out, err);
    auto result = root.execute(args);
    if (!result) {
        err << result.error().message() << '\n';
        err.flush();
        return 1;
    }
    out.flush();
    return 0;
}

int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, std::ostream& rawOut) {
    root.setRawOutput(rawOut);
    const int status = execute(root, args, out, err);
    // Flushed whatever the status, so raw bytes written before a failure are passed on too.
    rawOut.flush();
    return status;
}

}  // namespace orvak::cli
