# pytest set-up for the Python modules: imports them from the kit's build tree
# (KELT_BUILD_DIR, default build/debug), where they find the kit's libraries
# through their rpath, and runs the tests on the virtual controller.
import os
import pathlib
import re
import subprocess
import sys

import pytest

_SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KELT_BUILD_DIR", _SOURCE_DIR / "build" / "debug")).resolve()
MODULE_DIR = BUILD_DIR / "python"
VIRTUAL_CONTROLLER = BUILD_DIR / "lib" / "libkeltsim.so"
# Under AddressSanitizer: the interpreter keeps its objects at exit by design,
# so leaks are not reported.
ASAN_OPTIONS_FOR_PYTHON = "detect_leaks=0"

sys.path.insert(0, str(MODULE_DIR))


def preload_environment():
    """What a child process given an environment of its own needs of this
    run's: the preloads and the sanitizers' settings."""
    return {name: os.environ[name] for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
            if name in os.environ}


def _address_sanitizer_runtime():
    """The compiler's AddressSanitizer runtime when the build is sanitized
    with it (the asan preset), else None. The interpreter is not: it must load
    the runtime before any other library, which a preload does."""
    cache = BUILD_DIR / "CMakeCache.txt"
    if not cache.exists():
        return None
    entries = dict(re.findall(r"^(\w+):\w+=(.*)$", cache.read_text(), re.MULTILINE))
    if "address" not in entries.get("KELT_SANITIZE", "").split(","):
        return None
    found = subprocess.run([entries["CMAKE_CXX_COMPILER"], "-print-file-name=libasan.so"],
                           capture_output=True, text=True, check=True).stdout.strip()
    if not os.path.isabs(found):
        raise RuntimeError(f"{entries['CMAKE_CXX_COMPILER']} names no AddressSanitizer runtime")
    return os.path.realpath(found)


def pytest_configure(config):
    """Re-runs pytest with the virtual controller preloaded, so that the
    libraries the modules load (their shared registry included) talk to a
    private virtual machine of this test run instead of the real system. A
    build with AddressSanitizer also gets its runtime preloaded first, and
    the options of ASAN_OPTIONS_FOR_PYTHON."""
    config.addinivalue_line(
        "markers", "gige: a GigE case in a private network namespace (scripts/test.sh runs these "
        "once more as an ordinary user)")
    preload = os.environ.get("LD_PRELOAD", "").split()
    wanted = list(preload)
    asan = _address_sanitizer_runtime()
    if asan and (not wanted or os.path.realpath(wanted[0]) != asan):
        wanted.insert(0, asan)
    if VIRTUAL_CONTROLLER.exists() and str(VIRTUAL_CONTROLLER) not in wanted:
        wanted.append(str(VIRTUAL_CONTROLLER))
    if wanted == preload:
        return
    os.environ["LD_PRELOAD"] = " ".join(wanted)
    if asan:
        # Options given by the caller come last and win.
        os.environ["ASAN_OPTIONS"] = ":".join(filter(None, [ASAN_OPTIONS_FOR_PYTHON,
                                                            os.environ.get("ASAN_OPTIONS")]))
        os.environ.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
        # Objects in memory of their own, so that ASan sees a use of a freed one.
        os.environ.setdefault("PYTHONMALLOC", "malloc")
    # Give the terminal back before handing the process over.
    capture = config.pluginmanager.getplugin("capturemanager")
    if capture is not None:
        capture.stop_global_capturing()
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(sys.executable, sys.orig_argv)


@pytest.fixture
def private_network():
    """The command prefix that runs a program beside a virtual GigE camera at 192.168.77.1 in a
    private network namespace (the program sees the host end, 192.168.77.2); as an ordinary user
    inside a user namespace of its own. Skips with what is missing where the system allows no
    such namespace."""
    tool = BUILD_DIR / "bin" / "keltsim_gige"
    check = subprocess.run([str(tool), "--check-private-network"], capture_output=True, text=True)
    if check.returncode != 0:
        pytest.skip(check.stderr.strip())
    return [str(tool), "--private-network", "--"]
