#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites through CTest, then
# the Python suites with Debian's interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_format.sh

preset=${KELT_PRESET:-debug}
cmake --preset "$preset"
cmake --build --preset "$preset"
# CTest runs the GoogleTest suites and a short run of each fuzz target.
ctest --preset "$preset" -j "$(nproc)" --timeout 300

# The one-minute soak (processes killed in mid-call, driver faults); scripts/soak.sh runs longer.
KELT_PRESET="$preset" bash scripts/soak.sh 60

# The tsan preset builds no Python modules: its run ends with CTest and the soak. Under asan,
# tests/python/conftest.py preloads the AddressSanitizer runtime into Debian's interpreter.
if grep -q '^KELT_BUILD_PYTHON:BOOL=ON$' "build/$preset/CMakeCache.txt"; then
  KELT_BUILD_DIR="$PWD/build/$preset" /usr/bin/python3 -m pytest -q tests/python
fi

# As root, the GigE tests run once more as an ordinary user, who makes its network namespaces
# inside a user namespace of its own (a run as an ordinary user is that run already).
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/gige_as_user.sh "$preset"
fi
