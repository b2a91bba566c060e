# Module nuv's status display and RS-232 classes on the virtual controller:
# arguments reaching the unit, and an RS-232 read ended by data, by its
# time-out and by another Python thread.
import ctypes
import faulthandler
import threading
import time

import pytest

from conftest import VIRTUAL_CONTROLLER

import nuv  # noqa: E402

FOREVER = 0xFFFFFFFF


class Periphery:
    """The machine of this test process with a DRC0 that has the status
    display and a PCIe Camera Link grabber with its RS-232 ports."""

    def __init__(self):
        if not VIRTUAL_CONTROLLER.exists():
            pytest.fail("the virtual controller is not built: build the kit first")
        self.lib = ctypes.CDLL(str(VIRTUAL_CONTROLLER))
        self.lib.keltsim_dir.restype = ctypes.c_char_p
        if not self.lib.keltsim_dir():
            pytest.skip("no virtual machine: run pytest through tests/python/conftest.py")
        self.lib.keltsim_last_error.restype = ctypes.c_char_p
        self.lib.keltsim_periphery_last_error.restype = ctypes.c_char_p
        self.drc0 = self.lib.keltsim_add_board(b"drc0 features=0x14")
        self.grabber = self.lib.keltsim_add_board(b"pcie_cl")
        assert self.drc0 >= 0 and self.grabber >= 0, self.lib.keltsim_last_error().decode()

    def check(self, result):
        assert result >= 0, self.lib.keltsim_periphery_last_error().decode()
        return result

    def screen(self):
        lines = []
        for line in (0, 1):
            text = ctypes.create_string_buffer(17)
            self.check(self.lib.keltsim_display_line(self.drc0, line, text, 17))
            lines.append(text.value.decode())
        return lines

    def send(self, data):
        return self.check(self.lib.keltsim_rs232_send(self.grabber, 0, data, len(data)))

    def sent(self):
        buffer = ctypes.create_string_buffer(256)
        n = self.check(self.lib.keltsim_rs232_take_sent(self.grabber, 0, buffer, 256))
        return buffer.raw[:n]

    def wait_for_reader(self):
        self.check(self.lib.keltsim_rs232_wait_for_reader(self.grabber, 0, 5000))

    def cancel_reads(self):
        return self.check(self.lib.keltsim_rs232_cancel_reads(self.grabber, 0))

    def port_index(self):
        """The global index of this grabber's first RS-232 port: other tests of this process may
        have added Camera Link boards of their own before it."""
        for index in range(16):
            device = nuv.Rs232()
            device.Open(index)
            try:
                device.ConfigureBaudRate(115200)
                device.WriteNByte(b"?")
            finally:
                device.Close()
            if self.sent() == b"?":
                return index
        raise AssertionError("no RS-232 port reaches the grabber of this test")


@pytest.fixture(scope="module")
def machine():
    periphery = Periphery()
    periphery.rs232_index = periphery.port_index()
    return periphery


@pytest.fixture
def lcd(machine):
    device = nuv.LCD()
    device.Open(0)
    device.ClearDisplay()
    yield device
    device.Close()


@pytest.fixture
def port(machine):
    device = nuv.Rs232()
    device.Open(machine.rs232_index)
    device.ConfigureBaudRate(115200)
    yield device
    device.Close()


@pytest.fixture
def watchdog():
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.mark.parametrize("kwargs, screen", [
    ({"LineWrap": False}, ["              AB", " " * 16]),
    ({"LineWrap": True}, ["              AB", "CDE" + " " * 13]),
    ({}, ["              AB", "CDE" + " " * 13]),
])
def test_write_text_passes_line_wrap_to_the_unit(machine, lcd, kwargs, screen):
    lcd.WriteText(14, 0, "ABCDE", **kwargs)
    assert machine.screen() == screen


def test_write_text_positional_false_cuts_the_line(machine, lcd):
    lcd.WriteText(8, 0, "0123456789", False)
    assert machine.screen() == ["        01234567", " " * 16]


def test_rs232_sends_and_reads_what_arrived(machine, port):
    port.WriteNByte(b"ping\n")
    assert machine.sent() == b"ping\n"
    machine.send(b"pong\n")
    assert port.GetNumberOfBytesAvailable() == 5
    assert port.ReadNByte(5, 1000) == b"pong\n"
    machine.send(b"xy")
    assert port.ReadNByte(8, 200) == b"xy"


def test_rs232_read_without_bytes_times_out(machine, port):
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^ModuleRs232:ReadNByte\(\), TimeOut!$"):
        port.ReadNByte(3, 200)
    assert time.monotonic() - start >= 0.2


def test_rs232_read_is_aborted_from_another_python_thread(machine, port, watchdog):
    outcome = {}

    def read():
        try:
            outcome["data"] = port.ReadNByte(4, FOREVER)
        except RuntimeError as e:
            outcome["error"] = str(e)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    # This thread runs Python code while the reader waits: the interpreter lock is free.
    machine.wait_for_reader()
    assert machine.cancel_reads() == 1
    reader.join(10)
    assert not reader.is_alive()
    assert "data" not in outcome
    assert outcome["error"].startswith("ZolDevice:ReadRegister()")
    # The port reads on afterwards.
    machine.send(b"next")
    assert port.ReadNByte(4, 1000) == b"next"
