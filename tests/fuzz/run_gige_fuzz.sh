#!/usr/bin/env bash
# Builds the GigE packet fuzz target with clang (libFuzzer, ASan, UBSan) and
# runs it for the given number of seconds (default 60) on all cores.
# Usage: tests/fuzz/run_gige_fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
out=build/fuzz-gige
mkdir -p "$out/corpus"

clang++ -std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -Icamera camera/gige/gvcp_codec.cpp camera/gige/gvsp_codec.cpp camera/gige/gvsp_block_assembler.cpp \
  tests/fuzz/gige_packet_fuzz.cpp -o "$out/gige_packet_fuzz"

# Seeds: a whole block (leader, payload packets, trailer) for a 100-byte
# payload, the same with a packet missing, and one with the packets reordered.
/usr/bin/python3 - "$out/corpus" <<'PY'
import struct, sys
folder = sys.argv[1]
def packet(block, fmt, pid, data=b"", status=0):
    body = struct.pack(">HHB", status, block, fmt) + pid.to_bytes(3, "big") + data
    return struct.pack(">H", len(body)) + body
def block(block_id, chunks):
    out = [packet(block_id, 1, 0, b"\0" * 36)]
    out += [packet(block_id, 3, i + 1, bytes([i]) * n) for i, n in enumerate(chunks)]
    out.append(packet(block_id, 2, len(chunks) + 1, b"\0" * 8))
    return out
settings = bytes([4 << 1 | 1])  # payload 100, resend allowed
whole = block(7, [40, 40, 20]) + block(8, [40, 40, 20])
seeds = {
    "whole": settings + b"".join(whole),
    "lost": settings + b"".join(whole[:2] + whole[3:]),
    "reordered": settings + b"".join([whole[0], whole[2], whole[1]] + whole[3:]),
    "no_resend": bytes([4 << 1]) + b"".join(whole[:2] + whole[3:]),
    "ack": b"\0" + struct.pack(">H", 12) + struct.pack(">HHHHI", 0, 0x81, 4, 1, 3000),
}
for name, data in seeds.items():
    open(f"{folder}/{name}", "wb").write(data)
PY

jobs=$(nproc)
cd "$out"
rm -f crash-* leak-* oom-* timeout-* fuzz-*.log
./gige_packet_fuzz corpus -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -jobs="$jobs" -workers="$jobs" -print_final_stats=1 2>&1 | tail -n 40
if compgen -G "crash-*" >/dev/null || compgen -G "leak-*" >/dev/null || compgen -G "oom-*" >/dev/null ||
   compgen -G "timeout-*" >/dev/null; then
  echo "fuzzing found a failure: see $out" >&2
  exit 1
fi
