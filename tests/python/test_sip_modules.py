# Tests shared by the two SIP modules: each carries SIP's runtime itself and
# ships its type stub.
import importlib
import importlib.machinery
import os
import subprocess
import sys

import pytest

from conftest import _SOURCE_DIR, MODULE_DIR, preload_environment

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
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(MODULE_DIR), **preload_environment()}
    run = subprocess.run([sys.executable, "-c", f"import {name}"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr


def _import_from_source_root(name, module_dir):
    """Imports a module with Debian's interpreter from the kit's root folder, where the C++
    sources nuv/ would be importable as a namespace package."""
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(module_dir), **preload_environment()}
    return subprocess.run(["/usr/bin/python3", "-c", f"import {name}; print({name}.__file__)"],
                          cwd=_SOURCE_DIR, env=env, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name", sorted(MODULES))
def test_module_imports_from_the_source_root(name):
    import_module(name)
    run = _import_from_source_root(name, MODULE_DIR)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip().startswith(str(MODULE_DIR)), run.stdout


@pytest.mark.parametrize("name", sorted(MODULES))
def test_interpreter_that_cannot_load_the_module_is_told_why(name, tmp_path):
    # An interpreter of another version looks for another file name and finds only the
    # stand-in beside the module; a copy of the stand-in that names another version's suffix
    # shows what that interpreter sees.
    import_module(name)
    stand_in = (MODULE_DIR / f"{name}.py").read_text()
    suffix = next(s for s in importlib.machinery.EXTENSION_SUFFIXES if s in stand_in)
    (tmp_path / f"{name}.py").write_text(
        stand_in.replace(suffix, ".cpython-299-x86_64-linux-gnu.so"))
    run = _import_from_source_root(name, tmp_path)
    assert run.returncode != 0
    assert "ImportError" in run.stderr and "has no attribute" not in run.stderr, run.stderr
    assert "cannot be loaded by /usr/bin/python3" in run.stderr, run.stderr
    assert "run the program with /usr/bin/python3" in run.stderr, run.stderr


@pytest.mark.parametrize("name", sorted(MODULES))
def test_missing_module_is_reported_as_missing(name, tmp_path):
    import_module(name)
    (tmp_path / f"{name}.py").write_text((MODULE_DIR / f"{name}.py").read_text())
    run = _import_from_source_root(name, tmp_path)
    assert run.returncode != 0
    assert f"{name}: " in run.stderr and "is missing; build the kit" in run.stderr, run.stderr
