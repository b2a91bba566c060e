#!/usr/bin/env bash
# Runs the GigE tests (CTest label "gige", pytest mark "gige") once more as an ordinary user, who
# gets network namespaces only inside a user namespace of its own. Run by scripts/test.sh as root.
# Usage: scripts/gige_as_user.sh PRESET (the tests of build/PRESET, in the environment of the
# test preset)
#
# The user (KELT_ORDINARY_USER, default kelt-ordinary) is created when missing. The checkout may
# be out of its reach (a home directory 0700): the tests, keltsim_gige, the libraries, the
# Python modules and tests are copied to a fresh directory under /tmp, and the tests run from
# there through a CTest file of their own. A test skipped there fails the run: this path is to
# stay tested. Where this system gives an ordinary user no user namespace, the run is left out
# with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $# -ne 1 ]]; then
  echo "usage: $0 PRESET" >&2
  exit 2
fi
preset=$1
build=$PWD/build/$preset
user=${KELT_ORDINARY_USER:-kelt-ordinary}
if [[ $(id -u) -ne 0 ]]; then
  echo "gige_as_user.sh: needs root to run as $user" >&2
  exit 2
fi

# Another run may create the user at the same moment: only a user still missing is an error.
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user" ||
    id -u "$user" >/dev/null
fi

copy=$(mktemp -d /tmp/kelt-gige-user.XXXXXX)
trap 'rm -rf "$copy"' EXIT
mkdir "$copy/bin" "$copy/lib" "$copy/tests" "$copy/tmp"
cp tests/tsan.supp "$copy/tests/"

# The CTest file of the copy: the "gige" cases of the build, with their paths in the copy.
ctest --test-dir "$build" -L gige --show-only=json-v1 >"$copy/tests.json"
python3 - "$build" "$copy" <<'EOF'
import json, os, shutil, sys

build, copy = sys.argv[1], sys.argv[2]
tests = json.load(open(os.path.join(copy, "tests.json")))["tests"]
programs = {"keltsim_gige"}
lines = []
def quoted(text):
    return "[==[" + str(text) + "]==]"
for test in tests:
    program = os.path.basename(test["command"][0])
    programs.add(program)
    command = [os.path.join(copy, "bin", program)] + test["command"][1:]
    lines.append("add_test(%s %s)" % (quoted(test["name"]), " ".join(map(quoted, command))))
    properties = ["WORKING_DIRECTORY", quoted(copy)]
    for p in test.get("properties", []):
        if p["name"] in ("TIMEOUT", "SKIP_REGULAR_EXPRESSION"):
            value = ";".join(p["value"]) if isinstance(p["value"], list) else p["value"]
            properties += [p["name"], quoted(value)]
    lines.append("set_tests_properties(%s PROPERTIES %s)" %
                 (quoted(test["name"]), " ".join(properties)))
open(os.path.join(copy, "CTestTestfile.cmake"), "w").write("\n".join(lines) + "\n")
for program in sorted(programs):
    shutil.copy2(os.path.join(build, "bin", program), os.path.join(copy, "bin", program))
EOF
cp -a "$build"/lib/*.so* "$copy/lib/"
if [[ -d $build/python ]]; then
  cp -a "$build/python" "$build/CMakeCache.txt" "$copy/"
  cp -a tests/python "$copy/tests/python"
  rm -rf "$copy/tests/python/__pycache__"
fi
chmod -R a+rX "$copy"
# The directory is the user's (CTest writes its logs there); the files in it stay root's.
chown "$user:" "$copy" "$copy/tmp"
chmod 700 "$copy/tmp"

# The environment of the test preset (a sanitizer's options), its source paths in the copy.
mapfile -t preset_env < <(python3 - "$preset" "$copy" <<'EOF'
import json, sys
preset, copy = sys.argv[1], sys.argv[2]
for p in json.load(open("CMakePresets.json")).get("testPresets", []):
    if p["name"] == preset:
        for name, value in p.get("environment", {}).items():
            print(name + "=" + value.replace("${sourceDir}", copy))
EOF
)
as_user=(runuser -u "$user" -- env -i PATH="$PATH" HOME=/nonexistent TMPDIR="$copy/tmp"
         LD_LIBRARY_PATH="$copy/lib" "${preset_env[@]}")

if ! why_not=$("${as_user[@]}" "$copy/bin/keltsim_gige" --check-private-network 2>&1); then
  echo "--- GigE tests as the ordinary user $user left out: ${why_not#keltsim_gige: } ---"
  exit 0
fi

echo "--- the GigE tests as the ordinary user $user ---"
status=0
(cd "$copy" && "${as_user[@]}" ctest --test-dir "$copy" -j "$(nproc)" --output-on-failure \
  --no-tests=error) >"$copy/ctest.log" 2>&1 || status=$?
cat "$copy/ctest.log"
if grep -q "(Skipped)" "$copy/ctest.log"; then
  echo "gige_as_user.sh: GigE tests were skipped for the ordinary user" >&2
  status=1
fi

if [[ -d $copy/python ]]; then
  pytest_status=0
  (cd "$copy" && "${as_user[@]}" KELT_BUILD_DIR="$copy" /usr/bin/python3 -m pytest -q \
    -p no:cacheprovider -m gige -rs tests/python) >"$copy/pytest.log" 2>&1 || pytest_status=$?
  cat "$copy/pytest.log"
  if [[ $pytest_status -ne 0 && $pytest_status -ne 5 ]]; then # 5: no case carries the mark
    status=1
  elif grep -q "SKIPPED" "$copy/pytest.log"; then
    echo "gige_as_user.sh: GigE pytest cases were skipped for the ordinary user" >&2
    status=1
  fi
fi
exit $status
