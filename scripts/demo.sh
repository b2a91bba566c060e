#!/usr/bin/env bash
# Builds the kit and runs the demonstration against the virtual controller.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# The demo preset is the release build for the virtual controller: it carries the virtual
# microcontroller's boot loader, so the PoE firmware update runs.
cmake --preset demo >/dev/null
# Only what the demonstration runs: the libraries, the virtual controller and its tools, and
# the demo programs (not the test suites and benchmarks).
cmake --build --preset demo --target \
  KELTHAL NUVInterface ZEMCamera keltsim keltsim_tool keltsim_io_tool keltsim_models_tool \
  keltsim_gige_tool kelt_demo zem_demo zem_gige_demo storage_demo camera_link_demo \
  kelt_periphery_demo keltsim_periphery_tool strobe_demo service_demo
exec bash examples/run_demo.sh build/demo
