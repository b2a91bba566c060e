# Tests of module nuv on the virtual controller: the system object, opening
# and closing devices, what the device classes do on the machine, and waits
# ended from another Python thread.
import ctypes
import faulthandler
import gc
import re
import subprocess
import threading
import weakref

import pytest

from conftest import BUILD_DIR, VIRTUAL_CONTROLLER

import nuv

KELTSIM_IO = BUILD_DIR / "bin" / "keltsim_io"
FOREVER = 0xFFFFFFFF
WAITING_TEXT = "nuv: another thread waits on this device; abort the wait before closing it"

# FPGA 1000080 has multiplexer events; feature bits 8-14 give it 16 lines.
BOARD = b"kelt2 fpga=1000080 features=0x1004"
DIGITAL_IO, TRIGGER_STROBE = 0, 7


class VirtualController:
    """The machine of this test process (the preloaded virtual controller)."""

    def __init__(self):
        assert VIRTUAL_CONTROLLER.exists(), f"the virtual controller is not built: {VIRTUAL_CONTROLLER}"
        self.lib = ctypes.CDLL(str(VIRTUAL_CONTROLLER))
        self.lib.keltsim_dir.restype = ctypes.c_char_p
        self.lib.keltsim_last_error.restype = ctypes.c_char_p
        self.lib.keltsim_log_mark.restype = ctypes.c_uint64
        self.lib.keltsim_log_text.restype = ctypes.c_size_t
        self.lib.keltsim_log_text.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]
        self.dir = self.lib.keltsim_dir().decode()
        if not self.dir:
            pytest.skip("no virtual machine: run pytest through tests/python/conftest.py")

    def check(self, result):
        assert result >= 0, self.lib.keltsim_last_error().decode()
        return result

    def add_board(self, description, modules):
        board = self.check(self.lib.keltsim_add_board(description))
        for slot, module in enumerate(modules):
            # The module-ID register of each I/O-module slot, select 1.
            self.check(self.lib.keltsim_set_register(board, ((slot + 4) << 28) | 0x1200000, 1, module))
        return board

    def writes(self, call):
        """The register writes (address, select, value) that call makes."""
        mark = self.lib.keltsim_log_mark()
        call()
        size = self.lib.keltsim_log_text(mark, None, 0) + 1
        text = ctypes.create_string_buffer(size)
        self.lib.keltsim_log_text(mark, text, size)
        return re.findall(r" write .* address (0x[0-9a-f]+) select (0x[0-9a-f]+) value (0x[0-9a-f]+)",
                          text.value.decode())

    def wait_for_blocked_read(self):
        assert self.lib.keltsim_wait_for_pending_reads(1, 5000) == 0, "no thread started waiting"

    def io(self, *args, **kwargs):
        return subprocess.run([str(KELTSIM_IO), args[0], self.dir, *map(str, args[1:])],
                              capture_output=True, text=True, timeout=30, check=True, **kwargs)


@pytest.fixture(scope="module")
def machine():
    # The library keeps the hardware entities it saw for the life of the
    # process, so the board is added once for every test of this file.
    sim = VirtualController()
    sim.board = sim.add_board(BOARD, [DIGITAL_IO, TRIGGER_STROBE])
    return sim


@pytest.fixture
def system(machine):
    obj = nuv.NUVSystem.CreateInstance()
    yield obj
    nuv.NUVSystem.DeleteInstance(obj)


@pytest.fixture
def opened(machine):
    """Opens devices with Open(0) and closes what is still open afterwards."""
    devices = []

    def open_device(cls):
        device = cls()
        device.Open(0)
        devices.append(device)
        return device

    yield open_device
    for device in devices:
        if device.isOpen():
            device.Close()


@pytest.fixture
def watchdog():
    """Ends the process with a traceback instead of hanging when a wait kept
    the interpreter lock: no Python thread could then report the failure."""
    faulthandler.dump_traceback_later(60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


class Waiter(threading.Thread):
    """Runs one blocking call in another Python thread and keeps its outcome."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call, self.result, self.error = call, None, None
        self.start()

    def run(self):
        try:
            self.result = self.call()
        except Exception as e:  # noqa: BLE001 - the test inspects it
            self.error = e

    def finish(self):
        self.join(10)
        assert not self.is_alive(), "the wait did not end"
        return self


def test_system_lists_the_board_and_its_devices(system):
    systems = nuv.NUVSystem.GetSystemInfo()
    assert isinstance(systems, tuple)
    assert [(s.GetSystemType(), s.GetNumberEntities()) for s in systems] == [(nuv.eSystemType.BASEBOARD, 1)]
    assert nuv.NUVSystem.GetNumberOfSystemTypes() == 1

    devices = {d.GetDeviceType(): d.GetNumberEntities() for d in system.GetDeviceInfo()}
    assert len(devices) == system.GetNumberOfDeviceTypes()
    # One digital I/O module, one camera-trigger/strobe module with two channels.
    assert devices[nuv.eDeviceType.DIGITAL_INPUT] == 1
    assert devices[nuv.eDeviceType.CAMERA_TRIGGER] == 2
    assert devices[nuv.eDeviceType.MULTIPLEXER] == 1

    assert system.GetHardwareType() is nuv.eHardwareType.KELT2
    assert system.GetAPIVersion() == (1, 7, 12, 0)
    assert system.GetFirmwareVersion(Index=0) == (1, 0, 0, 80)
    assert system.GetVersionString().startswith("<-- API -->\n")


def test_create_instance_picks_the_form_by_enumeration(machine):
    # Both pass an enumeration and an int; only the hardware-type form finds the board.
    with pytest.raises(RuntimeError, match="^NUVSystem::InitInstance, SystemType is not supported!$"):
        nuv.NUVSystem.CreateInstance(nuv.eSystemType.CL, 0)
    by_type = nuv.NUVSystem.CreateInstance(HardwareType=nuv.eHardwareType.KELT2, Index=0)
    assert by_type.GetHardwareType() is nuv.eHardwareType.KELT2
    # The library owns system objects; Python never frees one.
    assert not nuv.ispyowned(by_type)
    nuv.NUVSystem.DeleteInstance(by_type)


def test_system_object_is_gone_after_delete_instance(machine):
    obj = nuv.NUVSystem.CreateInstance()
    nuv.NUVSystem.DeleteInstance(pObj=obj)
    assert nuv.isdeleted(obj)
    with pytest.raises(RuntimeError, match="has been deleted"):
        obj.GetHardwareType()


def test_system_objects_cannot_be_copied(system):
    # A copy would share the hardware object that DeleteInstance of either frees.
    with pytest.raises(TypeError):
        nuv.NUVSystem(system)


@pytest.mark.parametrize("call, text", [
    (lambda s: nuv.NUVSystem.DeleteInstance(None), "NUVSystem::DeleteInstance(): Invalid pointer!"),
    (lambda s: s.OpenDevice(nuv.eDeviceType.TQX, 0), "NUVSystem::OpenDevice(): can't find device type!"),
    (lambda s: s.OpenDevice(nuv.eDeviceType.DIGITAL_INPUT, 1),
     "NUVSystem::OpenDevice(): No device for the given index!"),
])
def test_system_failures_carry_the_library_text(system, call, text):
    with pytest.raises(RuntimeError) as failure:
        call(system)
    assert str(failure.value) == text


def test_factory_devices_are_owned_by_the_library(system):
    device = system.OpenDevice(Type=nuv.eDeviceType.DIGITAL_OUTPUT, Index=0)
    assert type(device) is nuv.DigitalOutput and not nuv.ispyowned(device)
    assert system.IsOpen(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    with pytest.raises(RuntimeError) as refused:
        device.Close()
    assert str(refused.value) == "iDevice::Close(): Device object was opened using the NUVSytem factory"

    system.CloseDevice(pDevice=device)
    assert not system.IsOpen(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    assert nuv.isdeleted(device)
    assert system.CloseDevice(None) is None


NOT_OPEN = "DigitalOutput: Device object is not open"


@pytest.mark.parametrize("closer", ["original", "copy"])
def test_factory_device_and_its_copies_are_closed_once_through_any_of_them(machine, system, closer):
    device = system.OpenDevice(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    copy = nuv.DigitalOutput(device)
    assert nuv.ispyowned(copy)
    copy_of_copy = nuv.DigitalOutput(copy)
    if closer == "original":
        closing, closed_holders = device, [copy, copy_of_copy]
    else:
        closing, closed_holders = copy, [device, copy, copy_of_copy]
    system.CloseDevice(closing)
    assert not system.IsOpen(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    # The object OpenDevice made is gone; a copy stays Python's, closed.
    assert nuv.isdeleted(device) == (closer == "original")
    for holder in closed_holders:
        assert holder.isOpen() is False
        with pytest.raises(RuntimeError) as closed:
            holder.Set(1)
        assert str(closed.value) == NOT_OPEN
        # Nothing could ever let go of a device such an object opened again.
        with pytest.raises(RuntimeError) as reopened:
            holder.Open(0)
        assert str(reopened.value) == "iDevice::Open(): Device object was opened using the NUVSystem factory"
    # Closing a copy again frees nothing a second time.
    with pytest.raises(RuntimeError) as again:
        system.CloseDevice(copy_of_copy)
    assert str(again.value) == "iDevice::CloseDevice(): Device object is not open"
    if closer == "copy":
        system.CloseDevice(device)  # deletes the object OpenDevice made
        assert nuv.isdeleted(device)
    # The device is free for the next holder, and the copies go without touching it.
    reopened = system.OpenDevice(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    del copy, copy_of_copy
    gc.collect()
    reopened.Set(0x3)
    assert int(machine.io("outputs", machine.board, 0).stdout, 16) == 0x3
    system.CloseDevice(reopened)


def test_devices_reach_the_machine(machine, opened):
    output = opened(nuv.DigitalOutput)
    output.Set(Val=0x55)
    assert machine.io("outputs", machine.board, 0).stdout.strip() == "0x55"
    output.SetBit(BitIndex=0, OnOff=False)
    assert machine.io("outputs", machine.board, 0).stdout.strip() == "0x54"

    digital_input = opened(nuv.DigitalInput)
    assert digital_input.GetType() is nuv.eDeviceType.DIGITAL_INPUT
    assert digital_input.GetNumberOfInputs() == 8
    machine.io("inputs", machine.board, 0, 0xA1)
    assert digital_input.Get() == 0xA1
    assert [digital_input.GetBit(i) for i in (0, 1, 7)] == [True, False, True]

    generator = opened(nuv.TriggerGenerator)
    # Texts go in as UTF-8 and the error text comes back decoded.
    with pytest.raises(RuntimeError) as failure:
        generator.ConfigureSet(cmd="bogus\u00fc")
    assert str(failure.value).endswith("invalid command (bogus\u00fc)")
    with pytest.raises(RuntimeError) as failure:
        generator.ConfigureSet(None)
    assert str(failure.value) == "TriggerGenerator::ConfigureSet Invalid argument!"


def test_optional_arguments_take_their_defaults(machine, opened):
    digital_input = opened(nuv.DigitalInput)
    every_input = machine.writes(lambda: digital_input.ConfigureDebounceTime(100, 100, 0xFFFFFFFF))
    assert machine.writes(lambda: digital_input.ConfigureDebounceTime(nsLow=100, nsHigh=100)) == every_input
    assert machine.writes(lambda: digital_input.ConfigureDebounceTime(100, 100, 0)) != every_input

    trigger = opened(nuv.CameraTrigger)
    on = nuv.CameraTrigger.SOURCE.ON
    high_side = machine.writes(lambda: trigger.Set(0, on, False, True, False, False))
    assert high_side and machine.writes(lambda: trigger.Set(0, on)) == high_side
    assert machine.writes(lambda: trigger.Set(0, on, TrgNOff=True)) != high_side


def test_copies_share_a_self_opened_device(system, opened):
    original = opened(nuv.DigitalOutput)
    copy = nuv.DigitalOutput(original)
    assert nuv.ispyowned(copy)
    original.Close()
    assert system.IsOpen(nuv.eDeviceType.DIGITAL_OUTPUT, 0)
    copy.Set(0x3)  # still usable: the copy holds the device
    ref = weakref.ref(copy)
    del copy
    gc.collect()
    # The last holder went with its Python object and released the device.
    assert ref() is None
    assert not system.IsOpen(nuv.eDeviceType.DIGITAL_OUTPUT, 0)


def test_input_event_is_returned_once(machine, opened):
    digital_input = opened(nuv.DigitalInput)
    machine.io("inputs", machine.board, 0, 0x00)
    digital_input.ConfigureInputEvent(0xFF)
    stimulus = subprocess.Popen([str(KELTSIM_IO), "inputs", machine.dir, str(machine.board), "0", "0x05",
                                 "--when-waiting", "5000"])
    try:
        assert digital_input.WaitForInputEvent(msTimeout=5000) == (0x05, 0x05)
    finally:
        assert stimulus.wait(30) == 0
    with pytest.raises(RuntimeError) as timeout:
        digital_input.WaitForInputEvent(50)
    assert str(timeout.value) == "KeltDigitalInput::WaitForInputEvent(): timeout expired"


@pytest.mark.parametrize("cls, configure, wait, abort", [
    (nuv.DigitalInput, lambda d: d.ConfigureInputEvent(0xFF),
     lambda d: d.WaitForInputEvent(FOREVER), lambda d: d.AbortWaitingForInputEvent()),
    (nuv.Multiplexer, lambda d: d.ConfigureEvent(0xFFFF, 0xFFFF),
     lambda d: d.WaitForEvent(FOREVER), lambda d: d.AbortWaitingForEvent()),
], ids=["DigitalInput", "Multiplexer"])
def test_wait_is_aborted_from_another_thread(machine, opened, watchdog, cls, configure, wait, abort):
    device = opened(cls)
    configure(device)
    waiter = Waiter(lambda: wait(device))
    # This thread runs while the other one waits without limit: the wait
    # released the interpreter lock.
    machine.wait_for_blocked_read()
    abort(device)
    waiter.finish()
    assert isinstance(waiter.error, RuntimeError) and "Operation canceled" in str(waiter.error)


def test_device_cannot_be_freed_under_a_waiting_thread(machine, system, opened, watchdog):
    device = opened(nuv.DigitalInput)
    device.ConfigureInputEvent(0xFF)
    copy = nuv.DigitalInput(device)
    waiter = Waiter(lambda: copy.WaitForInputEvent(FOREVER))
    machine.wait_for_blocked_read()

    # The waiting object itself cannot be closed, even while another copy
    # keeps the device: the waiting thread still reads it.
    with pytest.raises(RuntimeError) as refused:
        copy.Close()
    assert str(refused.value) == WAITING_TEXT
    device.Close()  # the waiting copy still holds the device
    with pytest.raises(RuntimeError) as refused:
        copy.Close()
    assert str(refused.value) == WAITING_TEXT
    assert copy.isOpen() and system.IsOpen(nuv.eDeviceType.DIGITAL_INPUT, 0)

    copy.AbortWaitingForInputEvent()
    waiter.finish()
    copy.Close()
    assert not system.IsOpen(nuv.eDeviceType.DIGITAL_INPUT, 0)


def test_factory_device_cannot_be_closed_under_a_waiting_thread(machine, system, watchdog):
    device = system.OpenDevice(nuv.eDeviceType.DIGITAL_INPUT, 0)
    try:
        device.ConfigureInputEvent(0xFF)
        # A copy waits: closing the original would free the unit it waits in.
        copy = nuv.DigitalInput(device)
        waiter = Waiter(lambda: copy.WaitForInputEvent(FOREVER))
        machine.wait_for_blocked_read()
        with pytest.raises(RuntimeError) as refused:
            system.CloseDevice(device)
        assert str(refused.value) == WAITING_TEXT
        assert not nuv.isdeleted(device)
        device.AbortWaitingForInputEvent()
        waiter.finish()
    finally:
        system.CloseDevice(device)
    assert not system.IsOpen(nuv.eDeviceType.DIGITAL_INPUT, 0)


def test_service_reads_temperature_and_drives_the_watchdog(machine, opened):
    service = opened(nuv.Service)
    # The KELT2's one sensor: the lower half of 0x14000000, select 4, in 1/256 degrees.
    machine.check(machine.lib.keltsim_set_register(machine.board, 0x14000000, 4, 0x1980))
    assert service.GetSystemTemperature() == 25.5
    assert machine.writes(lambda: service.WatchdogSetup(True, 1000)) == [("0x19000000", "0x1", "0xe0000009")]
    assert machine.writes(service.WatchdogService) == [("0x19000000", "0x1", "0x20000000")]
    # Disarmed again: the virtual board would reset itself a second later, under later tests.
    assert machine.writes(lambda: service.WatchdogSetup(False, 1000)) == [("0x19000000", "0x1", "0x60000009")]
    with pytest.raises(RuntimeError) as failure:
        service.GetSerialNumber()  # the virtual flash is erased: no valid record
    assert str(failure.value) == "KeltService::GetSerialNumber(): Invalid CRC"


def test_strobe_calibrates_and_regulates_the_virtual_led(machine, opened):
    # Every strobe channel of the board carries an LED of 20 mA per DAC code from code 30.
    for channel in range(6):
        machine.check(machine.lib.keltsim_add_strobe_led(machine.board, channel, 20000, 30, 30000, 3))
    strobe = opened(nuv.Strobe)
    report = strobe.Calibrate()
    assert report.startswith("# a=") and "\r\n15; " in report
    strobe.Init()
    assert strobe.SetLimits(0, 30, -1, 1000, 0, 2000) == 27454
    assert strobe.GetLimits() == (1000, 27454, 2000)
    strobe.SetCurrent(1500, 1)
    assert strobe.GetCurrent() == 1500
    codes = []
    for channel in range(6):
        code = ctypes.c_uint32()
        machine.check(machine.lib.keltsim_strobe_dac_code(machine.board, channel, ctypes.byref(code)))
        codes.append(code.value)
    # The unit's own channel holds about 1500 mA / 20 mA + 30; the others stay untouched.
    assert sorted(codes)[-1] in range(103, 108) and sorted(codes)[-2] == 0

    # Strobe 2 is channel 0 of the module in slot 1: its pulse register (index 4) is 0x57400000.
    strobe.SetOnTime(100)
    writes = machine.writes(lambda: strobe.SwTrigger(1))
    assert [(int(a, 16), int(v, 16)) for a, _, v in writes] == [(0x57400000, 1)]
    # Multiplexer output 11 is engine source 13 (control word 15, inverted 0x200).
    strobe.SetTriggerMode(nuv.Strobe.MODE.HARDWARE_EDGE)
    writes = machine.writes(lambda: strobe.SetTriggerSource(nuv.Strobe.SOURCE.MUX_OUT11, 1))
    assert [(int(a, 16), int(v, 16)) for a, _, v in writes] == [(0x57300000, 0x20F)]
    assert strobe.GetTriggerSource() == (nuv.Strobe.SOURCE.MUX_OUT11, 1)
    # The board's FPGA has 16 multiplexer lines.
    with pytest.raises(RuntimeError, match="TriggerSource out of range!"):
        strobe.SetTriggerSource(nuv.Strobe.SOURCE.MUX_OUT16, 0)
