#!/usr/bin/env bash
# Builds the release preset and runs every benchmark of bench/, printing each one's own report
# and then one table of all results: every row beside a baseline measured in the same run.
#
#   bash scripts/bench.sh [--quick]     --quick: shorter GigE runs
#
# The benchmarks talk only to private virtual machines and, for GigE, to a private network
# namespace (the GigE rows are skipped where one cannot be made).
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

preset=release
build=$PWD/build/$preset
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j3

work=$(mktemp -d /tmp/kelt_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
rows=$work/rows
: >"$rows"

# Runs one benchmark with a time limit, shows its output and keeps its table rows.
run() {
    local name=$1
    shift
    echo "== $name"
    local status=0
    timeout 600 "$@" >"$work/$name.out" 2>&1 || status=$?
    cat "$work/$name.out"
    grep '^| ' "$work/$name.out" >>"$rows" || true
    case $status in
    0) ;;
    77) echo "| $name | skipped | - | - | - |" >>"$rows" ;;
    *) echo "| $name | failed (exit $status) | - | - | - |" >>"$rows" ;;
    esac
}

run register_path "$build/bin/register_path_bench"
run fork "$build/bin/fork_bench"

# Python beside C++ on a machine of its own, made with the virtual controller's tools.
machine=$work/machine
printf 'board kelt5 fpga=1000080 features=0x1804\n' >"$work/machine.conf"
"$build/bin/keltsim" create "$machine" --config "$work/machine.conf" >/dev/null
"$build/bin/keltsim_models" module "$machine" 0 0 dio >/dev/null
if [ -d "$build/python" ]; then
    run python_setbit env KELTSIM_DIR="$machine" LD_PRELOAD="$build/lib/libkeltsim.so" \
        /usr/bin/python3 bench/python_setbit_bench.py "$build"
fi
"$build/bin/keltsim" destroy "$machine" >/dev/null || true

run file_camera "$build/bin/file_camera_bench"
run camera_link_dma "$build/bin/camera_link_dma_bench"
if [ "$quick" = 1 ]; then
    run gige_receiver "$build/bin/gige_receiver_bench" --quick
else
    run gige_receiver "$build/bin/gige_receiver_bench"
fi

echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| Benchmark | Measured | Baseline (same run) | Ratio | Goal |"
echo "|---|---|---|---|---|"
cat "$rows"
