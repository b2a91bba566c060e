# Module nuv's I/O scheduler, RS-422, LED, camera trigger, status display,
# service, RS-232, Power- and Trigger-over-Ethernet classes on open devices of
# the virtual controller: one table per class of calls with their keyword names,
# what the controller saw or answered, and the Python result.
# (Named to run after test_nuv_devices.py, whose listing expects only the board it adds.)
import ctypes
import re
import subprocess
import time

import pytest

from conftest import BUILD_DIR, VIRTUAL_CONTROLLER

import nuv

KELTSIM = BUILD_DIR / "bin" / "keltsim"
KELTSIM_MODELS = BUILD_DIR / "bin" / "keltsim_models"

TRIGGER_STROBE_MODULE = 7
# The DRC0's FPGA: a KELT4 behind it has fans from 1.0.0.39 on, and up to that version the
# multiplexer has 16 lines.
DRC0_FPGA_VERSION = 1000039
FPGA_ID, VERSION_SELECT, FEATURE_SELECT = 0x12000000, 1, 8
FAN_CONTROLLER = 0x28
SCHEDULER_UNIT = 1  # of two; user index 1 is unit 1, in bits 28-31 of its words
U = SCHEDULER_UNIT << 28

IOS = nuv.IOScheduler
TOE = nuv.TriggerOverEthernet
POE = nuv.PowerOverEthernet


def W(address, value, select=1):
    return ("write", address, select, value)


def R(address, select, value):
    return ("read", address, select, value)


class Raises:
    """A result column entry: the call raises RuntimeError with this text."""

    def __init__(self, text):
        self.text = text


class Machine:
    """The machine of this test process with the boards this file uses: a DRC0 with a
    camera-trigger/strobe module in slot 0, two I/O schedulers, the status display, a PCIe PoE
    board and a KELT4 whose fan controller answers, a KELT, and a PCIe Camera Link grabber. The
    library supports one controller of a model, so a board that an earlier test file of this
    process added is used as it is found."""

    def __init__(self):
        assert VIRTUAL_CONTROLLER.exists(), f"the virtual controller is not built: {VIRTUAL_CONTROLLER}"
        lib = self.lib = ctypes.CDLL(str(VIRTUAL_CONTROLLER))
        for name in ("keltsim_dir", "keltsim_last_error", "keltsim_periphery_last_error",
                     "keltsim_i2c_last_error"):
            getattr(lib, name).restype = ctypes.c_char_p
        lib.keltsim_log_mark.restype = ctypes.c_uint64
        lib.keltsim_log_text.restype = ctypes.c_size_t
        lib.keltsim_log_text.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t]
        lib.keltsim_scheduler_move_encoder.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_int64]
        lib.keltsim_scheduler_advance_timer.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64]
        lib.keltsim_set_i2c_slave_bytes.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                                    ctypes.c_char_p, ctypes.c_size_t]
        self.dir = (lib.keltsim_dir() or b"").decode()
        if not self.dir:
            pytest.skip("no virtual machine: run pytest through tests/python/conftest.py")

        # FPGA feature bits 2: I/O schedulers, 4: the status display.
        self.drc0 = self.board("drc0", b"drc0 fpga=%d features=0x14" % DRC0_FPGA_VERSION)
        self.check(lib.keltsim_set_register(self.drc0, FPGA_ID, VERSION_SELECT, DRC0_FPGA_VERSION))
        # Slot 0's module-ID register (select 1); the scheduler count in bits 8-11 of the status.
        self.check(lib.keltsim_set_register(self.drc0, 0x41200000, 1, TRIGGER_STROBE_MODULE))
        self.check(lib.keltsim_set_register(self.drc0, 0xB4000000, 1, 0x200))
        added = subprocess.run([str(KELTSIM_MODELS), "add", self.dir, "pcie_poe", str(self.drc0), "0"],
                               capture_output=True, text=True, timeout=30, check=True).stdout
        assert added.startswith("PCIE_POETOE on board")
        added = subprocess.run([str(KELTSIM_MODELS), "add", self.dir, "kelt4", str(self.drc0)],
                               capture_output=True, text=True, timeout=30, check=True).stdout
        assert added.startswith("KELT4 on board")
        # The fan controller on the DRC0's I2C master: fan 0's 11-bit period 480 in register 16.
        self.check(lib.keltsim_add_i2c_slave(self.drc0, FAN_CONTROLLER), "keltsim_i2c_last_error")
        self.check(lib.keltsim_set_i2c_slave_bytes(self.drc0, FAN_CONTROLLER, 16, b"\x3c\x00", 2),
                   "keltsim_i2c_last_error")
        self.kelt = self.board("kelt", b"kelt")
        self.grabber = self.board("pcie_cl", b"pcie_cl")

    def board(self, model, description):
        shown = subprocess.run([str(KELTSIM), "show", self.dir], capture_output=True, text=True,
                               timeout=30, check=True).stdout
        found = re.search(rf"^board (\d+): {model} ", shown, re.MULTILINE)
        return int(found.group(1)) if found else self.check(self.lib.keltsim_add_board(description))

    def check(self, result, last_error="keltsim_last_error"):
        assert result >= 0, getattr(self.lib, last_error)().decode()
        return result

    def accesses(self, board, call):
        """Runs call; returns its result and the register accesses (op, address, select, value)
        that reached board, a read with the value it answered."""
        mark = self.lib.keltsim_log_mark()
        try:
            result = call()
        except RuntimeError as e:
            result = e
        size = self.lib.keltsim_log_text(mark, None, 0) + 1
        text = ctypes.create_string_buffer(size)
        self.lib.keltsim_log_text(mark, text, size)
        seen = [(op, int(address, 16), int(select, 16), int(value, 16))
                for op, b, address, select, value in re.findall(
                    r" (write|read) board (\d+) .*? address (0x[0-9a-f]+) (?:command 0x[0-9a-f]+ )?"
                    r"select (0x[0-9a-f]+)(?: restart)? value (0x[0-9a-f]+)", text.value.decode())
                if int(b) == board]
        return result, seen

    # Stimuli and observations of the units.
    def scheduler(self, function, amount):
        self.check(getattr(self.lib, "keltsim_scheduler_" + function)(self.drc0, SCHEDULER_UNIT, amount),
                   "keltsim_periphery_last_error")

    def rs422_inputs(self, levels):
        self.check(self.lib.keltsim_rs422_set_inputs(self.drc0, levels), "keltsim_periphery_last_error")

    def mcu_u32(self, address):
        value = ctypes.c_uint32()
        self.check(self.lib.keltsim_mcu_u32(self.drc0, 0, address, ctypes.byref(value)),
                   "keltsim_i2c_last_error")
        return value.value

    def set_mcu_u32(self, address, value):
        self.check(self.lib.keltsim_set_mcu_u32(self.drc0, 0, address, value), "keltsim_i2c_last_error")

    def applied(self):
        """Which of the four action commands the microcontroller has applied."""
        return tuple(bool(self.check(self.lib.keltsim_mcu_action_applied(self.drc0, 0, c),
                                     "keltsim_i2c_last_error")) for c in range(4))

    def set_poe_port(self, port, state, power_class, flags):
        self.check(self.lib.keltsim_set_poe_port(self.drc0, 0, port, state, power_class, flags),
                   "keltsim_i2c_last_error")

    def wait_for_watchdog_fired(self, board):
        """Until the board's watchdog reports its fired flag (its expiry is due 100 ms after the
        arming; the tool runs a due expiry)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            shown = subprocess.run([str(KELTSIM), "watchdog", self.dir, str(board)], capture_output=True,
                                   text=True, timeout=30, check=True).stdout
            if "fired flag: 1" in shown.splitlines():
                return
            time.sleep(0.01)
        raise AssertionError(f"the watchdog did not fire: {shown}")

    def rs232_sent(self):
        buffer = ctypes.create_string_buffer(64)
        return buffer.raw[:self.check(self.lib.keltsim_rs232_take_sent(self.grabber, 0, buffer, 64),
                                      "keltsim_periphery_last_error")]


@pytest.fixture(scope="module")
def machine():
    sim = Machine()
    sim.systems = {t: nuv.NUVSystem.CreateInstance(HardwareType=t, Index=0)
                   for t in (nuv.eHardwareType.DRC0, nuv.eHardwareType.PCIE_POETOE, nuv.eHardwareType.KELT,
                             nuv.eHardwareType.PCIE_CL, nuv.eHardwareType.KELT4)}
    yield sim
    for system in sim.systems.values():
        nuv.NUVSystem.DeleteInstance(system)


@pytest.fixture(scope="module")
def device(machine):
    """device(hardware type, device type, index): a device of this file's boards, opened through
    their system objects (the library owns it) on first use and closed after the last test."""
    opened = {}

    def open_device(hardware_type, device_type, index=0):
        key = (hardware_type, device_type, index)
        if key not in opened:
            opened[key] = machine.systems[hardware_type].OpenDevice(Type=device_type, Index=index)
        return opened[key]

    yield open_device
    for (hardware_type, _, _), dev in opened.items():
        machine.systems[hardware_type].CloseDevice(dev)


def ids(rows, column):
    """Test ids: the method each row calls."""
    return [row[column].__code__.co_names[0] for row in rows]


def check_row(machine, board, call, seen, result, address=None):
    """Runs call and compares the accesses that reached board (only those of one register when
    address is given) and its result with a row's."""
    got, accesses = machine.accesses(board, call)
    assert [a for a in accesses if address is None or a[1] == address] == seen
    check_result(got, result)


def check_result(got, result):
    """Compares a call's outcome with a row's result: its value and type, or what it raised."""
    if isinstance(result, Raises):
        assert isinstance(got, RuntimeError) and str(got) == result.text
    else:
        assert not isinstance(got, Exception), got
        assert got == result and type(got) is type(result)


# --- IOScheduler ------------------------------------------------------------------------------

def start(control=0, delay=0, on_time=0):
    """The configuration write of scheduler unit 1: delay, on-time, control word."""
    return [W(0xB2000000, delay + U), W(0xB3000000, (on_time + 0x1000000 if on_time else 0) + U),
            W(0xB0000000, control + U)]


def running(d, sim):
    d.Start()


def encoder_compare(d, sim):
    d.SetCompareSource(cmpSrc=IOS.CMP_SRC.ENCODER)


def pushed_twice(d, sim):
    d.Start()
    d.PushValue(100, 1)
    d.PushValue(200, 2)


def counted(d, sim):
    d.Start()
    sim.scheduler("trigger", 3)
    sim.scheduler("move_encoder", 5)
    sim.scheduler("advance_timer", 700)


# before: None (the scheduler is stopped) or what runs unobserved after Reset(); then the call
# with its accesses and result; setters of a stopped scheduler write nothing, and the
# configuration reaches the FPGA with the next Start() (last column).
SCHEDULER_ROWS = [
    (None, lambda d: d.SetCompareSource(cmpSrc=IOS.CMP_SRC.TIMER), [], None, start(control=0x4)),
    (None, lambda d: d.SetCounterFreeze(active=True), [], None, start(control=0x8)),
    (None, lambda d: d.SetTriggerSource(InputIndex=5, InvertInput=True), [], None, start(control=0xB0)),
    # Edge mode A_BOTH (2) is written as 4 in bits 12-14; MUX_OUT1 is source 3, in bits 15-19.
    (None, lambda d: d.SetEncoderSource(encSrc=IOS.ENC_SRC.MUX_OUT1, encMode=IOS.ENC_EDGE_MODE.A_BOTH),
     [], None, start(control=0x1C000)),
    (encoder_compare, lambda d: d.SetEncoderDirection(EncoderDir=IOS.ENCODER_DIR.REVERSE), [], None,
     start(control=0x1002)),
    (None, lambda d: d.SetCounterResetSource(rstSrc=IOS.RST_SRC.MUX_OUT2, InvertInput=True, EdgeSensitive=True),
     [], None, start(control=0x6400000)),
    (None, lambda d: d.SetOutputPulsTiming(Delay_us=1000, OnTime_us=250), [], None,
     start(delay=1000, on_time=250)),
    (None, lambda d: d.SetAutomaticRequeueMode(active=True), [], None, start(control=0x8000000)),
    (None, lambda d: d.Start(), start(), None, None),
    (running, lambda d: d.Reset(), start(control=0x1), None, None),
    # While running: the upper 8 bits of the compare value are dropped, the output bits go to 24.
    (running, lambda d: d.PushValue(CompareValue=0x12345678, OutputValue=1), [W(0xB1000000, 0x01345678 + U)],
     None, None),
    (running, lambda d: d.SetCounterFreeze(active=True), start(control=0x8), None, None),
    (pushed_twice, lambda d: d.GetBufferFillLevel(), [R(0xB4000000, U + 0x40, 2)], 2, None),
    (counted, lambda d: d.GetCounter(CounterType=IOS.COUNTER.TRIGGER), [R(0xB4000000, U + 0x2, 3)], 3, None),
    (counted, lambda d: d.GetCounter(CounterType=IOS.COUNTER.ENCODER), [R(0xB4000000, U + 0x4, 5)], 5, None),
    (counted, lambda d: d.GetCounter(CounterType=IOS.COUNTER.TIMER), [R(0xB4000000, U + 0x8, 700)], 700, None),
    (counted, lambda d: d.GetCounter(CounterType=IOS.COUNTER.TIMER_COPY), [R(0xB4000000, U + 0x20, 0)], 0, None),
    (None, lambda d: d.GetBufferMaxElementCount(), [], 16, None),
    (None, lambda d: d.GetNumberOfOutputs(), [], 2, None),
]


@pytest.mark.parametrize("before, call, seen, result, at_start", SCHEDULER_ROWS, ids=ids(SCHEDULER_ROWS, 1))
def test_io_scheduler(machine, device, before, call, seen, result, at_start):
    scheduler = device(nuv.eHardwareType.DRC0, nuv.eDeviceType.IOSCHEDULER, SCHEDULER_UNIT)
    assert type(scheduler) is nuv.IOScheduler
    scheduler.Reset()
    if before:
        before(scheduler, machine)
    check_row(machine, machine.drc0, lambda: call(scheduler), seen, result)
    if at_start is not None:
        assert machine.accesses(machine.drc0, scheduler.Start)[1] == at_start
    scheduler.Reset()


# --- Rs422 (the DRC0's: input 0x16000000, output 0x10000000, source 0x11000000) --------------

RS422_ROWS = [
    (lambda d: d.Reset(), [W(0x10000000, 0x70000), W(0x11000000, 0x0), W(0x11000000, 0x1000000),
                           W(0x11000000, 0x2000000)], None),
    (lambda d: d.Get(), [R(0x16000000, 1, 0x5)], 5),
    (lambda d: d.GetBit(signalIndex=2), [R(0x16000000, 1, 0x5)], True),
    (lambda d: d.GetBit(signalIndex=1), [R(0x16000000, 1, 0x5)], False),
    (lambda d: d.Set(value=0x5), [W(0x10000000, 0x70005)], None),
    (lambda d: d.Set(value=0x20007), [W(0x10000000, 0x20007)], None),
    (lambda d: d.SetBit(signalIndex=2, state=True), [W(0x10000000, 0x40004)], None),
    (lambda d: d.SetSource(signalIndex=1, Source=nuv.Rs422.SOURCE.MUX_OUT15, InvertOutput=True),
     [W(0x11000000, 0x1010010)], None),
    (lambda d: d.SetSource(signalIndex=0, Source=nuv.Rs422.SOURCE.MUX_OUT16, InvertOutput=False), [],
     Raises("KeltRs422::SetSource(): source is out of range")),
    (lambda d: d.GetNumberOfInputs(), [], 3),
    (lambda d: d.GetNumberOfOutputs(), [], 3),
]


@pytest.mark.parametrize("call, seen, result", RS422_ROWS, ids=ids(RS422_ROWS, 0))
def test_rs422(machine, device, call, seen, result):
    rs422 = device(nuv.eHardwareType.DRC0, nuv.eDeviceType.RS422)
    machine.rs422_inputs(0x5)
    check_row(machine, machine.drc0, lambda: call(rs422), seen, result)


# --- Led (register 0x1A000000: LEDs 0 and 1 in bytes 2 and 3; 0x1B000000: LEDs 2 to 5) -------

ALL_OFF = [W(0x1A000000, 0x800000), W(0x1A000000, 0x80000000), W(0x1B000000, 0x80), W(0x1B000000, 0x8000),
           W(0x1B000000, 0x800000), W(0x1B000000, 0x80000000)]

LED_ROWS = [
    (lambda d: d.Reset(), ALL_OFF + ALL_OFF + [W(0x1B000000, 0x87000000), W(0x1C000000, 0x01010100),
                                               W(0x1D000000, 0x01010100)], None),
    # The default mask changes every LED: LED 0 on, the others off.
    (lambda d: d.Set(0x1), [W(0x1A000000, 0x810000)] + ALL_OFF[1:], None),
    (lambda d: d.Set(Val=0x1, BitMask=0x1), [W(0x1A000000, 0x810000)], None),
    (lambda d: d.Set(Val=0x40, BitMask=0x40), [], None),
    (lambda d: d.SetLED(LEDIndex=5, OnOff=True), [W(0x1B000000, 0x81000000)], None),
    (lambda d: d.SetMode(LEDIndex=2, Mode=nuv.Led.MODE.GEN1), [W(0x1B000000, 0x83)], None),
    (lambda d: d.SetMode(LEDIndex=0, Mode=nuv.Led.MODE.PCI), [W(0x1A000000, 0x880000)], None),
    (lambda d: d.ConfigureGenerator(GeneratorIndex=1, BlinkCount=16, ms_ton=6449, ms_toff=100, ms_tpause=0),
     [W(0x1D000000, 0x3F0F)], None),
    (lambda d: d.GetNumberOfLeds(), [], 6),
]


@pytest.mark.parametrize("call, seen, result", LED_ROWS, ids=ids(LED_ROWS, 0))
def test_led(machine, device, call, seen, result):
    led = device(nuv.eHardwareType.KELT, nuv.eDeviceType.LED)
    check_row(machine, machine.kelt, lambda: call(led), seen, result)


# --- CameraTrigger (channel 0 of the module in slot 0: register 0x41300000) -------------------

CAMERA_TRIGGER_ROWS = [
    # Off, all switches open: the enable bits of the unit's one channel.
    (lambda d: d.Reset(), [W(0x41300000, 0x3)], None),
    (lambda d: d.GetNumberOfOutputs(), [], 1),
    # Defaults: only the high-side switch, while the source is high.
    (lambda d: d.SetAll(nuv.CameraTrigger.SOURCE.ON), [W(0x41300000, 0x20103)], None),
    (lambda d: d.SetAll(Source=nuv.CameraTrigger.SOURCE.MUX_OUT3, TrgNOff=True), [W(0x41300000, 0x60503)], None),
    (lambda d: d.SetAll(nuv.CameraTrigger.SOURCE.OFF, True, False, False, True), [W(0x41300000, 0x90003)], None),
]


@pytest.mark.parametrize("call, seen, result", CAMERA_TRIGGER_ROWS, ids=ids(CAMERA_TRIGGER_ROWS, 0))
def test_camera_trigger(machine, device, call, seen, result):
    trigger = device(nuv.eHardwareType.DRC0, nuv.eDeviceType.CAMERA_TRIGGER)
    check_row(machine, machine.drc0, lambda: call(trigger), seen, result)


# --- LCD (the DRC0's status display: control 0x20000000, commands 0x21000000) -----------------

LCD_CONTROL, LCD_COMMAND = 0x20000000, 0x21000000

LCD_ROWS = [
    # Cleared (the command 0x80 is handed over as a read whose select is the command), then the
    # three auto texts enabled.
    (lambda d: d.Reset(), [W(LCD_CONTROL, 0x100), ("read", LCD_COMMAND, 0x80), W(LCD_CONTROL, 0x2),
                           W(LCD_CONTROL, 0x200), W(LCD_CONTROL, 0x4), W(LCD_CONTROL, 0x10),
                           W(LCD_CONTROL, 0x40)], None),
    (lambda d: d.ConfigureAutoText(AutoTextType=nuv.LCD.AUTO_TYPE.POSTCODE, Enable=False), [W(LCD_CONTROL, 0x20)],
     None),
    (lambda d: d.ConfigureAutoText(nuv.LCD.AUTO_TYPE.TEMPERATURE, True), [W(LCD_CONTROL, 0x40)], None),
    (lambda d: d.GetNumberOfLines(), [], 2),
    (lambda d: d.GetNumberOfCharactersPerLine(), [], 16),
]


@pytest.mark.parametrize("call, seen, result", LCD_ROWS, ids=ids(LCD_ROWS, 0))
def test_lcd(machine, device, call, seen, result):
    lcd = device(nuv.eHardwareType.DRC0, nuv.eDeviceType.LCD)
    got, accesses = machine.accesses(machine.drc0, lambda: call(lcd))
    # The value a command's read brings back is the display's, not the unit's.
    assert [a[:3] if a[0] == "read" else a for a in accesses] == seen
    check_result(got, result)


# --- Service (KELT: fan regulation 0x14000000; KELT4 behind the DRC0: fans, watchdog) --------

WATCHDOG, WDT_MUX = 0x19000000, nuv.Service.WDT_RESET_TYPE.MULTIPLEXER
FIRED = 0x20  # the fired flag in the feature word


def watchdog_cleared(d, sim):
    # Arming clears the fired flag; the watchdog is then off again.
    d.WatchdogSetup(True, 40000, WDT_MUX)
    d.WatchdogSetup(False, 1000, WDT_MUX)


def watchdog_fired(d, sim):
    d.WatchdogSetup(enable=True, msTimeout=0, ResetType=WDT_MUX)  # 100 ms
    sim.wait_for_watchdog_fired(sim.drc0)


# before (unobserved); hardware; the call; the accesses of the service registers (temperature and
# fan target, watchdog control, feature word) the controller saw; the result. The fan controller
# is reached over the I2C master, whose steps are not listed.
SERVICE_REGISTERS = {0x14000000, WATCHDOG, FPGA_ID}
SERVICE_ROWS = [
    # Fan target 45 degrees, then the watchdog disabled in its REBOOT form (the KELT's FPGA
    # predates the MULTIPLEXER form).
    (None, nuv.eHardwareType.KELT, lambda d: d.Reset(), [W(0x14000000, 0x5B0), W(WATCHDOG, 0x60000009)], None),
    (None, nuv.eHardwareType.KELT, lambda d: d.SetFanTargetTemperature(ChannelIndex=30), [W(0x14000000, 0x3D0)],
     None),
    (None, nuv.eHardwareType.KELT4, lambda d: d.GetFanNumberOfChannels(), [], 3),
    # Fan 0's period of 480 (bytes 0x3C, 0x00 at register 16 of the fan controller).
    (None, nuv.eHardwareType.KELT4, lambda d: d.GetFanSpeed(ChannelIndex=0), [], 2048),
    (watchdog_cleared, nuv.eHardwareType.KELT4, lambda d: d.WatchdogHasFired(),
     [R(FPGA_ID, FEATURE_SELECT, 0x1C)], False),
    (watchdog_fired, nuv.eHardwareType.KELT4, lambda d: d.WatchdogHasFired(),
     [R(FPGA_ID, FEATURE_SELECT, 0x1C | FIRED)], True),
]


@pytest.mark.parametrize("before, hardware, call, seen, result", SERVICE_ROWS, ids=ids(SERVICE_ROWS, 2))
def test_service(machine, device, before, hardware, call, seen, result):
    service = device(hardware, nuv.eDeviceType.SERVICE)
    if before:
        before(service, machine)
    board = machine.kelt if hardware == nuv.eHardwareType.KELT else machine.drc0
    got, accesses = machine.accesses(board, lambda: call(service))
    assert [a for a in accesses if a[1] in SERVICE_REGISTERS] == seen
    check_result(got, result)


# --- Rs232.WriteNByte without bytes ----------------------------------------------------------

RS232_ROWS = [
    (lambda d: d.WriteNByte(b""), [], None),
    (lambda d: d.WriteNByte(buffer=bytearray()), [], None),
    (lambda d: d.WriteNByte(None), [], Raises("Rs232::WriteNByte Invalid argument!")),
]


@pytest.mark.parametrize("call, seen, result", RS232_ROWS, ids=ids(RS232_ROWS, 0))
def test_rs232_write_without_bytes(machine, device, call, seen, result):
    port = device(nuv.eHardwareType.PCIE_CL, nuv.eDeviceType.RS232)
    port.ConfigureBaudRate(115200)
    check_row(machine, machine.grabber, lambda: call(port), seen, result)
    assert machine.rs232_sent() == b""


# --- TriggerOverEthernet (the PoE board at position 0 behind the DRC0) -----------------------

def configured(d, sim):
    d.ConfigureActionCommand(1, 1, 2, 3)
    d.ConfigureActionCommand(3, 4, 5, 6)


def counter_77(d, sim):
    sim.set_mcu_u32(0x514, 77)


# before (unobserved, after Reset()); the call; the routing words the controller received at
# 0x18000000; the applied action commands and microcontroller words afterwards; the result.
TOE_ROWS = [
    (configured, lambda d: d.Reset(), [W(0x18000000, 0x02), W(0x18000000, 0x12), W(0x18000000, 0x22),
                                       W(0x18000000, 0x32)], (False,) * 4, {}, None),
    (None, lambda d: d.ConfigureActionCommand(CommandID=1, DeviceKey=0x11223344, GroupKey=0x55667788,
                                              GroupMask=0x99AABBCC),
     [], (False, True, False, False), {0x300: 0x11223344, 0x304: 0x55667788, 0x308: 0x99AABBCC}, None),
    (configured, lambda d: d.ResetActionCommand(CommandID=3), [], (False, True, False, False), {}, None),
    # Board code 2, command 2 in bits 4-7, inverted (bit 8), multiplexer output 5 in bits 16-19.
    (None, lambda d: d.ConfigureTriggerSource(CommandID=2, src=TOE.SOURCE.MUX_OUT5, Invert=True),
     [W(0x18000000, 0x50122)], (False,) * 4, {}, None),
    (None, lambda d: d.GetNumberOfCommands(), [], (False,) * 4, {}, 4),
    (counter_77, lambda d: d.GetInternalCounter(CommandID=3), [], (False,) * 4, {}, 77),
    (None, lambda d: d.GetInternalCounter(CommandID=4), [], (False,) * 4, {},
     Raises("ModuleTriggerOverEthernet:GetInternalCounter(): CommandID out of range!")),
]


@pytest.mark.parametrize("before, call, routing, applied, words, result", TOE_ROWS, ids=ids(TOE_ROWS, 1))
def test_trigger_over_ethernet(machine, device, before, call, routing, applied, words, result):
    toe = device(nuv.eHardwareType.PCIE_POETOE, nuv.eDeviceType.TRIGGER_OVER_ETHERNET)
    assert type(toe) is nuv.TriggerOverEthernet
    toe.Reset()
    if before:
        before(toe, machine)
    check_row(machine, machine.drc0, lambda: call(toe), routing, result, address=0x18000000)
    assert machine.applied() == applied
    assert {address: machine.mcu_u32(address) for address in words} == words


# --- PowerOverEthernet ------------------------------------------------------------------------

# The port block the microcontroller holds (state, power class, error flags), and the result.
POE_ROWS = [
    ((2, 3, 0x1F), (POE.STATE.POWERED, POE.ERROR(0x1F), 3)),
    ((0, 0, 0x0C), (POE.STATE.OFF, POE.ERROR.POE_VOLTAGE_FAULT | POE.ERROR.POE_CURRENT_FAULT, 0)),
    ((3, 1, 0x12), (POE.STATE.OFF_MAXPWR, POE.ERROR.POE_CLASS | POE.ERROR.POE_THERMAL_FAULT, 1)),
    ((1, 0, 0x0), (POE.STATE.SEARCHING, POE.ERROR.NO, 0)),
]


@pytest.mark.parametrize("port", [0, 3])
@pytest.mark.parametrize("block, result", POE_ROWS)
def test_power_over_ethernet_port_state(machine, device, port, block, result):
    poe = device(nuv.eHardwareType.PCIE_POETOE, nuv.eDeviceType.POWER_OVER_ETHERNET)
    assert poe.GetNumberOfPorts() == 4
    machine.set_poe_port(port, *block)
    state = poe.GetPortState(PortIndex=port)
    assert state == result
    assert [type(item) for item in state] == [POE.STATE, POE.ERROR, int]
