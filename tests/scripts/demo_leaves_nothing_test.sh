#!/usr/bin/env bash
# Runs the demonstration (examples/run_demo.sh) with a /dev/shm of its own, empty at the start,
# in a mount namespace of its own (as an ordinary user inside a user namespace of its own): the
# demonstration runs fully and leaves nothing there, every program of it having shared the
# virtual controller's registry, which goes with the controller.
# Usage: demo_leaves_nothing_test.sh BUILD_DIR SOURCE_DIR
# Exits 77 with the reason where this system allows no such namespace.
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/demo_leaves_nothing.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "demo_leaves_nothing_test: $*" >&2; exit 1; }

if [[ $(id -u) -eq 0 ]]; then
  unshare=(unshare --mount --propagation private)
else
  unshare=(unshare --map-root-user --mount --propagation private)
fi
if ! why_not=$("${unshare[@]}" mount -t tmpfs kelt-demo-shm /dev/shm 2>&1); then
  echo "skipped: no mount namespace with a /dev/shm of its own here: $why_not"
  exit 77
fi

# In the namespace: a fresh /dev/shm, what it holds before and after, the demo's status.
"${unshare[@]}" bash -c '
  set -u
  mount -t tmpfs -o mode=1777 kelt-demo-shm /dev/shm || exit 1
  ls -A /dev/shm >"$3/before"
  bash "$1/examples/run_demo.sh" "$2" >"$3/transcript" 2>&1
  echo $? >"$3/status"
  ls -A /dev/shm >"$3/after"
' inner "$source" "$build" "$tmp" || fail "the namespace could not be set up"

[[ ! -s $tmp/before ]] || fail "the fresh /dev/shm held $(cat "$tmp/before")"
if [[ $(cat "$tmp/status") -ne 0 ]]; then
  cat "$tmp/transcript" >&2
  fail "the demonstration failed"
fi
grep -q "^--- a directory of bitmap files as a camera ---$" "$tmp/transcript" ||
  fail "the camera demonstration did not run"
if [[ -s $tmp/after ]]; then
  cat "$tmp/transcript" >&2
  fail "the demonstration left in /dev/shm: $(tr '\n' ' ' <"$tmp/after")"
fi
echo "the demonstration ran fully and left /dev/shm as it found it"
