#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine. Idempotent:
# packages already present are not touched.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-pil python3-sipbuild sip-tools
  iproute2
  clang libclang-rt-dev # the fuzz targets (libFuzzer)
  clang-format          # scripts/check_format.sh
  gdb                   # the stacks of a test's helper process that does not end or report in time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Runs apt-get, waiting while another package manager run (an unattended upgrade on a freshly
# booted machine, a second terminal) holds the package locks: apt's own wait covers the dpkg
# lock, the retries cover the package lists lock of `apt-get update`. Gives up after
# KELT_APT_WAIT seconds (default 600).
apt_get() {
  local waited=0 limit=${KELT_APT_WAIT:-600} log
  log=$(mktemp)
  while :; do
    if $sudo apt-get -o DPkg::Lock::Timeout="$limit" "$@" 2>"$log"; then
      cat "$log" >&2
      rm -f "$log"
      return 0
    fi
    if ! grep -q "Could not get lock\|Unable to lock\|is another process using it" "$log" ||
       [ "$waited" -ge "$limit" ]; then
      cat "$log" >&2
      rm -f "$log"
      [ "$waited" -lt "$limit" ] ||
        echo "setup.sh: the package manager stayed busy for ${limit}s; try again later" >&2
      return 1
    fi
    [ "$waited" -gt 0 ] || echo "setup.sh: waiting for another package manager run to finish ..." >&2
    sleep 5
    waited=$((waited + 5))
  done
}

# Says which packages are missing and the command that installs them, for root to run.
tell_root() {
  echo "setup.sh: missing packages: ${missing[*]}" >&2
  echo "setup.sh: $1; as root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
}

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      tell_root "only root can install them and there is no sudo here"
      exit 1
    fi
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt_get update -qq &&
         apt_get install -y -qq --no-install-recommends "${missing[@]}"; }; then
    [ -z "$sudo" ] || tell_root "the install through sudo failed"
    exit 1
  fi
fi
