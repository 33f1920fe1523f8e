/*
 * Fills in a shell script template and writes it out as an executable that stands in for kubectl.
 * The C++ side and the script share nothing but files under one state directory: setup methods
 * leave files that the script looks for on its next run, and the reading methods parse the records
 * it writes. A file name or format therefore has to change on both sides.
 */
#include "support/fake_kubectl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvak::testing {
namespace {

// The script; @STATE@ is the state directory, @PASSWORD@ the workload's admin password (single
// quoted).
constexpr const char* kScript = R"SH(#!/bin/sh
# Stand-in for kubectl in tests.
state='@STATE@'
id=$$
printf '%s\0' "$@" > "$state/call-$id.args"
cat > "$state/call-$id.stdin"
echo "$id" >> "$state/calls"

sub=''; user=''; script=''; prev=''
for a in "$@"; do
  if [ "$prev" = manage ] && [ -z "$sub" ]; then sub=$a; fi
  if [ "$prev" = -c ]; then script=$a; fi
  user=$a; prev=$a
done

if [ -n "$sub" ]; then
  if [ -f "$state/on-$sub.sh" ]; then . "$state/on-$sub.sh"; fi
  case "$sub" in
    register-user)
      if [ -e "$state/users/$user" ]; then
        echo "Registering user $user"
        echo "Error: User already exists" >&2
        exit 1
      fi
      : > "$state/users/$user"
      echo "User $user registered"
      exit 0;;
    issue-compatibility-token)
      if [ ! -e "$state/users/$user" ]; then echo "Error: User not found" >&2; exit 1; fi
      echo "2026-01-01T00:00:00Z INFO mas_cli: issuing token" >&2
      echo "Compatibility token issued: mct_$(printf '%s' "$user" | tr -c 'A-Za-z0-9' '_')_$id"
      exit 0;;
  esac
  echo "fake kubectl: unknown subcommand $sub" >&2
  exit 2
fi

if [ -n "$script" ]; then
  prelude='n=0
/opt/bitnami/keycloak/bin/kcadm.sh() {
  n=$((n+1))
  printf "%s\0" "$@" > "'"$state"'/kcadm-$n.args"
  if [ "$1" = config ] && [ -e "'"$state"'/fail-login" ]; then
    echo "Invalid user credentials [invalid_grant]" >&2
    return 1
  fi
  echo "kcadm $1 done"
}'
  KEYCLOAK_ADMIN_PASSWORD=@PASSWORD@ exec bash -c "$prelude
$script"
fi

echo "fake kubectl: unexpected call: $*" >&2
exit 2
)SH";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// scanned again; turning ' into '\'' would otherwise never end. `from` must not be empty.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'. The shell
// then expands nothing in the value, such as the $$ in the password.
std::string singleQuoted(const std::string& value) {
    return "'" + replaceAll(value, "'", "'\\''") + "'";
}

// A NUL ends each part rather than separating two, so "a\0\0" gives "a" and "". Text behind the
// last NUL is dropped.
std::vector<std::string> splitNul(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

FakeKubectl::FakeKubectl() {
    std::filesystem::create_directories(dir_.file("state/users"));
    std::string script = replaceAll(kScript, "@STATE@", dir_.file("state"));
    // The template has no quotes around this placeholder, unlike the state path, so the value
    // brings its own.
    script = replaceAll(script, "@PASSWORD@", singleQuoted(kAdminPassword));
    dir_.writeFile("bin/kubectl", script, 0755);
}

std::string FakeKubectl::binDir() const { return dir_.file("bin"); }

std::string FakeKubectl::searchPath() const {
    const char* path = std::getenv("PATH");
    return binDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

void FakeKubectl::addMasUser(const std::string& user) const {
    dir_.writeFile("state/users/" + user, "");
}

// The script sources this file in its own shell before its built-in answers, so `exit` ends the
// whole call and a snippet without it falls through to the built-in answer.
void FakeKubectl::onMas(const std::string& subcommand, const std::string& snippet) const {
    dir_.writeFile("state/on-" + subcommand + ".sh", snippet + "\n");
}

void FakeKubectl::failKeycloakLogin() const { dir_.writeFile("state/fail-login", ""); }

std::vector<KubectlCall> FakeKubectl::calls() const {
    std::vector<KubectlCall> calls;
    if (!std::filesystem::exists(dir_.file("state/calls"))) return calls;
    std::istringstream ids(dir_.readFile("state/calls"));
    // The script appends its id after writing the args and stdin files, so an id listed here has
    // both.
    for (std::string id; std::getline(ids, id);) {
        calls.push_back({splitNul(dir_.readFile("state/call-" + id + ".args")),
                         dir_.readFile("state/call-" + id + ".stdin")});
    }
    return calls;
}

std::vector<std::vector<std::string>> FakeKubectl::kcadmCalls() const {
    std::vector<std::vector<std::string>> calls;
    // The shell function raises its counter before it writes, so numbering starts at 1; with files
    // 1 and 2 present the loop ends at 3.
    for (int n = 1;
         std::filesystem::exists(dir_.file("state/kcadm-" + std::to_string(n) + ".args")); ++n) {
        calls.push_back(splitNul(dir_.readFile("state/kcadm-" + std::to_string(n) + ".args")));
    }
    return calls;
}

std::string FakeKubectl::canaryPath() const { return dir_.file("canary"); }

}  // namespace orvak::testing
