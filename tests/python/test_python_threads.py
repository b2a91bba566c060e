# Threads, exit and fork around the calls of nuv and zem, which run without the
# interpreter lock: a program that exits while threads are inside calls, an
# object closed while a call converts its arguments, opens, closes and
# deletions from several threads, and a child forked while calls are running.
#
# Each case runs in a Python process of its own on a private virtual machine,
# with a time limit (see test_blocking_calls.py).
import pytest

from test_blocking_calls import _run


def _status(run):
    """The exit status of a finished script; fails when a signal ended it."""
    assert run.returncode >= 0, f"killed by signal {-run.returncode}\n{run.stdout}\n{run.stderr}"
    return run.returncode


_EXIT_WHILE_CALLING = """
import nuv, zem
kind = sys.argv[2]

def loop(call):
    def run():
        while True:
            try:
                call()
            except RuntimeError:
                pass
    threading.Thread(target=run, daemon=True).start()

if kind == "input wait":
    device = nuv.DigitalInput()
    device.Open(0)
    device.ConfigureInputEvent(0xFF)
    for _ in range(4):
        loop(lambda: device.WaitForInputEvent(10))
elif kind == "image wait":
    for _ in range(4):
        loop(lambda: zem.get_image(10))
else:
    # A wait without limit, aborted by this thread right before it exits.
    device = nuv.DigitalInput()
    device.Open(0)
    device.ConfigureInputEvent(0xFF)
    waiter = Call(lambda: device.WaitForInputEvent(0xFFFFFFFF))
    assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"
    device.AbortWaitingForInputEvent()
time.sleep(0.05)
print("exiting", flush=True)
sys.exit(7)
"""


@pytest.mark.parametrize("kind", ["input wait", "image wait", "aborted wait"])
def test_program_exits_with_its_status_while_threads_are_inside_calls(kind):
    # The threads that came back from a call while the interpreter shut down
    # were ended by an unwinding that no frame of the modules let through:
    # "terminate called without an active exception" and SIGABRT.
    for _ in range(5):
        run = _run(_EXIT_WHILE_CALLING, kind)
        assert _status(run) == 7, run.stdout + run.stderr
        assert run.stdout.strip().endswith("exiting") and "terminate" not in run.stderr, run.stderr
