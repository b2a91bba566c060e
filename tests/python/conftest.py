# pytest set-up for the Python modules: imports them from the kit's build tree
# (KELT_BUILD_DIR, default build/debug), where they find the kit's libraries
# through their rpath, and runs the tests on the virtual controller.
import os
import pathlib
import sys

_SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KELT_BUILD_DIR", _SOURCE_DIR / "build" / "debug")).resolve()
MODULE_DIR = BUILD_DIR / "python"
VIRTUAL_CONTROLLER = BUILD_DIR / "lib" / "libkeltsim.so"

sys.path.insert(0, str(MODULE_DIR))


def pytest_configure(config):
    """Re-runs pytest with the virtual controller preloaded, so that the
    libraries the modules load (their shared registry included) talk to a
    private virtual machine of this test run instead of the real system."""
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
