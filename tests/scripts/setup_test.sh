#!/usr/bin/env bash
# Runs scripts/setup.sh as an ordinary user would, on a machine that lacks packages: with a PATH
# of stand-ins (dpkg-query reports the packages of KELT_FAKE_MISSING missing, id says user 1000,
# apt-get and sudo record that they ran), so nothing needs root and nothing is installed.
# Usage: setup_test.sh SOURCE_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/setup_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "setup_test: $*" >&2; exit 1; }

bin=$tmp/bin
mkdir "$bin"
# The tools setup.sh uses besides the stand-ins.
for tool in grep cat rm mktemp sleep; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'STANDIN'
#!/bin/bash
package=${!#}
case " $KELT_FAKE_MISSING " in
  *" $package "*) echo "dpkg-query: no packages found matching $package" >&2; exit 1 ;;
esac
printf 'install ok installed'
STANDIN
cat >"$bin/id" <<'STANDIN'
#!/bin/bash
[ "$1" = -u ] && echo 1000
STANDIN
cat >"$bin/apt-get" <<'STANDIN'
#!/bin/bash
echo "apt-get $*" >>"$KELT_FAKE_CALLS"
exit 1
STANDIN
sudo_standin='#!/bin/bash
echo "sudo $*" >>"$KELT_FAKE_CALLS"
echo "sudo: a password is required" >&2
exit 1'
chmod +x "$bin/dpkg-query" "$bin/id" "$bin/apt-get" # the links above point at the system's tools

bash=$(command -v bash)
# Runs setup.sh; its exit status goes to $tmp/status, standard error to $tmp/err.
run_setup() {
  : >"$tmp/calls"
  local status=0
  env -i PATH="$bin" KELT_FAKE_MISSING="$1" KELT_FAKE_CALLS="$tmp/calls" \
    "$bash" "$source/scripts/setup.sh" >"$tmp/out" 2>"$tmp/err" || status=$?
  echo "$status" >"$tmp/status"
}
expect_told() {
  local why=$1 what
  [[ $(cat "$tmp/status") -ne 0 ]] || fail "$why: setup.sh succeeded"
  what=$(cat "$tmp/err")
  grep -qx "setup.sh: missing packages: cmake gdb" <<<"$what" ||
    fail "$why: the missing packages are not named: $what"
  grep -qx "  apt-get update && apt-get install -y --no-install-recommends cmake gdb" <<<"$what" ||
    fail "$why: no command for root: $what"
  if grep -q "command not found" <<<"$what"; then fail "$why: $what"; fi
}

# Nothing missing: nothing runs.
run_setup ""
[[ $(cat "$tmp/status") -eq 0 ]] || fail "nothing missing: $(cat "$tmp/err")"
[[ ! -s $tmp/calls ]] || fail "nothing missing, yet it ran: $(cat "$tmp/calls")"

# Two packages missing, no sudo: the user is told what root is to run, and nothing runs.
run_setup "cmake gdb"
expect_told "without sudo"
[[ ! -s $tmp/calls ]] || fail "without sudo, it ran: $(cat "$tmp/calls")"

# Two packages missing, and sudo refuses: the same.
printf '%s\n' "$sudo_standin" >"$bin/sudo"
chmod +x "$bin/sudo"
run_setup "cmake gdb"
expect_told "sudo refusing"
grep -q "^sudo apt-get" "$tmp/calls" || fail "sudo was not asked"

echo "setup.sh tells an ordinary user without sudo what to install"
