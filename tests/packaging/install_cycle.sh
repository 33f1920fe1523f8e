#!/usr/bin/env bash
# Installs, removes and purges the package built by the packaging fixture with the real dpkg, and
# checks that each step leaves the machine as the README's "Uninstall" paragraph says. It runs in
# a private mount namespace whose /etc, /usr, /var and /srv are overlays on the real ones, so the
# machine itself is never changed. Needs root, unshare and overlayfs; exits 77 (skipped) without.
#   install_cycle.sh PACKAGE_DIR
set -euo pipefail

package_dir=$1
skip() {
  echo "skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root"
command -v dpkg >/dev/null && command -v unshare >/dev/null || skip "no dpkg or unshare"
package=$(ls "$package_dir"/*.deb 2>/dev/null | head -n 1)
[ -n "$package" ] || skip "no package in $package_dir"

if [ "${ORVAK_IN_NAMESPACE:-}" != "1" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The namespace ends with the script: its mounts and everything written through them go away.
  ORVAK_IN_NAMESPACE=1 ORVAK_OVERLAY_DIR=$work exec unshare --mount --propagation private \
    "$0" "$@"
fi

for dir in /etc /usr /var /srv; do
  name=$(basename "$dir")
  mkdir -p "$ORVAK_OVERLAY_DIR/$name/upper" "$ORVAK_OVERLAY_DIR/$name/work" "$dir"
  mount -t overlay overlay \
    -o "lowerdir=$dir,upperdir=$ORVAK_OVERLAY_DIR/$name/upper,workdir=$ORVAK_OVERLAY_DIR/$name/work" \
    "$dir" || skip "no overlay mount of $dir"
done

passes=0
failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passes=$((passes + 1))
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
absent() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
user_exists() { getent passwd orvak >/dev/null; }
no_user() { ! getent passwd orvak >/dev/null && ! getent group orvak >/dev/null; }
no_unit_links() { [ -z "$(find /etc/systemd/system -path '*.wants/orvak-*' 2>/dev/null)" ]; }

# A machine with an earlier orvak gone, as the README's install starts from.
dpkg --purge orvak >/dev/null 2>&1 || true

echo "== install"
dpkg -i "$package"
check "orvak and orvak-relay in /usr/bin" test -x /usr/bin/orvak -a -x /usr/bin/orvak-relay
check "the orvak user" user_exists
check "/etc/orvak" test -d /etc/orvak
check "/var/lib/orvak owned by orvak" test "$(stat -c %U /var/lib/orvak)" = orvak
check "/srv/orvak owned by orvak" test "$(stat -c %U /srv/orvak)" = orvak
check "adduser is a dependency" grep -q adduser <(dpkg-query -W -f='${Depends}' orvak)
check "bash-completion is recommended" grep -q bash-completion \
  <(dpkg-query -W -f='${Recommends}' orvak)

# What an administrator adds: settings, enabled units, the services' state and a slot.
cp /usr/share/orvak/env/relay.env /etc/orvak/relay.env
systemctl enable orvak-relay.service orvak-dispatcher.service orvak-wakeup@1.service \
  orvak-wakeup@2.service
mkdir -p /var/lib/private/orvak-relay /srv/orvak/orvak-slot-1
ln -sfn private/orvak-relay /var/lib/orvak-relay
touch /var/lib/private/orvak-relay/relay-state.db /srv/orvak/orvak-slot-1/README.md

echo "== remove"
dpkg -r orvak
check "the programs are gone" absent /usr/bin/orvak
check "the units are gone" absent /usr/lib/systemd/system/orvak-relay.service
check "no link to a removed unit" no_unit_links
check "the settings stay" test -f /etc/orvak/relay.env
check "the state stays" test -f /var/lib/private/orvak-relay/relay-state.db
check "the orvak user stays" user_exists

echo "== purge"
output=$(dpkg -P orvak 2>&1)
echo "$output"
for path in /etc/orvak /var/lib/orvak /var/lib/orvak-relay /var/lib/private/orvak-relay; do
  check "$path is removed" absent "$path"
  check "the purge names $path" grep -q " $path" <<<"$output"
done
check "the user and group orvak are removed" no_user
check "the purge names the user" grep -q "user:orvak" <<<"$output"
check "the slots' worktrees stay" test -f /srv/orvak/orvak-slot-1/README.md
check "the purge says it kept /srv/orvak" grep -q "kept /srv/orvak" <<<"$output"

# Purged with no worktree left: /srv/orvak goes too.
dpkg -i "$package" >/dev/null
rm -rf /srv/orvak/orvak-slot-1
dpkg -P orvak >/dev/null
check "an empty /srv/orvak is removed" absent /srv/orvak
check "nothing of the package is left" absent /usr/share/orvak

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
