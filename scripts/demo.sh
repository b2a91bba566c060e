#!/usr/bin/env bash
# Builds the kit and runs the demonstration against the virtual controller.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset release >/dev/null
# Only what the demonstration runs: the libraries, the virtual controller and its tools, and
# the demo programs (not the test suites and benchmarks).
cmake --build --preset release --target \
  KELTHAL NUVInterface ZEMCamera keltsim keltsim_tool keltsim_io_tool keltsim_models_tool \
  keltsim_gige_tool kelt_demo zem_demo zem_gige_demo storage_demo camera_link_demo \
  kelt_periphery_demo keltsim_periphery_tool strobe_demo
exec bash examples/run_demo.sh build/release
