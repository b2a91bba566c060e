#!/usr/bin/env bash
# Builds the BMP reader fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for the given number of seconds (default 60) on all cores.
# Usage: tests/fuzz/run_bmp_fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
out=build/fuzz
mkdir -p "$out/corpus"

clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Icamera camera/bmp/bitmap_loader.cpp camera/bmp/mapped_file.cpp tests/fuzz/bmp_reader_fuzz.cpp \
  -o "$out/bmp_reader_fuzz"

# Seeds: one small valid file of each supported kind.
/usr/bin/python3 - "$out/corpus" <<'PY'
import struct, sys
folder = sys.argv[1]
def bmp(width, height, bits, palette=b"", reserved=0):
    stride = (bits * width + 31) // 32 * 4
    offset = 54 + len(palette)
    pixels = bytes((i * 7) % 256 for i in range(stride * abs(height)))
    header = b"BM" + struct.pack("<IIIIiiHHIIiiII", offset + len(pixels), reserved, offset, 40, width, height,
                                 1, bits, 0, len(pixels), 0, 0, len(palette) // 4, 0)
    return header + palette + pixels
grey = b"".join(bytes((i, i, i, 0)) for i in range(256))
seeds = {
    "rgb24": bmp(5, 3, 24), "rgbx32": bmp(3, -2, 32), "grey_gb": bmp(6, 2, 8, grey, 0xB23F8A24),
    "colour": bmp(4, 4, 8, bytes([1, 2, 3, 0, 40, 50, 60, 0])),
}
for name, data in seeds.items():
    open(f"{folder}/{name}.bmp", "wb").write(data)
PY

jobs=$(nproc)
cd "$out"
rm -f crash-* leak-* oom-* fuzz-*.log
./bmp_reader_fuzz corpus -max_total_time="$seconds" -max_len=4096 \
  -jobs="$jobs" -workers="$jobs" -print_final_stats=1 2>&1 | tail -n 40
# With -jobs each worker logs to fuzz-N.log; a crash leaves crash-* files.
if compgen -G "crash-*" >/dev/null || compgen -G "leak-*" >/dev/null || compgen -G "oom-*" >/dev/null; then
  echo "fuzzing found a failure: see $out" >&2
  exit 1
fi
