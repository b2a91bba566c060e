# Tests shared by the two SIP modules: each carries SIP's runtime itself and
# ships its type stub.
import importlib
import os
import subprocess
import sys

import pytest

from conftest import MODULE_DIR

MODULES = {
    "nuv": "The nuv module provides Python bindings for the NUV Interface library.",
    "zem": "The zem module provides Python bindings for the ZEMCamera library.",
}


def import_module(name):
    return importlib.import_module(name)


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_carries_the_sip_runtime_and_its_stub(name):
    module = import_module(name)
    # No separate sip module is loaded; the runtime's names are the module's.
    assert "sip" not in sys.modules
    for runtime_name in ("SIP_VERSION", "SIP_VERSION_STR", "voidptr", "array",
                         "wrapinstance", "unwrapinstance", "isdeleted"):
        assert hasattr(module, runtime_name), runtime_name
    assert module.__doc__.splitlines()[0] == MODULES[name]

    stub = (MODULE_DIR / f"{name}.pyi").read_text()
    compile(stub, f"{name}.pyi", "exec")
    assert "sip." not in stub and "class voidptr" in stub


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_imports_without_library_path(name):
    # The module finds the kit's libraries through its own rpath.
    import_module(name)
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(MODULE_DIR),
           "LD_PRELOAD": os.environ.get("LD_PRELOAD", "")}
    run = subprocess.run([sys.executable, "-c", f"import {name}"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
