#!/usr/bin/env bash
# The soak: worker processes open, use and close every kind of device of a virtual machine at
# random while some are SIGKILLed in mid-call and the virtual driver injects faults; afterwards
# the next process to load must find nothing of the dead in the registry and every device usable.
#
#   bash scripts/soak.sh [SECONDS [WORKERS [MAX_KILLS]]]     default 60 s, 4 workers, 1000 kills
#
# Bounded in time (SECONDS) and in kills (MAX_KILLS). Prints the operations done, the processes
# killed and the faults injected. KELT_PRESET picks the build (default debug).
set -euo pipefail
cd "$(dirname "$0")/.."

preset=${KELT_PRESET:-debug}
build=$PWD/build/$preset
if [ ! -x "$build/bin/soak_test" ] || [ ! -x "$build/bin/device_churn_helper" ]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j3 --target soak_test device_churn_helper
fi

KELT_SOAK_SECONDS=${1:-60} KELT_SOAK_WORKERS=${2:-4} KELT_SOAK_MAX_KILLS=${3:-1000} \
    timeout $(( ${1:-60} + 300 )) "$build/bin/soak_test" --gtest_brief=1
