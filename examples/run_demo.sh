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

# A virtual GigE camera and the camera demo, together in a private network
# namespace (the library streams only over a non-loopback interface).
gige_tool="$build/bin/keltsim_gige"
gige_demo="$build/bin/zem_gige_demo"
if [[ -x $gige_tool && -x $gige_demo ]]; then
  if unshare --net true 2>/dev/null; then
    echo "--- a virtual GigE camera in a private network ---"
    "$gige_tool" --private-network -- "$gige_demo" 192.168.77.1 3 || status=$?
  else
    echo "--- GigE demo skipped: private network namespaces are not allowed here ---"
  fi
fi
exit $status
