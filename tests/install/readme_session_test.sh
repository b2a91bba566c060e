#!/usr/bin/env bash
# Runs the example session of README.md (the part between the readme-session markers) as a
# user would type it, so that the README cannot drift from the kit: its sh blocks run in order
# in one shell, stopping at the first failing command; its C++ block must be the file the
# session copies. Paths under /tmp/ move into a temporary folder, and the build folder is the
# one under test.
# Usage: readme_session_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/readme_session.XXXXXX")
cleanup() {
  "$build/bin/keltsim" destroy "$tmp/mymachine" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "readme_session_test: $*" >&2; exit 1; }

# Fenced blocks of the session: "sh" blocks into the script, the "cpp" block into its own file.
awk -v script="$tmp/session.sh" -v program="$tmp/readme_program.cpp" '
  /<!-- readme-session: begin -->/ { inside = 1; next }
  /<!-- readme-session: end -->/   { inside = 0; next }
  !inside { next }
  /^```sh$/  { out = script; next }
  /^```cpp$/ { out = program; next }
  /^```$/    { out = ""; next }
  out != ""  { print > out }
' "$source/README.md"
[[ -s $tmp/session.sh ]] || fail "no session found in README.md"
cmp -s "$tmp/readme_program.cpp" "$source/examples/first_program/drive_output.cpp" ||
  fail "README.md's program differs from examples/first_program/drive_output.cpp"

# /tmp/ first: the build folder under test may itself lie below /tmp.
sed -i -e "s|/tmp/|$tmp/|g" -e "s|\\\$kit/build/debug|$build|g" "$tmp/session.sh"
grep -q "$tmp/mymachine" "$tmp/session.sh" || fail "the session no longer uses /tmp/mymachine"

transcript=$tmp/transcript
(cd "$source" && env -u KELTSIM_DIR -u LD_PRELOAD -u PYTHONPATH -u PKG_CONFIG_PATH \
   bash -euo pipefail "$tmp/session.sh") >"$transcript" 2>&1 ||
  { cat "$transcript" >&2; fail "a command of the session failed"; }

# What the session promises: the C++ program sets 0x05, the Python lines 0x0A, and the machine
# is gone at the end.
grep -q "^outputs 0 and 2 are on$" "$transcript" || { cat "$transcript" >&2; fail "program output"; }
levels=$(grep -x "0x[0-9A-F][0-9A-F]" "$transcript" | tr '\n' ' ')
[[ $levels == "0x05 0x0A " ]] || { cat "$transcript" >&2; fail "outputs read $levels"; }
[[ ! -e $tmp/mymachine ]] || fail "the session left its machine"
echo "README session: all commands work as written"
[[ -z ${KELT_SHOW_TRANSCRIPT:-} ]] || cat "$transcript"
