#!/bin/bash
# Builds the trigger command-language fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for the given number of seconds (default 60).
# Usage: tests/fuzz/run_trigger_fuzz.sh [seconds] [extra libFuzzer options...]
set -euo pipefail

seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${KELT_FUZZ_DIR:-$root/build/trigger-fuzz}
mkdir -p "$out/corpus"

clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/hal/core" -I"$root/hal/units" -I"$root/nuv" \
    "$root/tests/fuzz/trigger_command_fuzz.cpp" \
    "$root/hal/units/trigger_unit.cpp" "$root/hal/units/trigger_unit_command.cpp" \
    "$root/hal/core/auto_critical_section.cpp" "$root/hal/core/kelt_error.cpp" \
    -lpthread -o "$out/trigger_command_fuzz"

# Seeds: one valid text per command family, each behind a firmware-selecting byte.
seed() { printf '%b%s' "$1" "$2" > "$out/corpus/seed-$3"; }
seed '\x07' 'trigout0_mux=gena,invert trigout3_mux=trigin5' trigout
seed '\x07' 'gena_mux=extern0 genb_tlow=1ms genb_thigh=80ns gena_tdelay=2us' gen
seed '\x07' 'muxintern0=high,invert muxintern5=lut1 muxintern2=trigin4' mux
seed '\x06' 'dividera=4,trigin5_falling dividera_reset=trigintern3 multipliera=1/4' divider
seed '\x87' 'countera_on=5 countera=100,trigintern2_both counterb_start=on counterb_reset=auto' counter
seed '\x07' 'lut0=!(trigin0|trigintern3)&trigin1 lut3=(trigin2&!trigin3)|trigintern1' lut
seed '\x07' 'countera,reset' get

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/trigger_command_fuzz" -max_total_time="$seconds" -max_len=600 \
    -dict="$root/tests/fuzz/trigger_command.dict" -artifact_prefix="$out/" "$@" "$out/corpus"
