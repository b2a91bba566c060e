# Tests of nuv.CameraLinkIn on the virtual grabber: acquisition with the
# pattern compared byte for byte, a lost frame, and a wait ended from another
# Python thread while the waiting one has let the interpreter lock go.
# (Named to run after test_nuv_devices.py, whose listing expects only the board
# it adds: the library keeps every hardware entity it saw for the life of the
# test process.)
import ctypes
import threading

import pytest

from conftest import VIRTUAL_CONTROLLER

import nuv

FOREVER = 0xFFFFFFFF
CL = nuv.CameraLinkIn
WIDTH, HEIGHT = 64, 4
ON_DEMAND, FREE_RUN = 1, 0


class Grabber:
    """The virtual controller of this process with a KELT5 and its grabber."""

    def __init__(self):
        if not VIRTUAL_CONTROLLER.exists():
            pytest.fail("the virtual controller is not built: build the kit first")
        self.lib = ctypes.CDLL(str(VIRTUAL_CONTROLLER))
        self.lib.keltsim_dir.restype = ctypes.c_char_p
        self.lib.keltsim_last_error.restype = ctypes.c_char_p
        if not self.lib.keltsim_dir().decode():
            pytest.skip("no virtual machine: run pytest through tests/python/conftest.py")
        self.lib.keltsim_dma_reset()
        assert self.lib.keltsim_add_board(b"kelt5") >= 0, self.lib.keltsim_last_error().decode()
        self.board = self.lib.keltsim_add_board(b"kelt5_cl")
        assert self.board >= 0, self.lib.keltsim_last_error().decode()

    def mode(self, mode):
        assert self.lib.keltsim_dma_set_mode(self.board, 0, mode, ctypes.c_double(0)) == 0

    def trigger(self, frames):
        return self.lib.keltsim_dma_trigger(self.board, 0, frames)

    def wait_for_waiter(self):
        assert self.lib.keltsim_dma_wait_for_waiters(self.board, 0, 1, 10000) == 0, "nobody waits"


def pattern(counter, size):
    return bytes((i + counter) & 0xFF for i in range(size))


@pytest.fixture(scope="module")
def machine():
    return Grabber()


@pytest.fixture
def grabber(machine):
    machine.mode(FREE_RUN)
    device = nuv.CameraLinkIn()
    device.Open(0)
    device.ConfigureModule(CL.MODULE_CONFIGURATION.BASE)
    device.ConfigureCLInput(0, CL.INMODE_TYPE.CL_1TAP_8BIT, CL.INMODE_FLAGS.DEFAULT, WIDTH, HEIGHT)
    buffers = [device.AllocateImageBuffer(0) for _ in range(2)]
    yield device, buffers
    device.AbortBufferUsage(0)
    while device.WaitForImageBuffer(0, 0)[0] is not None:
        pass
    for buffer in buffers:
        device.FreeImageBuffer(0, buffer)
    device.Close()


def test_frames_arrive_in_order_with_their_pattern(grabber):
    device, buffers = grabber
    assert device.GetBufferSize(0) == WIDTH * HEIGHT
    for buffer in buffers:
        device.AddImageBufferForCapturing(0, buffer)
    last = 0
    for counter in range(1, 6):
        buffer, valid, timestamp = device.WaitForImageBuffer(0, 5000)
        assert buffer is not None and valid
        assert int(buffer) == int(buffers[(counter - 1) % 2])
        assert bytes(buffer) == pattern(counter, WIDTH * HEIGHT)
        assert timestamp >= last
        last = timestamp
        device.AddImageBufferForCapturing(0, buffer)

    # Stopped, the queued buffers come back as broken images, then None.
    device.AbortBufferUsage(0)
    returned = []
    while True:
        buffer, valid, _ = device.WaitForImageBuffer(0, 0)
        if buffer is None:
            break
        assert not valid
        returned.append(int(buffer))
    assert sorted(returned) == sorted(int(b) for b in buffers)


def test_a_lost_frame_is_reported_once(grabber, machine):
    device, buffers = grabber
    machine.mode(ON_DEMAND)
    device.AddImageBufferForCapturing(0, buffers[0])
    assert machine.trigger(2) == 1  # the second frame finds no buffer
    assert int(device.WaitForImageBuffer(0, 5000)[0]) == int(buffers[0])
    device.AddImageBufferForCapturing(0, buffers[0])
    assert machine.trigger(1) == 1
    with pytest.raises(RuntimeError, match=r"Image sync lost, Counter is: 3 should: 2!"):
        device.WaitForImageBuffer(0, 5000)
    buffer, valid, _ = device.WaitForImageBuffer(0, 5000)
    assert int(buffer) == int(buffers[0]) and valid
    assert bytes(buffer) == pattern(3, WIDTH * HEIGHT)


def test_another_python_thread_ends_the_wait(grabber, machine):
    device, buffers = grabber
    machine.mode(ON_DEMAND)
    device.AddImageBufferForCapturing(0, buffers[0])
    results = []
    waiter = threading.Thread(target=lambda: results.append(device.WaitForImageBuffer(0, FOREVER)))
    waiter.start()
    # This thread runs while the other one waits in the driver.
    machine.wait_for_waiter()
    device.AbortWaitingForDMA(0)
    waiter.join(10)
    assert not waiter.is_alive()
    assert results == [(None, False, 0)]


def test_failed_wait_raises_after_the_lock_is_back(grabber):
    device, _ = grabber
    with pytest.raises(RuntimeError, match=r"WaitForImageBuffer\(\): ChannelIndex is invalid"):
        device.WaitForImageBuffer(2, 0)
