# Threads, exit and fork around the calls of nuv and zem, which run without the
# interpreter lock: a program that exits while threads are inside calls, an
# object closed while a call converts its arguments, opens, closes and
# deletions from several threads, and a child forked while calls are running.
#
# Each case runs in a Python process of its own on a private virtual machine,
# with a time limit (see test_blocking_calls.py).
import json

import pytest

from test_blocking_calls import HELPER_ENVIRONMENT, REGISTRY_HELPER, _run


def _status(run):
    """The exit status of a finished script; fails when a signal ended it."""
    assert run.returncode >= 0, f"killed by signal {-run.returncode}\n{run.stdout}\n{run.stderr}"
    return run.returncode


_EXIT_WHILE_CALLING = """
import gc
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
    # Waits without limit, aborted while the interpreter shuts down: by an
    # object in a reference cycle, which the last garbage collection of the
    # shutdown collects.
    device = nuv.DigitalInput()
    device.Open(0)
    device.ConfigureInputEvent(0xFF)
    waiters = [Call(lambda: device.WaitForInputEvent(0xFFFFFFFF)) for _ in range(4)]
    assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"

    class AbortAtExit:
        def __init__(self):
            self.abort, self.sleep = device.AbortWaitingForInputEvent, time.sleep
        def __del__(self):
            self.abort()
            self.sleep(0.2)
    gc.disable()
    ender = AbortAtExit()
    ender.cycle = ender
    del ender
time.sleep(0.05)
print("exiting", flush=True)
sys.exit(7)
"""


@pytest.mark.parametrize("kind", ["input wait", "image wait", "aborted wait"])
def test_program_exits_with_its_status_while_threads_are_inside_calls(kind):
    # The threads that came back from a call while the interpreter shut down
    # were ended by an unwinding that no frame of the modules let through:
    # "terminate called without an active exception" and SIGABRT.
    # A thread's return races with the exit: a few runs show it.
    for _ in range(3):
        run = _run(_EXIT_WHILE_CALLING, kind)
        assert _status(run) == 7, run.stdout + run.stderr
        assert run.stdout.strip().endswith("exiting") and "terminate" not in run.stderr, run.stderr


_CLOSED_WHILE_CONVERTING = """
import nuv
kind = sys.argv[2]
system = nuv.NUVSystem.CreateInstance()
device = system.OpenDevice(nuv.eDeviceType.DIGITAL_INPUT, 0)

def close_device():
    system.CloseDevice(device)

class Index:
    '''An index whose conversion takes the object of the call away.'''
    def __index__(self):
        if kind == "device closed":
            close_device()
        elif kind == "device closed by another thread":
            closer = threading.Thread(target=close_device)
            closer.start()
            closer.join()
        else:
            nuv.NUVSystem.DeleteInstance(system)
        return 0

try:
    if kind == "system deleted":
        system.IsOpen(nuv.eDeviceType.DIGITAL_INPUT, Index())
    else:
        device.GetBit(Index())
    outcome = "no exception"
except RuntimeError as e:
    outcome = str(e)
# What was taken away is gone for good, and the device is free again.
if kind == "system deleted":
    nuv.NUVSystem.CreateInstance().CloseDevice(device)
again = nuv.DigitalInput()
again.Open(0)
again.Close()
print(json.dumps({"outcome": outcome}))
"""


@pytest.mark.parametrize("kind", ["device closed", "device closed by another thread", "system deleted"])
def test_object_taken_away_while_the_arguments_are_converted_fails_the_call(kind):
    # The call used to go on with the freed object: SIGSEGV.
    run = _run(_CLOSED_WHILE_CONVERTING, kind)
    assert _status(run) == 0, run.stdout + run.stderr
    outcome = json.loads(run.stdout.strip().splitlines()[-1])["outcome"]
    kind_name = "NUVSystem" if kind == "system deleted" else "DigitalInput"
    assert outcome == f"wrapped C/C++ object of type {kind_name} has been deleted", outcome


_OPENED_BY_TWO_THREADS = """
import nuv
# A second digital I/O module, in slot 1: digital inputs 0 and 1.
assert machine.keltsim_set_register(board, (5 << 28) | 0x1200000, 1, 0) == 0
results = []
for _ in range(20):
    device = nuv.DigitalInput()
    start = threading.Barrier(2)
    def open_one(index):
        start.wait()
        try:
            device.Open(index)
        except RuntimeError as e:
            results.append(str(e))
    threads = [threading.Thread(target=open_one, args=(i,)) for i in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    device.Close()
    # Neither device stays open in this process.
    for index in (0, 1):
        other = nuv.DigitalInput()
        other.Open(index)
        other.Close()
print(json.dumps(sorted(set(results))))
"""


def test_two_threads_opening_one_object_leave_no_device_open():
    run = _run(_OPENED_BY_TWO_THREADS)
    assert _status(run) == 0, run.stdout + run.stderr
    # The second open of the object waits for the first and finds it open.
    assert json.loads(run.stdout.strip().splitlines()[-1]) == ["iDevice::Open(): Device object is already open"]


_COLLECTED_BEHIND_ANOTHER_PROCESS = """
import gc, subprocess
import nuv
""" + HELPER_ENVIRONMENT + """
device = nuv.DigitalInput()
device.Open(0)
holder = subprocess.Popen([sys.argv[2], "hold-mutex", "1", "0", "IOModule", "stay"],
                          stdout=subprocess.PIPE, text=True, env=env)
lines = [holder.stdout.readline().strip() for _ in range(3)]
assert lines[1:] == ["ok", "ready"], lines
# The holder goes after a second; meanwhile this thread collects the object,
# whose close waits for the mutex, and another thread ticks.
threading.Timer(1.0, holder.kill).start()
ticks = {}
ticker = threading.Thread(target=lambda: ticks.update(zip(("longest", "ticked"), tick_while(lambda: True, 1.5))))
ticker.start()
time.sleep(0.1)
start = time.monotonic()
%s
collected = time.monotonic() - start
ticker.join()
holder.wait()
again = nuv.DigitalInput()
again.Open(0)
print(json.dumps({"collected": collected, **ticks}))
"""


@pytest.mark.parametrize("collect", ["del device", "device = None; gc.collect()"])
def test_collecting_a_device_closes_it_without_holding_up_other_threads(collect):
    run = _run(_COLLECTED_BEHIND_ANOTHER_PROCESS % collect, REGISTRY_HELPER)
    assert _status(run) == 0, run.stdout + run.stderr
    result = json.loads(run.stdout.strip().splitlines()[-1])
    # The close waited for the holder, and the other thread ran all along.
    assert result["collected"] >= 0.5, result
    assert result["longest"] < 0.3, result


_CLOSED_AFTER_AN_ABORT = """
import nuv
closer = sys.argv[2]
refused, closed = [], 0
for kind in ("DigitalInput", "Multiplexer"):
    for _ in range(10):
        if kind == "DigitalInput":
            device = nuv.DigitalInput()
            device.Open(0)
            device.ConfigureInputEvent(0xFF)
            wait, abort = device.WaitForInputEvent, device.AbortWaitingForInputEvent
        else:
            device = nuv.Multiplexer()
            device.Open(0)
            device.ConfigureEvent(0xFFFF, 0xFFFF)
            wait, abort = device.WaitForEvent, device.AbortWaitingForEvent

        def wait_then_close():
            try:
                wait(0xFFFFFFFF)
            except RuntimeError:
                pass
            # The abort that woke this thread may still be on its way back.
            if closer == "woken thread":
                close()

        def close():
            try:
                device.Close()
            except RuntimeError as e:
                refused.append(str(e))

        waiter = threading.Thread(target=wait_then_close)
        waiter.start()
        assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"
        abort()
        # The wait that the abort ended may still be on its way back.
        if closer == "aborting thread":
            close()
        waiter.join()
        closed += not device.isOpen()
print(json.dumps({"refused": refused, "closed": closed}))
"""


@pytest.mark.parametrize("closer", ["woken thread", "aborting thread"])
def test_a_close_right_after_an_abort_is_not_refused(closer):
    run = _run(_CLOSED_AFTER_AN_ABORT, closer)
    assert _status(run) == 0, run.stdout + run.stderr
    assert json.loads(run.stdout.strip().splitlines()[-1]) == {"refused": [], "closed": 20}


_CLOSED_UNDER_BUSY_THREADS = """
import nuv
device = nuv.DigitalInput()
device.Open(0)
device.ConfigureInputEvent(0xFF)
texts = set()
def call_until_closed(call):
    while True:
        try:
            call()
        except RuntimeError as e:
            texts.add(str(e))
            if not device.isOpen():
                return
callers = [threading.Thread(target=call_until_closed, args=(device.Get,)) for _ in range(7)]
# A wait whose time-out runs soon ends by itself.
callers.append(threading.Thread(target=call_until_closed, args=(lambda: device.WaitForInputEvent(20),)))
for caller in callers:
    caller.start()
time.sleep(0.2)
# Short calls on the device make the close wait, once; new ones are refused
# meanwhile.
device.Close()
for caller in callers:
    caller.join()
# A wait is what a close refuses.
device.Open(0)
device.ConfigureInputEvent(0xFF)
waiter = Call(lambda: device.WaitForInputEvent(0xFFFFFFFF))
assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"
try:
    device.Close()
    refusal = None
except RuntimeError as e:
    refusal = str(e)
device.AbortWaitingForInputEvent()
waiter.join(10)
device.Close()
print(json.dumps({"texts": sorted(texts), "refusal": refusal}))
"""


def test_a_close_waits_for_short_calls_and_refuses_a_wait():
    run = _run(_CLOSED_UNDER_BUSY_THREADS)
    assert _status(run) == 0, run.stdout + run.stderr
    result = json.loads(run.stdout.strip().splitlines()[-1])
    assert set(result["texts"]) <= {"nuv: another thread closes this device",
                                    "DigitalInput: Device object is not open",
                                    "KeltDigitalInput::WaitForInputEvent(): timeout expired"}, result
    assert result["refusal"] == "nuv: another thread waits on this device; abort the wait before closing it"


_FORKED_WHILE_CALLS_RUN = """
import os
import nuv
system = nuv.NUVSystem.CreateInstance()
device = system.OpenDevice(nuv.eDeviceType.DIGITAL_INPUT, 0)
device.ConfigureInputEvent(0xFF)
waiter = Call(lambda: device.WaitForInputEvent(0xFFFFFFFF))
assert machine.keltsim_wait_for_pending_reads(1, 10000) == 0, "the wait did not start"

child = os.fork()
if child == 0:
    failures = []
    for step in (lambda: system.CloseDevice(device), lambda: nuv.NUVSystem.DeleteInstance(system)):
        try:
            step()
        except Exception as e:
            failures.append(str(e))
    print(json.dumps(failures), flush=True)
    os._exit(0)
_, status = os.waitpid(child, 0)
# The parent's wait goes on and ends as usual.
device.AbortWaitingForInputEvent()
waiter.join(10)
system.CloseDevice(device)
nuv.NUVSystem.DeleteInstance(system)
print(json.dumps({"status": status, "waiter": waiter.outcome}))
"""


def test_forked_child_closes_and_deletes_what_it_inherited():
    # The child inherited the record of the parent's wait, which no thread of
    # its own would ever end: its close and deletion were refused for good.
    run = _run(_FORKED_WHILE_CALLS_RUN)
    assert _status(run) == 0, run.stdout + run.stderr
    lines = run.stdout.strip().splitlines()
    assert json.loads(lines[-2]) == [], run.stdout
    result = json.loads(lines[-1])
    assert result["status"] == 0 and "Operation canceled" in result["waiter"], result


_FORKED_WHILE_A_BUFFER_IS_SAVED = """
import os, platform
import zem
directory = sys.argv[2]
zem.install_camera(zem.CAMERA_TYPE.FILE_BMP)
zem.set_special_option("FilePath:" + directory, 0)
buffer = zem.alloc_image()
fifo = os.path.join(directory, "saving.bmp")
os.mkfifo(fifo)
# The save's file is a FIFO: the save stays in its open until the parent reads.
saver_task = []
def save():
    saver_task.append(threading.get_native_id())
    zem.save_image(buffer, fifo)
saver = Call(save)
opening = {"x86_64": "257 ", "aarch64": "56 "}[platform.machine()]
deadline = time.monotonic() + 10
in_open = False
while not in_open and time.monotonic() < deadline:
    time.sleep(0.001)
    if saver_task:
        with open(f"/proc/self/task/{saver_task[0]}/syscall") as call:
            in_open = call.read().startswith(opening)
assert in_open, "the save did not wait in the open of its file"

child = os.fork()
if child == 0:
    failures = []
    for step in (lambda: zem.free_image(buffer), zem.uninstall_camera):
        try:
            step()
        except Exception as e:
            failures.append(str(e))
    print(json.dumps(failures), flush=True)
    os._exit(0)
# Bounded: a child that waits for good is ended, and says so by its status.
deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(child, os.WNOHANG)
    if done or time.monotonic() > deadline:
        break
    time.sleep(0.01)
if not done:
    os.kill(child, 9)
    _, status = os.waitpid(child, 0)
# The parent's save goes on and ends as usual.
with open(fifo, "rb") as saved:
    size = len(saved.read())
saver.join(10)
zem.free_image(buffer)
zem.uninstall_camera()
print(json.dumps({"status": status, "saver": saver.outcome, "size": size}))
"""


def test_forked_child_frees_a_buffer_its_parent_was_saving(tmp_path):
    # The child's copy of the camera library counted the parent's save as
    # running, which no thread of the child would ever end: its free of the
    # buffer waited for good.
    from test_zem import grey_image, write_grey_bmp, WIDTH, HEIGHT
    write_grey_bmp(tmp_path / "img0.bmp", grey_image(0))
    run = _run(_FORKED_WHILE_A_BUFFER_IS_SAVED, tmp_path)
    assert _status(run) == 0, run.stdout + run.stderr
    lines = run.stdout.strip().splitlines()
    result = json.loads(lines[-1])
    assert result["status"] == 0, result
    assert json.loads(lines[-2]) == [], run.stdout
    assert result["saver"] == "None" and result["size"] == 54 + 1024 + WIDTH * HEIGHT, result


_CHILDREN_KILLED_WITH_A_DEVICE_OPEN = """
import os, signal
import nuv
held = nuv.DigitalInput()
held.Open(0)
outcome = []
# More children than an entry has ID slots, each killed while it holds a device
# of its own; the parent never loads the library again.
for _ in range(140):
    ready_read, ready_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            device = nuv.DigitalOutput()
            device.Open(0)
            os.write(ready_write, b"x")
        except RuntimeError as e:
            os.write(ready_write, str(e).encode())
            os._exit(1)
        time.sleep(60)
        os._exit(0)
    answer = os.read(ready_read, 1000).decode()
    if answer != "x" and answer not in outcome:
        outcome.append(answer)
    os.close(ready_read)
    os.close(ready_write)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
# The parent's own device keeps its ID and works on.
held.GetBit(0)
for _ in range(3):
    device = nuv.DigitalOutput()
    try:
        device.Open(0)
        device.SetBit(0, True)
        device.Close()
        outcome.append("ok")
    except RuntimeError as e:
        outcome.append(str(e))
held.Close()
print(json.dumps(outcome))
"""


def test_children_killed_with_a_device_open_leave_their_parent_device_ids():
    # The IDs of the killed children were given back only by a process that loads
    # the library; the parent, which only forks, ran out of them:
    # "ZolDevice::CreateNewDeviceID(): Device-ID table is full".
    run = _run(_CHILDREN_KILLED_WITH_A_DEVICE_OPEN)
    assert _status(run) == 0, run.stdout + run.stderr
    assert json.loads(run.stdout.strip().splitlines()[-1]) == ["ok"] * 3, run.stdout + run.stderr
