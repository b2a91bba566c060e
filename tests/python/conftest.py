# pytest set-up for the Python modules: imports them from the kit's build tree
# (KELT_BUILD_DIR, default build/debug), where they find the kit's libraries
# through their rpath, and runs the tests on the virtual controller.
import os
import pathlib
import subprocess
import sys

import pytest

_SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KELT_BUILD_DIR", _SOURCE_DIR / "build" / "debug")).resolve()
MODULE_DIR = BUILD_DIR / "python"
VIRTUAL_CONTROLLER = BUILD_DIR / "lib" / "libkeltsim.so"

sys.path.insert(0, str(MODULE_DIR))


def pytest_configure(config):
    """Re-runs pytest with the virtual controller preloaded, so that the
    libraries the modules load (their shared registry included) talk to a
    private virtual machine of this test run instead of the real system."""
    config.addinivalue_line(
        "markers", "gige: a GigE case in a private network namespace (scripts/test.sh runs these "
        "once more as an ordinary user)")
    preload = os.environ.get("LD_PRELOAD", "").split()
    if not VIRTUAL_CONTROLLER.exists() or str(VIRTUAL_CONTROLLER) in preload:
        return
    os.environ["LD_PRELOAD"] = " ".join(preload + [str(VIRTUAL_CONTROLLER)])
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
