#!/usr/bin/env bash
# Runs the demonstration program on a virtual controller in a temporary directory.
# Usage: examples/run_demo.sh BUILD_DIR [demo arguments...]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [demo arguments...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
tool="$build/bin/keltsim"
iotool="$build/bin/keltsim_io"
modeltool="$build/bin/keltsim_models"
demo="$build/bin/kelt_demo"
preload="$build/lib/libkeltsim.so"
for f in "$tool" "$iotool" "$modeltool" "$demo" "$preload"; do
  [[ -e $f ]] || { echo "$0: $f is missing; build the project first" >&2; exit 1; }
done

top=$(mktemp -d "${TMPDIR:-/tmp}/kelt_demo.XXXXXX")
machine="$top/machine"
cleanup() {
  "$tool" destroy "$machine" 2>/dev/null || true
  rm -rf "$top"
}
trap cleanup EXIT

# Runs a program on the virtual controller. Every program that loads the kit runs so, the camera
# programs too (libZEMCamera loads libKELTHAL): the registry it shares with other processes is
# then the machine's, and goes with the machine.
on_machine=(env KELTSIM_DIR="$machine" LD_PRELOAD="$preload${LD_PRELOAD:+:$LD_PRELOAD}")

# A controller with a Camera Link grabber, a second-generation controller, a controller board
# on internal PCI, an I/O unit on USB and a Camera Link PCIe card.
"$tool" create "$machine" --board kelt5 --board kelt5_cl --board kelt2 --board drc0 --board drn2 \
  --board pcie_cl
# Behind them: a PoE board on the KELT2, a PoE board on the DRC0's port 'SyncA' and a KELT4; the
# KELT2 and the DRC0 carry camera-trigger/strobe modules, the DRC0 a digital I/O module too.
"$modeltool" add "$machine" kelt2_poe 2
"$modeltool" add "$machine" pcie_poe 3 0
"$modeltool" add "$machine" kelt4 3
"$modeltool" module "$machine" 2 1 trigger_strobe
"$modeltool" module "$machine" 3 0 dio
"$modeltool" module "$machine" 3 2 trigger_strobe
# The KELT5 carries a digital I/O module in slot 0, and its FPGA (1.0.0.80) reports 24
# multiplexer lines.
"$tool" set "$machine" 0 0x41200000 1 0
"$tool" set "$machine" 0 0x12000000 1 1000080
"$tool" set "$machine" 0 0x12000000 8 0x1804
"$tool" show "$machine"

# Input 0 of that module rises once the demo waits for it.
"$iotool" inputs "$machine" 0 0 0x01 --when-waiting 10000 &
stimulus=$!

status=0
"${on_machine[@]}" "$demo" "$@" || status=$?

wait "$stimulus" || true
echo "--- requests the virtual driver received (keltsim log DIR shows each one) ---"
"$tool" log "$machine" --summary

# A file in the file table of the KELT2's PoE board, listed and read back.
storage_demo="$build/bin/storage_demo"
if [[ -x $storage_demo ]]; then
  echo "--- a file in the PoE board's flash ---"
  "${on_machine[@]}" "$storage_demo" || status=$?
fi

# Service functions: the KELT2's serial number, temperature (26.5 degrees at its sensor) and an
# FPGA image update; the serial number and a microcontroller firmware update of the DRC0's PoE
# board, which restarts into the new version (the virtual microcontroller's boot events follow);
# the port states of the KELT2's PoE board (two cameras powered) and an action command counting
# the edges of the KELT2's multiplexer output 0.
service_demo="$build/bin/service_demo"
if [[ -x $service_demo ]]; then
  echo "--- service functions, Power- and Trigger-over-Ethernet ---"
  "$tool" set "$machine" 2 0x14000000 4 0x1A80
  "$modeltool" poe "$machine" 2 0 0 powered 2
  "$modeltool" poe "$machine" 2 0 1 powered 3
  "$modeltool" poe "$machine" 2 0 2 searching
  "${on_machine[@]}" "$service_demo" || status=$?
  echo "the PCIe PoE board's microcontroller:"
  "$modeltool" mcu "$machine" 3 0 | grep -E '^(version|event (restart|booted|in boot|no boot))'
fi

# An LED on strobe output 2 of the KELT2 (channel 0 of its module in slot 1): 20 mA per DAC code
# from code 30, calibrated, regulated and pulsed.
strobe_demo="$build/bin/strobe_demo"
if [[ -x $strobe_demo ]]; then
  echo "--- a calibrated, regulated LED strobe ---"
  "$modeltool" led "$machine" 2 2 20 30
  "${on_machine[@]}" "$strobe_demo" || status=$?
fi

# Camera Link images through the grabber's DMA channel, checked against the camera's pattern.
cl_demo="$build/bin/camera_link_demo"
if [[ -x $cl_demo ]]; then
  echo "--- Camera Link images from the grabber's DMA engine ---"
  "${on_machine[@]}" "$cl_demo" || status=$?
fi

# The I/O scheduler, the status display and an RS-232 port: the KELT5's scheduler 0 (the FPGA
# reports two) emits pulses at timer positions, the DRC0's FPGA announces its display (feature
# bit 4), and the far end of the PCIe grabber's first serial port answers a line.
periphery_tool="$build/bin/keltsim_periphery"
periphery_demo="$build/bin/kelt_periphery_demo"
if [[ -x $periphery_tool && -x $periphery_demo ]]; then
  echo "--- I/O scheduler, status display and RS-232 ---"
  "$tool" set "$machine" 0 0xB4000000 1 0x200
  "$tool" set "$machine" 3 0x12000000 8 0x14
  "$periphery_tool" timer "$machine" 0 0 5000 --when-queued 3 10000 &
  timer=$!
  "$periphery_tool" reply "$machine" 5 0 10000 'hello from the far end\n' &
  far_end=$!
  "${on_machine[@]}" "$periphery_demo" || status=$?
  wait "$timer" || status=1
  wait "$far_end" || status=1
  echo "pulses the virtual scheduler fired:"
  "$periphery_tool" pulses "$machine" 0 0
  echo "the status display:"
  "$periphery_tool" lcd "$machine" 3
fi

# The camera library's file camera: a directory of bitmaps replayed as a camera.
file_demo="$build/bin/zem_demo"
if [[ -x $file_demo ]]; then
  echo "--- a directory of bitmap files as a camera ---"
  "${on_machine[@]}" "$file_demo" || status=$?
fi

# A virtual GigE camera and the camera demo, together in a private network
# namespace (the library streams only over a non-loopback interface); without root, inside a
# user namespace of the camera program's own.
gige_tool="$build/bin/keltsim_gige"
gige_demo="$build/bin/zem_gige_demo"
if [[ -x $gige_tool && -x $gige_demo ]]; then
  if why_not=$("$gige_tool" --check-private-network 2>&1); then
    echo "--- a virtual GigE camera in a private network ---"
    "$gige_tool" --private-network -- "${on_machine[@]}" "$gige_demo" 192.168.77.1 3 || status=$?
  else
    echo "--- GigE demo skipped: ${why_not#keltsim_gige: } ---"
  fi
fi
exit $status
