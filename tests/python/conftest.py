# pytest set-up for the Python modules: imports them from the kit's build tree
# (KELT_BUILD_DIR, default build/debug), where they find the kit's libraries
# through their rpath.
import os
import pathlib
import sys

_SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KELT_BUILD_DIR", _SOURCE_DIR / "build" / "debug")).resolve()
MODULE_DIR = BUILD_DIR / "python"

sys.path.insert(0, str(MODULE_DIR))
