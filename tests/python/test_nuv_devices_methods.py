# Methods of nuv.Strobe, nuv.Multiplexer, nuv.DigitalInput, nuv.DigitalOutput,
# nuv.TriggerGenerator and nuv.CameraLinkIn on open devices of the virtual controller: one table
# per class of the call with its keyword names, what the controller saw or answered, and the
# Python result with its type.
# (Named to run after test_nuv_devices.py and test_nuv_devices_camera_link.py: the library keeps
# every hardware entity it saw for the life of the test process and takes one KELT2 only, so this
# file uses the first KELT2 and Camera Link board of the machine and adds them only when alone.)
import ctypes
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import BUILD_DIR, MODULE_DIR, VIRTUAL_CONTROLLER
from test_nuv_devices import VirtualController

import nuv

KELTSIM = BUILD_DIR / "bin" / "keltsim"
DIGITAL_IO, TRIGGER_STROBE = 0, 7
S, M, CL = nuv.Strobe, nuv.Multiplexer, nuv.CameraLinkIn


class Machine(VirtualController):
    """The machine of this test process, seen board by board."""

    def __init__(self):
        super().__init__()
        self.lib.keltsim_io_last_error.restype = ctypes.c_char_p

    def board(self, model, descriptions, modules=()):
        """The first board of the model; when there is none, the boards of descriptions are added
        (the last one of the model, with the module-ID of each I/O-module slot)."""
        shown = subprocess.run([str(KELTSIM), "show", self.dir], capture_output=True, text=True,
                               timeout=30, check=True).stdout
        found = re.search(rf"^board (\d+): {model} ", shown, re.MULTILINE)
        if found:
            return int(found.group(1))
        for description in descriptions:
            board = self.check(self.lib.keltsim_add_board(description))
        for slot, module in enumerate(modules):
            self.check(self.lib.keltsim_set_register(board, ((slot + 4) << 28) | 0x1200000, 1, module))
        return board

    def io_error(self):
        return self.lib.keltsim_io_last_error().decode()

    def accesses(self, board, call):
        """The result of call and the register accesses (op, address, select, value) it made on
        the board, in order."""
        mark = self.lib.keltsim_log_mark()
        result = call()
        size = self.lib.keltsim_log_text(mark, None, 0) + 1
        text = ctypes.create_string_buffer(size)
        self.lib.keltsim_log_text(mark, text, size)
        found = re.findall(rf" (write|read) board {board} .* address (0x[0-9a-f]+) .*select (0x[0-9a-f]+) "
                           r"value (0x[0-9a-f]+)", text.value.decode())
        return result, [(op, int(a, 16), int(s, 16), int(v, 16)) for op, a, s, v in found]

    def board_writes(self, board, call):
        result, accesses = self.accesses(board, call)
        return result, [(a, v) for op, a, _, v in accesses if op == "write"]


class Raises:
    """A result column entry: the call raises this exception with this text."""

    def __init__(self, kind, text):
        self.kind, self.text = kind, text


def check_result(call, expected):
    if isinstance(expected, Raises):
        with pytest.raises(expected.kind) as failure:
            call()
        assert expected.text in str(failure.value)
        return
    result = call()
    assert result == expected
    # Shapes too: a tuple of ints and bools, an enumeration member, an int or None.
    assert type(result) is type(expected)
    if isinstance(expected, tuple):
        assert [type(item) for item in result] == [type(item) for item in expected]


@pytest.fixture(scope="module")
def machine():
    return Machine()


@pytest.fixture(scope="module")
def kelt2(machine):
    """The KELT2 of test_nuv_devices.py (FPGA with multiplexer event times, 16 lines), digital
    I/O in slot 0 and a camera-trigger/strobe module in slot 1."""
    return machine.board("kelt2", [b"kelt2 fpga=1000080 features=0x1004"], [DIGITAL_IO, TRIGGER_STROBE])


@pytest.fixture
def kelt2_device(machine, kelt2):
    """Opens the KELT2's devices through its system object and closes them afterwards."""
    system = nuv.NUVSystem.CreateInstance(HardwareType=nuv.eHardwareType.KELT2, Index=0)
    devices = []

    def open_device(device_type):
        devices.append(system.OpenDevice(device_type, 0))
        return devices[-1]

    yield open_device
    for device in devices:
        system.CloseDevice(device)
    nuv.NUVSystem.DeleteInstance(system)


# --- Strobe --------------------------------------------------------------------------------------

# Strobe 0 of the KELT2 is strobe 2, channel 0 of the module in slot 1: register r at
# 0x57000000 + (r << 20). Its FPGA clock is 8000 ps, so a time t (us) is t * 125 - 1 ticks and the
# longest time is 4294967 us.
def strobe_register(r):
    return 0x57000000 + (r << 20)


STROBE_REGISTERS = {strobe_register(r) for r in range(8)}
MAX_TIME_TICKS = 4294967 * 125 - 1
LED_MA_PER_CODE, LED_ZERO_CODE = 50, 30


@pytest.fixture(scope="module")
def calibrated(machine, kelt2):
    """Every strobe channel drives an LED of 50 mA per DAC code from code 30; the calibration of
    strobe 0 is stored, so that Init finds it."""
    for channel in range(6):
        machine.check(machine.lib.keltsim_add_strobe_led(kelt2, channel, LED_MA_PER_CODE * 1000,
                                                         LED_ZERO_CODE, 30000, 0))
    system = nuv.NUVSystem.CreateInstance(HardwareType=nuv.eHardwareType.KELT2, Index=0)
    strobe = system.OpenDevice(nuv.eDeviceType.STROBE, 0)
    try:
        strobe.Calibrate()
    finally:
        system.CloseDevice(strobe)
        nuv.NUVSystem.DeleteInstance(system)


def dac_ma(machine, board):
    """The current that the DAC of strobe 2's channel now asks of its LED."""
    code = ctypes.c_uint32()
    machine.check(machine.lib.keltsim_strobe_dac_code(board, 2, ctypes.byref(code)))
    return (code.value - LED_ZERO_CODE) * LED_MA_PER_CODE


# Rows: set-up on the open, initialised strobe; the call; the writes to the strobe's registers;
# the current that the DAC then asks (mA, None: not looked at); the result.
@pytest.mark.parametrize("setup, call, writes, dac, result", [
    (lambda s: s.SetTriggerMode(TriggerMode=S.MODE.HARDWARE_COPY), lambda s: s.GetTriggerMode(), [], None,
     S.MODE.HARDWARE_COPY),
    (lambda s: s.SetOutputType(OutputType=S.OUTPUT_TYPE.EXTERNAL), lambda s: s.GetOutputType(), [], None,
     S.OUTPUT_TYPE.EXTERNAL),
    (lambda s: s.SetOnTime(OnTime=250), lambda s: s.GetOnTime(), [], None, 250),
    (lambda s: s.SetTriggerDelay(TriggerDelay=1000), lambda s: s.GetTriggerDelay(), [], None, 1000),
    # The supply voltage of Init's limits, the worst case of 30 V, in mV.
    (None, lambda s: s.GetVoltage(), [], None, 30000),
    # No minimum off-time: register 1 is 0 and the longest on-time becomes the longest time
    # (register 7); the on-time stays 0 (register 0). The DAC then takes the fixed current.
    (None, lambda s: s.SetFixedCurrent(SupplyVoltage=24, LoadVoltage=20, MaxOnTime=1000, MinOffTime=0,
                                       Current=500),
     [(strobe_register(1), 0), (strobe_register(0), 0), (strobe_register(7), MAX_TIME_TICKS)], 500, 0),
    # This strobe only keeps the output type.
    (None, lambda s: s.SetOutputType(OutputType=S.OUTPUT_TYPE.EXTERNAL), [], None, None),
    (None, lambda s: s.SetTriggerDelay(TriggerDelay=4294967), [(strobe_register(2), MAX_TIME_TICKS)], None,
     None),
], ids=["GetTriggerMode", "GetOutputType", "GetOnTime", "GetTriggerDelay", "GetVoltage",
        "SetFixedCurrent", "SetOutputType", "SetTriggerDelay"])
def test_strobe_methods(machine, kelt2, calibrated, kelt2_device, setup, call, writes, dac, result):
    strobe = kelt2_device(nuv.eDeviceType.STROBE)
    strobe.Init()
    if setup is not None:
        setup(strobe)
    outcome, seen = machine.board_writes(kelt2, lambda: call(strobe))
    assert [w for w in seen if w[0] in STROBE_REGISTERS] == writes
    if dac is not None:
        assert abs(dac_ma(machine, kelt2) - dac) <= LED_MA_PER_CODE
    check_result(lambda: outcome, result)


# --- Multiplexer ---------------------------------------------------------------------------------

STROBE_0_SIGNAL = M.SOURCE.STROBE_0.value
EVENT_TIME = 0xC4000000


def event_on_line_15(machine, board, mux):
    """Line 15 follows the strobe 0 signal and rises, all other lines off: the controller's event
    word has the levels in bits 0-15 and the causes in bits 16-31, so it is 0x80008000."""
    mux.Reset()
    assert machine.lib.keltsim_io_set_signal(board, STROBE_0_SIGNAL, 0) == 0, \
        machine.io_error()
    mux.ConnectOutput(OutputIndex=15, Source=M.SOURCE.STROBE_0)
    mux.ConfigureEvent(SensitivityMaskRising=0x8000, SensitivityMaskFalling=0)
    assert machine.lib.keltsim_io_set_signal(board, STROBE_0_SIGNAL, 1) == 0, \
        machine.io_error()


def event_time_word(word):
    """After the event is read, the controller's time word of it: bits 0-27 microseconds since
    the event before, bit 31 events lost."""
    def stimulus(machine, board, mux):
        event_on_line_15(machine, board, mux)
        mux.WaitForEvent(5000)
        machine.check(machine.lib.keltsim_set_register(board, EVENT_TIME, 1, word))
    return stimulus


def lines_3_and_5_high(machine, board, mux):
    """Line 3 constantly on, line 5 following the strobe 0 signal, which is high; the others
    off."""
    mux.Reset()
    mux.ConnectOutput(3, M.SOURCE.ON)
    mux.ConnectOutput(5, M.SOURCE.STROBE_0)
    assert machine.lib.keltsim_io_set_signal(board, STROBE_0_SIGNAL, 1) == 0, machine.io_error()


# Rows: what the controller answers; the call; its result. Both words of the event rows have bit
# 31 set.
@pytest.mark.parametrize("stimulus, call, result", [
    (event_on_line_15, lambda m: m.WaitForEvent(msTimeout=5000), (0x8000, 0x8000)),
    (event_time_word(0x8FFFFFFF), lambda m: m.GetEventTime(), (0x0FFFFFFF, True)),
    (lines_3_and_5_high, lambda m: m.GetOutputState(), 0x28),
    # The FPGA's feature bits 8 to 14.
    (lambda machine, board, mux: None, lambda m: m.GetNumberOfOutputs(), 16),
], ids=["WaitForEvent", "GetEventTime", "GetOutputState", "GetNumberOfOutputs"])
def test_multiplexer_methods(machine, kelt2, kelt2_device, stimulus, call, result):
    mux = kelt2_device(nuv.eDeviceType.MULTIPLEXER)
    stimulus(machine, kelt2, mux)
    check_result(lambda: call(mux), result)


_PAST_2_31_SCRIPT = textwrap.dedent("""
    import ctypes, sys
    machine = ctypes.CDLL(sys.argv[1])
    assert machine.keltsim_add_board(b"kelt2 fpga=1000080 features=0x1004") >= 0
    import nuv
    mux = nuv.Multiplexer()
    mux.Open(0)
    print(repr((mux.WaitForEvent(msTimeout=0), mux.GetEventTime())))
    mux.Close()
""")


def test_multiplexer_results_past_2_31_stay_positive():
    # The unit never passes words of 2**31 and more on: a stand-in for the facade's two event
    # methods gives them to the module, on a multiplexer opened on a private virtual machine.
    compiler = shutil.which("c++") or shutil.which("g++")
    if not compiler:
        pytest.skip("no C++ compiler to build the stand-in multiplexer methods")
    source = pathlib.Path(__file__).with_name("nuv_multiplexer_double.cpp")
    include = pathlib.Path(__file__).resolve().parents[2] / "nuv"
    with tempfile.TemporaryDirectory() as directory:
        double = pathlib.Path(directory) / "libnuvmuxdouble.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror", "-I", str(include),
                        "-o", str(double), str(source)], check=True, timeout=120)
        env = {k: v for k, v in os.environ.items() if k != "KELTSIM_DIR"}
        env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(double)]))
        env["PYTHONPATH"] = str(MODULE_DIR)
        run = subprocess.run([sys.executable, "-c", _PAST_2_31_SCRIPT, str(VIRTUAL_CONTROLLER)], env=env,
                             capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    # The repr shows the shapes too: tuples of ints, and a bool.
    assert run.stdout.strip() == repr(((0x80000001, 0xFFFFFFFF), (0x80000000, True)))


# --- DigitalInput and DigitalOutput (the digital I/O module in slot 0) -------------------------

# Event block of the input unit: register r at 0x42000000 + (r << 20). Output data register and
# source register of the output unit.
DI_EVENT_MASK, DI_DEBOUNCE_LOW, DI_DEBOUNCE_HIGH, DI_DEBOUNCE_ENABLE = (0x42000000 + (r << 20) for r in (2, 4, 5, 6))
DO_DATA, DO_SOURCE = 0x41000000, 0x41500000
# 200 ns at the KELT2's 8000 ps clock: (200 * 133 + 4000) // 8000 = 3 counts.
DEBOUNCE_200NS = 0x80000000 + 3 - 1
DI, DO = nuv.eDeviceType.DIGITAL_INPUT, nuv.eDeviceType.DIGITAL_OUTPUT


# Rows: the device; the call; the writes the controller saw; the result.
@pytest.mark.parametrize("device_type, call, writes, result", [
    # Events off, then debouncing of 200 ns for every input (the FPGA takes the enable mask).
    (DI, lambda d: d.Reset(), [(DI_EVENT_MASK, 0), (DI_DEBOUNCE_ENABLE, 0xFF), (DI_DEBOUNCE_LOW, DEBOUNCE_200NS),
                               (DI_DEBOUNCE_HIGH, DEBOUNCE_200NS)], None),
    # Every output off, then each back to its data-register bit, not inverted.
    (DO, lambda d: d.Reset(), [(DO_DATA, 0xFFFF0000)] + [(DO_SOURCE, i << 24) for i in range(8)], None),
    (DO, lambda d: d.SetSource(BitIndex=2, Source=nuv.DigitalOutput.SOURCE.MUX_OUT4, InvertOutput=True),
     [(DO_SOURCE, 0x02010005)], None),
    (DO, lambda d: d.SetSource(7, nuv.DigitalOutput.SOURCE.MUX_OUT15), [(DO_SOURCE, 0x07000010)], None),
    (DO, lambda d: d.GetNumberOfOutputs(), [], 8),
], ids=["DigitalInput.Reset", "DigitalOutput.Reset", "DigitalOutput.SetSource",
        "DigitalOutput.SetSource-default", "DigitalOutput.GetNumberOfOutputs"])
def test_digital_io_methods(machine, kelt2, kelt2_device, device_type, call, writes, result):
    device = kelt2_device(device_type)
    outcome, seen = machine.board_writes(kelt2, lambda: call(device))
    assert seen == writes
    check_result(lambda: outcome, result)


# --- TriggerGenerator ----------------------------------------------------------------------------

COUNTER_A, COUNTER_A_SELECT = 0xAC000000, 0x40300000  # register 12, counter 0
CAPABILITIES = 0xA0000000, 0x40000002
# 2 generators, 6 internal trigger lines, a divider, 2 counters, 8 inputs, 4 LUTs.
TRIGGER_UNIT_CAPABILITIES = 2 | 6 << 3 | 1 << 6 | 2 << 9 | 8 << 12 | 4 << 16


def TU(r):
    """Trigger-unit register r."""
    return 0xA0000000 + (r << 24)


def read_counter_a(value):
    return [("read", COUNTER_A, COUNTER_A_SELECT, value)]


TRIGGER_UNIT_RESET = (
    # The sources of the outputs, of the two internal multiplexer words and the four LUTs.
    [(TU(0), 0x20000000), (TU(0), 0x30000000), (TU(0), 0x50000000)]
    + [(TU(14), w) for n in range(4) for w in (n << 29, (n << 29) + 0x10000000)]
    # Both generators, the divider, and each counter's on, off and control word.
    + [(TU(r), 0) for r in (1, 2, 3, 5, 6, 7, 12)]
    + [(TU(12), 0x80000000), (TU(12), 0xC0000000), (TU(12), 0x44000000),
       (TU(12), 0x90000000), (TU(12), 0xD0000000), (TU(12), 0x54000000)])


# Rows: the counter A the controller holds; the call; the accesses of the trigger unit's registers
# (writes as (address, value)); the result. The unit is opened with the capabilities above.
@pytest.mark.parametrize("counter, call, accesses, result", [
    # A counter past 2**31 comes back as a positive int.
    (0x80000007, lambda g: g.ConfigureGet(cmd="countera"), read_counter_a(0x80000007), 0x80000007),
    # The version read at opening, without a register access.
    (0, lambda g: g.ConfigureGet("VERSION"), [], 2105200000),
    # With an 8000 ps clock: a high time of 80 ns is 10 ticks and a low time of 1 us 125, each
    # stored less one.
    (0, lambda g: g.ConfigureSet(cmd="gena_thigh=80ns gena_tlow=1"), [(TU(2), 124), (TU(3), 9)], None),
    (0, lambda g: g.Reset(), TRIGGER_UNIT_RESET, None),
], ids=["ConfigureGet-counter", "ConfigureGet-version", "ConfigureSet", "Reset"])
def test_trigger_generator_methods(machine, kelt2, kelt2_device, counter, call, accesses, result):
    machine.check(machine.lib.keltsim_set_register(kelt2, *CAPABILITIES, TRIGGER_UNIT_CAPABILITIES))
    generator = kelt2_device(nuv.eDeviceType.TRIGGER_GENERATOR)
    machine.check(machine.lib.keltsim_set_register(kelt2, COUNTER_A, COUNTER_A_SELECT, counter))
    value, seen = machine.accesses(kelt2, lambda: call(generator))
    assert [(op, a, s, v) if op == "read" else (a, v) for op, a, s, v in seen if a >> 28 == 0xA] == accesses
    check_result(lambda: value, result)


# --- CameraLinkIn --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def grabber_board(machine):
    """The Camera Link board of test_nuv_devices_camera_link.py: a two-channel grabber."""
    return machine.board("kelt5_cl", [b"kelt5", b"kelt5_cl"])


@pytest.fixture
def grabber(grabber_board):
    system = nuv.NUVSystem.CreateInstance(HardwareType=nuv.eHardwareType.KELT5_CL, Index=0)
    device = system.OpenDevice(nuv.eDeviceType.CAMERALINK_INPUT, 0)
    yield device
    system.CloseDevice(device)
    nuv.NUVSystem.DeleteInstance(system)


def configure_channel_1(g, width=1024):
    # 2 taps of 10 bits: BASE, 2 bytes and 2 pixels a clock, mode word 0x0081 (+ 0x8 without
    # DVAL); a 512 x 50 AOI at (64, 10) of a 1024 x 100 image, with time stamps.
    g.ConfigureCLInput(ChannelIndex=1, InType=CL.INMODE_TYPE.CL_2TAP_10BIT,
                       InFlags=CL.INMODE_FLAGS.IGNORE_DVAL | CL.INMODE_FLAGS.INSERT_TIMESTAMP,
                       Width=width, Height=100, AOI_X=64, AOI_Y=10, AOI_Width=512, AOI_Height=50)


CHANNEL_1_SETUP = [
    # The first configuration holds the three port groups, then channel 1's mode word.
    (0x04000000, 0x10000), (0x04100000, 0x10000), (0x04200000, 0x10000),
    (0x04100000, 0x10089), (0x04100000, 0x89),
    # Columns 32 to 288 and lines 10 to 60, in clocks; control 2 | time stamp 0x100, held.
    (0x04700000, 0x01200020), (0x04800000, 0x003C000A), (0x04900000, 0x10A),
    # DMA channel 1: 512 * 50 * 2 bytes are 12800 words; then the channel runs, and its new DMA
    # device starts the DMA sequencer of channel 1.
    (0x09000000, 0x20000000), (0x09100000, 0x400), (0x09200000, 12800), (0x09400000, 0x18000000),
    (0x04900000, 0x102), (0x20000000, 0x10001),
]
CC_OFF = [(address, cc << 24) for address in (0x13000000, 0x14000000) for cc in range(4)]


# Rows: set-up; the call; the writes the grabber saw; the result.
@pytest.mark.parametrize("setup, call, writes, result", [
    # Source 5, CC line 2 in bits 24-27, inverted 0x10000.
    (None, lambda g: g.ConfigureCC(ChannelIndex=1, CCIndex=2, src=CL.CC_SOURCE.MUX_OUT3, Invert=True),
     [(0x14000000, 0x01010005)], None),
    (None, lambda g: g.Reset(), CC_OFF, None),
    (None, lambda g: g.GetNumberOfInputs(ModuleConfig=CL.MODULE_CONFIGURATION.BASE), [], 2),
    (None, configure_channel_1, CHANNEL_1_SETUP, None),
    # The full image size reaches the grabber: one column short of the AOI's end, refused after
    # the port groups were held for the new configuration.
    (None, lambda g: configure_channel_1(g, width=575), CHANNEL_1_SETUP[:3],
     Raises(RuntimeError, "ModuleCameraLinkIn::ConfigureCLInput(): Width or Height is too small for the AOI")),
    (None, lambda g: configure_channel_1(g, width=65536), [], Raises(TypeError, "overflow")),
    (configure_channel_1, lambda g: g.GetAOI(ChannelIndex=1), [], (64, 10, 512, 50)),
    (configure_channel_1, lambda g: g.GetBitsPerPixel(ChannelIndex=1), [], (10, 16)),
], ids=["ConfigureCC", "Reset", "GetNumberOfInputs", "ConfigureCLInput", "ConfigureCLInput-too-small",
        "ConfigureCLInput-uint16", "GetAOI", "GetBitsPerPixel"])
def test_camera_link_in_methods(machine, grabber_board, grabber, setup, call, writes, result):
    if setup is not None:
        setup(grabber)
    _, seen = machine.board_writes(grabber_board, lambda: check_result(lambda: call(grabber), result))
    assert seen == writes
