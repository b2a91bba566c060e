# Calls that block in the libraries let every other Python thread run: a thread
# waiting in nuv or zem keeps no other thread from reaching the interpreter.
#
# Each case runs in a Python process of its own with a time limit, since a call
# that kept the interpreter lock would freeze every thread of its process, the
# one that reports the failure included.
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR, VIRTUAL_CONTROLLER

REGISTRY_HELPER = BUILD_DIR / "bin" / "registry_helper"

# Long enough for a loaded machine, far beyond what any case takes when the
# threads run as they should.
LIMIT_SECONDS = 60

# The head of every script: a private virtual machine with a KELT2 board and
# the digital I/O module in slot 0 (FPGA 1000080 has multiplexer events), and
# a ticker that records when the main thread ran.
_PROLOGUE = """
import ctypes, json, sys, threading, time
machine = ctypes.CDLL(sys.argv[1])
board = machine.keltsim_add_board(b"kelt2 fpga=1000080 features=0x1004")
assert board >= 0
assert machine.keltsim_set_register(board, (4 << 28) | 0x1200000, 1, 0) == 0

class Call(threading.Thread):
    '''Runs one call in a thread of its own and keeps its outcome.'''

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.outcome, self.entered = call, None, threading.Event()
        self.start()

    def run(self):
        self.entered.set()
        try:
            self.outcome = repr(self.call())
        except Exception as e:
            self.outcome = type(e).__name__ + ": " + str(e)


def tick_while(busy, seconds=None):
    '''Ticks every 10 ms while busy() holds (at most seconds); returns the
    longest time between two ticks and the time ticked.'''
    start = last = time.monotonic()
    longest = 0.0
    while busy() and (seconds is None or last - start < seconds):
        time.sleep(0.01)
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    return longest, last - start
"""


def _run(script, *args, command=()):
    """Runs script with the module folder on the path and a private virtual
    machine; returns the finished process. A process still running after
    LIMIT_SECONDS is killed with everything it started and fails the test."""
    env = {k: v for k, v in os.environ.items() if k != "KELTSIM_DIR"}
    env["PYTHONPATH"] = str(MODULE_DIR)
    argv = [*command, sys.executable, "-c", textwrap.dedent(_PROLOGUE) + textwrap.dedent(script),
            str(VIRTUAL_CONTROLLER), *map(str, args)]
    # A group of its own, so that a frozen script goes together with the
    # helpers it started.
    process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        pytest.fail(f"no Python thread ran again within {LIMIT_SECONDS} s: a call kept the "
                    f"interpreter lock\nstdout: {stdout}\nstderr: {stderr}")
    return subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)


def _result(run):
    assert run.returncode == 0, run.stdout + run.stderr
    return json.loads(run.stdout.strip().splitlines()[-1])


_QUEUED_CONFIGURE = """
import nuv
kind = sys.argv[2]
if kind == "DigitalInput":
    device = nuv.DigitalInput()
    configure, wait, abort = device.ConfigureInputEvent, device.WaitForInputEvent, device.AbortWaitingForInputEvent
    again = lambda: configure(0x1)
else:
    device = nuv.Multiplexer()
    configure, wait, abort = device.ConfigureEvent, device.WaitForEvent, device.AbortWaitingForEvent
    again = lambda: configure(0x1, 0x1)
device.Open(0)
configure(0xFF) if kind == "DigitalInput" else configure(0xFFFF, 0xFFFF)

waiter = Call(lambda: wait(0xFFFFFFFF))
assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"
# The configure queues behind the wait in the unit's queue.
queued = Call(again)
queued.entered.wait(10)
time.sleep(0.2)

# This thread must still run to end both.
start = time.monotonic()
abort()
waiter.join(1)
queued.join(max(0.0, 1 - (time.monotonic() - start)))
print(json.dumps({"waiter": waiter.outcome, "queued": queued.outcome,
                  "ended": not waiter.is_alive() and not queued.is_alive(),
                  "seconds": time.monotonic() - start}))
"""


@pytest.mark.parametrize("kind", ["DigitalInput", "Multiplexer"])
def test_abort_ends_a_wait_and_the_configure_queued_behind_it(kind):
    # A configure queued behind a wait without limit kept the interpreter lock,
    # so the thread holding the abort never ran again.
    result = _result(_run(_QUEUED_CONFIGURE, kind))
    assert result["ended"] and result["seconds"] < 1, result
    assert "Operation canceled" in result["waiter"], result
    # The configure came back from its queue (the abort ends it too).
    assert result["queued"] is not None, result


# Program text that sets env, the environment for registry_helper started from a
# program on its virtual machine: the helper carries the virtual controller itself,
# so it is not preloaded a second time and is told the machine of this process.
HELPER_ENVIRONMENT = """
import os
machine.keltsim_dir.restype = ctypes.c_char_p
env = dict(os.environ, KELTSIM_DIR=machine.keltsim_dir().decode(),
           LD_PRELOAD=" ".join(p for p in os.environ["LD_PRELOAD"].split()
                               if os.path.basename(p) != "libkeltsim.so"))
"""


_OPEN_BEHIND_ANOTHER_PROCESS = """
import subprocess
import nuv
""" + HELPER_ENVIRONMENT + """
holder = subprocess.Popen([sys.argv[2], "hold-mutex", "1", "0", "IOModule", "stay"],
                          stdout=subprocess.PIPE, text=True, env=env)
lines = [holder.stdout.readline().strip() for _ in range(3)]
assert lines[1:] == ["ok", "ready"], lines

device = nuv.DigitalInput()
opening = Call(lambda: device.Open(0))
opening.entered.wait(10)
# The open waits for the I/O module's mutex as long as the holder lives.
longest, ticked = tick_while(opening.is_alive, 1.0)
blocked = opening.is_alive()
holder.kill()
holder.wait()
opening.join(10)
print(json.dumps({"longest": longest, "ticked": ticked, "blocked": blocked,
                  "open": opening.outcome, "ended": not opening.is_alive()}))
"""


def test_thread_runs_while_another_opens_a_device_behind_another_process():
    result = _result(_run(_OPEN_BEHIND_ANOTHER_PROCESS, REGISTRY_HELPER))
    # The open was still waiting after a second of ticks, and this thread
    # kept ticking meanwhile; once the holder was gone the open went on.
    assert result["blocked"] and result["ticked"] >= 1.0, result
    assert result["longest"] < 0.5, result
    assert result["ended"] and result["open"] == "None", result


_INSTALL_ABSENT_GIGE_CAMERA = """
import socket
import zem
# An address on the private network's camera side where no camera answers.
installing = Call(lambda: zem.install_camera(zem.CAMERA_TYPE.GigE_AUTO, socket.inet_aton("192.168.77.9")))
installing.entered.wait(10)
start = time.monotonic()
longest, _ = tick_while(installing.is_alive)
installing.join(30)
print(json.dumps({"longest": longest, "seconds": time.monotonic() - start,
                  "install": installing.outcome, "ended": not installing.is_alive()}))
"""


@pytest.mark.gige
def test_thread_runs_while_another_installs_an_absent_gige_camera(private_network):
    # The virtual camera's private network: the script runs beside it in its
    # network namespace, and the address it installs has no camera.
    run = _run(_INSTALL_ABSENT_GIGE_CAMERA, command=private_network)
    result = _result(run)
    assert result["ended"] and result["install"].startswith("RuntimeError"), result
    # The install waited for the camera, and this thread ran all along.
    assert result["seconds"] >= 0.5, result
    assert result["longest"] < result["seconds"] / 2, result
