#!/bin/bash
# Builds the file-table reader fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for the given number of seconds (default 60).
# Usage: tests/fuzz/run_file_table_fuzz.sh [seconds] [extra libFuzzer options...]
set -euo pipefail

seconds=${1:-60}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${KELT_FUZZ_DIR:-$root/build/file-table-fuzz}
mkdir -p "$out/corpus"

clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/hal/core" -I"$root/nuv" \
    "$root/tests/fuzz/file_table_fuzz.cpp" "$root/hal/core/file_table.cpp" \
    -o "$out/file_table_fuzz"

# Seeds: the microcontroller's layout (area 0x30000, 0xD0000 bytes, 16 KB blocks) with an empty
# table, two files, and a table with nested, duplicate and 16-character entries.
/usr/bin/python3 - "$out/corpus" <<'PY'
import struct, sys
folder = sys.argv[1]
def entry(name, start, size, version=0, marker=0xABCD1234):
    return struct.pack("<I16sIII", marker, name[:16], start, size, version)
geometry = struct.pack("<III", 0x30000, 0xD0000, 0x4000)
seeds = {
    "empty": geometry + bytes(256),
    "two": geometry + entry(b"Tiva_PoE.bin", 0x30000, 0x8000, 10100) + entry(b"boot", 0x38000, 0x4000),
    "odd": geometry + entry(b"a", 0x30000, 0x10000) + entry(b"b", 0x34000, 0x4000)
           + entry(b"ABCDEFGHIJKLMNOP", 0xFFFFC000, 0x8000) + entry(b"a", 0x2C000, 0x8000)
           + entry(b"c", 0x30000, 0, 0, 0),
}
for name, data in seeds.items():
    with open(f"{folder}/seed-{name}", "wb") as f:
        f.write(data.ljust(12 + 256, b"\0"))
PY

ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$out/file_table_fuzz" -max_total_time="$seconds" -max_len=300 \
    -artifact_prefix="$out/" "$@" "$out/corpus"
