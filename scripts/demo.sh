#!/usr/bin/env bash
# Builds the kit and runs the demonstration against the virtual controller.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec bash examples/run_demo.sh build/release
