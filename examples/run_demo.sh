#!/usr/bin/env bash
# Runs the demonstration program on a virtual controller in a temporary directory.
# Usage: examples/run_demo.sh BUILD_DIR [demo arguments...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [demo arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
tool="$build/bin/keltsim"
demo="$build/bin/kelt_demo"
preload="$build/lib/libkeltsim.so"
for f in "$tool" "$demo" "$preload"; do
  [[ -e $f ]] || { echo "$0: $f is missing; build the project first" >&2; exit 1; }
done

top=$(mktemp -d "${TMPDIR:-/tmp}/kelt_demo.XXXXXX")
machine="$top/machine"
cleanup() {
  "$tool" destroy "$machine" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT

# A controller with a Camera Link grabber, and a second-generation controller.
"$tool" create "$machine" --board kelt5 --board kelt5_cl --board kelt2
"$tool" show "$machine"

status=0
KELTSIM_DIR="$machine" LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}" "$demo" "$@" || status=$?

echo "--- requests the virtual driver received (last 20) ---"
"$tool" log "$machine" | tail -n 20
exit $status
