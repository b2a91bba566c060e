#!/usr/bin/env bash
# Installs the kit into a temporary prefix, builds examples/first_program against the installed
# tree alone - once through the CMake package, once through pkg-config - and runs both on the
# virtual controller, checking the digital output they set through keltsim_io. Then imports the
# installed Python modules from the prefix.
# Usage: installed_tree_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/installed_tree.XXXXXX")
machine=$tmp/machine
cleanup() {
  "$build/bin/keltsim" destroy "$machine" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "installed_tree_test: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/NUV_Interface.h include/nuv_unit_interfaces.h include/nuv_device_facades.h \
         include/ZEM_CameraInterface.h lib/libKELTHAL.so.1 lib/libNUVInterface.so.1 \
         lib/libZEMCamera.so.1 lib/cmake/Kelt/KeltConfig.cmake lib/pkgconfig/nuvinterface.pc; do
  [[ -e $prefix/$f ]] || fail "$f was not installed"
done

# 1. find_package(Kelt)
cmake -S "$source/examples/first_program" -B "$tmp/with_cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/with_cmake" >/dev/null

# 2. pkg-config
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs nuvinterface)
[[ $flags != *"$source"* && $flags != *"$build"* ]] || fail "pkg-config points into the kit: $flags"
mkdir -p "$tmp/with_pkg_config"
# shellcheck disable=SC2086
c++ -std=c++17 -Wall -Wextra -Werror -o "$tmp/with_pkg_config/drive_output" \
  "$source/examples/first_program/drive_output.cpp" $flags -Wl,-rpath,"$prefix/lib"

for program in "$tmp/with_cmake/drive_output" "$tmp/with_pkg_config/drive_output"; do
  resolved=$(ldd "$program" | awk '/libNUVInterface/ {print $3}')
  [[ $resolved == "$prefix/lib/"* ]] || fail "$program loads libNUVInterface from $resolved"

  "$build/bin/keltsim" create "$machine" --board kelt5 --board kelt2 >/dev/null
  "$build/bin/keltsim_models" module "$machine" 0 0 dio
  [[ $("$build/bin/keltsim_io" outputs "$machine" 0 0) == 0x00 ]] || fail "outputs not off at start"
  KELTSIM_DIR=$machine LD_PRELOAD=$build/lib/libkeltsim.so "$program"
  levels=$("$build/bin/keltsim_io" outputs "$machine" 0 0)
  [[ $levels == 0x05 ]] || fail "$program: outputs $levels, expected 0x05"
  "$build/bin/keltsim" destroy "$machine"
done

# 3. The Python modules, imported from the prefix in a folder unrelated to the kit.
if [[ -e $build/python ]]; then
  shopt -s nullglob
  module_dirs=("$prefix"/lib/python3*/dist-packages)
  [[ ${#module_dirs[@]} -eq 1 ]] || fail "Python modules not installed"
  (cd "$tmp" && PYTHONPATH=${module_dirs[0]} /usr/bin/python3 -c "
import nuv, zem
for m in (nuv, zem):
    assert m.__file__.startswith('$prefix/'), m.__file__
print('zem', zem.get_version())
") || fail "installed Python modules do not import"
  # zem alone loads the installed libZEMCamera, which brings libNUVInterface and libKELTHAL
  # from beside itself.
  (cd "$tmp" && PYTHONPATH=${module_dirs[0]} /usr/bin/python3 -c "
import zem
mapped = {line.split()[-1] for line in open('/proc/self/maps') if len(line.split()) == 6}
for library in ('libZEMCamera.so.1', 'libNUVInterface.so.1', 'libKELTHAL.so.1'):
    assert any(p.startswith('$prefix/lib/' + library) for p in mapped), library
") || fail "the installed libZEMCamera does not load libNUVInterface and libKELTHAL"
fi
echo "installed tree: CMake package, pkg-config and Python modules work"
