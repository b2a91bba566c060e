# Tests of module nuv without hardware: enumerations, records, the device
# classes while closed, argument checks and objects made from capsules.
import ctypes
import enum
import gc
import weakref

import pytest

import nuv

ENUMERATIONS = {
    "eDeviceType": [
        ("STROBE", 1), ("LED", 2), ("DIGITAL_INPUT", 3), ("DIGITAL_OUTPUT", 4), ("RS422", 5),
        ("CAMERA_TRIGGER", 6), ("SERVICE", 7), ("TRIGGER_GENERATOR", 8), ("MULTIPLEXER", 9),
        ("IOSCHEDULER", 10), ("CAMERALINK_INPUT", 11), ("TRIGGER_OVER_ETHERNET", 12),
        ("POWER_OVER_ETHERNET", 13), ("RS232", 14), ("LCD", 15), ("TQX", 16), ("WKX", 17)],
    "eHardwareType": [
        ("KELT", 0), ("KELT2", 1), ("KELT2_CL", 2), ("KELT2_POETOE", 3), ("KELT3", 4),
        ("DRN0", 5), ("DRC0", 6), ("KELT4", 7), ("TQXM", 8), ("TORIAN", 9), ("PCIE_CL", 10),
        ("PCIE_POETOE", 11), ("KELT5", 12), ("KELT5_POETOE", 13), ("WKRT", 14), ("KELT5_CL", 15),
        ("VELDAN", 16), ("WKRT3", 17), ("DRN2", 18), ("OZ", 19), ("TQXM2", 20)],
    "eSystemType": [("BASEBOARD", 0), ("CL", 1), ("NETWORK", 2), ("EXTERNAL_USB", 3),
                    ("INTERNAL_PCI", 4)],
}


@pytest.mark.parametrize("name", sorted(ENUMERATIONS))
def test_enumeration_members_keep_names_values_and_order(name):
    enumeration = getattr(nuv, name)
    assert issubclass(enumeration, enum.Enum) and not issubclass(enumeration, int)
    assert [(m.name, m.value) for m in enumeration] == ENUMERATIONS[name]


def test_system_info_carries_type_and_count_through_copies():
    info = nuv.SystemInfo(Type=nuv.eSystemType.INTERNAL_PCI, Number=4294967295)
    copy = nuv.SystemInfo(info)
    assert (copy.GetSystemType(), copy.GetNumberEntities()) == (nuv.eSystemType.INTERNAL_PCI, 4294967295)
    assert nuv.SystemInfo(nuv.eSystemType.CL, 0).GetSystemType() is nuv.eSystemType.CL
    # Default-constructed records exist; their words are unset until a listing fills them.
    assert isinstance(nuv.DeviceInfo(nuv.DeviceInfo()), nuv.DeviceInfo)
    assert isinstance(nuv.SystemInfo(), nuv.SystemInfo)


@pytest.mark.parametrize("args, match", [
    ((nuv.eSystemType.CL, 2 ** 32), "overflowed"),
    ((nuv.eSystemType.CL, -1), "overflowed"),
    ((nuv.eHardwareType.PCIE_CL, 0), "did not match any overloaded call"),
    ((1, 0), "did not match any overloaded call"),
])
def test_system_info_refuses_arguments_of_the_wrong_kind(args, match):
    with pytest.raises(TypeError, match=match):
        nuv.SystemInfo(*args)


def mux_outputs(prefix, first, count, step=1):
    return [(f"{prefix}{k}", first + k * step) for k in range(count)]


# Nested enumerations whose names or values are easy to get wrong: members
# out of value order, a kept "CL_" prefix, sparse and computed values.
NESTED_ENUMERATIONS = {
    ("CameraTrigger", "SOURCE"): [("OFF", 0), ("ON", 1)] + mux_outputs("MUX_OUT", 32, 24, 16)
    + mux_outputs("DIG_IN", 2, 8) + mux_outputs("RS422_IN", 10, 3) + mux_outputs("TRIGGEN_OUT", 13, 3),
    ("Strobe", "SOURCE"): mux_outputs("MUX_OUT", 256, 24) + mux_outputs("DIG_IN", 0, 8)
    + mux_outputs("RS422_IN", 8, 3) + mux_outputs("TRIGGEN_OUT", 13, 4),
    ("Multiplexer", "SOURCE"): [("OFF", 0), ("ON", 1)] + mux_outputs("DIG_IN", 2, 8)
    + mux_outputs("STROBE_", 10, 4) + mux_outputs("SYNC_", 14, 4) + mux_outputs("TRIGGEN_OUT", 18, 4)
    + [(f"IOSCHEDULER_{k}_OUT{o}", 22 + 2 * k + o) for k in range(4) for o in (0, 1)]
    + mux_outputs("SYNC_1_", 30, 4) + mux_outputs("DIG_1_IN", 34, 8)
    + [(f"STROBE_{k}", 38 + k) for k in range(4, 10)] + mux_outputs("SYNC_2_", 48, 4)
    + [(f"IOSCHEDULER_{k}_OUT{o}", 44 + 2 * k + o) for k in range(4, 8) for o in (0, 1)],
    ("CameraLinkIn", "INMODE_TYPE"): [
        ("CL_1TAP_8BIT", 0), ("CL_1TAP_10BIT", 1), ("CL_1TAP_12BIT", 2), ("CL_1TAP_14BIT", 3),
        ("CL_1TAP_16BIT", 4), ("CL_2TAP_8BIT", 5), ("CL_2TAP_10BIT", 6), ("CL_2TAP_12BIT", 7),
        ("CL_3TAP_8BIT", 8), ("CL_1TAP_24BIT_RGB", 9), ("CL_4TAP_8BIT", 10), ("CL_4TAP_10BIT", 11),
        ("CL_4TAP_12BIT", 12), ("CL_6TAP_8BIT", 13), ("CL_1TAP_30BIT_RGB", 14), ("CL_1TAP_36BIT_RGB", 15),
        ("CL_2TAP_24BIT_RGB", 16), ("CL_8TAP_8BIT", 17), ("CL_10TAP_8BIT", 18), ("CL_8TAP_10BIT", 19)],
    ("IOScheduler", "COUNTER"): [("TRIGGER", 1), ("ENCODER", 2), ("TIMER", 3), ("ENCODER_COPY", 4),
                                 ("TIMER_COPY", 5)],
    ("Led", "MODE"): [("OFF", 0), ("ON", 1), ("GEN0", 2), ("GEN1", 3), ("RESET", 4), ("SATA", 5), ("CF", 6),
                      ("SATA_CF", 7), ("PCI", 8), ("ZOL", 9), ("RS232", 10), ("RS422", 11)],
    ("Service", "WDT_RESET_TYPE"): [("REBOOT", 0), ("MULTIPLEXER", 1)],
    ("PowerOverEthernet", "ERROR"): [("NO", 0), ("PORT_NCSI", 1), ("POE_CLASS", 2), ("POE_VOLTAGE_FAULT", 4),
                                     ("POE_CURRENT_FAULT", 8), ("POE_THERMAL_FAULT", 16)],
    ("CameraLinkIn", "INMODE_FLAGS"): [("DEFAULT", 0), ("IGNORE_FVAL", 1), ("IGNORE_DVAL", 2),
                                       ("INSERT_IMAGE_COUNTER", 4), ("INSERT_CC1_COUNTER", 8),
                                       ("INSERT_TIMESTAMP", 16)],
}
FLAG_ENUMERATIONS = {("PowerOverEthernet", "ERROR"), ("CameraLinkIn", "INMODE_FLAGS")}


@pytest.mark.parametrize("path", sorted(NESTED_ENUMERATIONS), ids=".".join)
def test_nested_enumeration_members(path):
    enumeration = getattr(getattr(nuv, path[0]), path[1])
    # Every member, including a zero flag, in declaration order.
    members = list(enumeration.__members__.values())
    assert [(m.name, m.value) for m in members] == NESTED_ENUMERATIONS[path]
    assert issubclass(enumeration, enum.IntFlag) == (path in FLAG_ENUMERATIONS)
    assert issubclass(enumeration, enum.Enum)


def test_flags_combine():
    error = nuv.PowerOverEthernet.ERROR
    combined = error.POE_CLASS | error.POE_CURRENT_FAULT
    assert combined == 10 and error.POE_CLASS in combined and error.PORT_NCSI not in combined


DEVICE_CLASSES = {
    # class: (its device type, a call that needs an open device)
    "CameraLinkIn": ("CAMERALINK_INPUT", lambda d: d.GetBufferSize(0)),
    "CameraTrigger": ("CAMERA_TRIGGER", lambda d: d.Set(0, nuv.CameraTrigger.SOURCE.ON)),
    "DigitalInput": ("DIGITAL_INPUT", lambda d: d.WaitForInputEvent(0)),
    "DigitalOutput": ("DIGITAL_OUTPUT", lambda d: d.SetSource(0, nuv.DigitalOutput.SOURCE.MUX_OUT0)),
    "IOScheduler": ("IOSCHEDULER", lambda d: d.GetCounter(nuv.IOScheduler.COUNTER.TIMER)),
    "LCD": ("LCD", lambda d: d.WriteText(0, 0, "text")),
    "Led": ("LED", lambda d: d.Set(0x1)),
    "Multiplexer": ("MULTIPLEXER", lambda d: d.GetEventTime()),
    "PowerOverEthernet": ("POWER_OVER_ETHERNET", lambda d: d.GetPortState(0)),
    "Rs232": ("RS232", lambda d: d.ReadNByte(5, 0)),
    "Rs422": ("RS422", lambda d: d.SetSource(0, nuv.Rs422.SOURCE.REGISTER, False)),
    "Service": ("SERVICE", lambda d: d.GetSerialNumber()),
    "Strobe": ("STROBE", lambda d: d.GetTriggerSource()),
    "TriggerGenerator": ("TRIGGER_GENERATOR", lambda d: d.ConfigureGet("x")),
    "TriggerOverEthernet": ("TRIGGER_OVER_ETHERNET", lambda d: d.GetInternalCounter(0)),
}


@pytest.mark.parametrize("name", sorted(DEVICE_CLASSES))
def test_device_class_starts_closed_and_calls_its_own_facade(name):
    type_name, call = DEVICE_CLASSES[name]
    cls = getattr(nuv, name)
    assert cls.__bases__ == (nuv.iDevice,)
    device = cls()
    assert device.isOpen() is False and nuv.ispyowned(device)
    assert device.GetType() is nuv.eDeviceType[type_name]
    # The facade's own "not open" text shows which class the call reached.
    with pytest.raises(RuntimeError) as failure:
        call(device)
    assert str(failure.value) == f"{name}: Device object is not open"
    with pytest.raises(RuntimeError) as failure:
        device.Close()
    assert str(failure.value) == "iDevice::Close(): Device object is not open"

    doc = cls.__doc__.splitlines()
    assert doc[:2] == [f"{name}()", "    Default constructor for the device object."]
    assert f"    set to 'nuv.{name}'. The device will not be closed automatically" in doc


def test_abstract_and_factory_classes_cannot_be_made_from_python():
    with pytest.raises(TypeError):
        nuv.iDevice()
    with pytest.raises(TypeError):
        nuv.NUVSystem()


@pytest.mark.parametrize("call", [
    lambda: nuv.Led().Set(2 ** 32),
    lambda: nuv.Led().Set(-1),
    lambda: nuv.Strobe().SetCurrent(2 ** 31),
    lambda: nuv.Strobe().SetCurrent(-2 ** 31 - 1),
    lambda: nuv.CameraLinkIn().ConfigureCLInput(0, nuv.CameraLinkIn.INMODE_TYPE.CL_1TAP_8BIT,
                                                nuv.CameraLinkIn.INMODE_FLAGS.DEFAULT, 65536, 1, 0, 0, 1, 1),
])
def test_integer_out_of_range_is_a_type_error_before_the_call(call):
    # A closed device would raise RuntimeError if the facade were reached.
    with pytest.raises(TypeError, match="overflowed"):
        call()


@pytest.mark.parametrize("call", [
    lambda: nuv.TriggerGenerator().ConfigureSet(cmd="countera=5\0junk"),
    lambda: nuv.TriggerGenerator().ConfigureGet(b"VERSION\0"),
    lambda: nuv.Service().SetSerialNumber(0, bytearray(b"\0SN1")),
    lambda: nuv.LCD().WriteText(0, 0, "AB\0CD"),
], ids=["ConfigureSet-str", "ConfigureGet-bytes", "SetSerialNumber-bytearray", "WriteText-str"])
def test_text_with_an_embedded_zero_byte_is_a_value_error_before_the_call(call):
    # The library takes zero-terminated texts: it would act on the text cut at the zero byte.
    # A closed device would raise RuntimeError if the facade were reached.
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call()


@pytest.mark.parametrize("call", [
    lambda: nuv.Led().Set("1"),
    lambda: nuv.DigitalOutput().SetSource(0, nuv.Rs422.SOURCE.MUX_OUT0),
    lambda: nuv.DigitalOutput().SetSource(0, 1),
    lambda: nuv.Led().Set(Value=1),
    # An int is no bool: it must not pass as a truth value, here picking the
    # switch form where a driver mode was meant.
    lambda: nuv.CameraTrigger().Set(0, nuv.CameraTrigger.SOURCE.ON, 0),
    lambda: nuv.DigitalOutput().SetBit(0, 1),
])
def test_argument_of_the_wrong_kind_is_a_type_error(call):
    # A closed device would raise RuntimeError if the facade were reached.
    with pytest.raises(TypeError):
        call()


def make_capsule(address, name):
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return new(address, name, None)


def test_capsule_wraps_an_object_python_does_not_own():
    # An object made by C++ code: Python lets go of a wrapper of its own.
    made_by_cpp = nuv.Led()
    address = nuv.unwrapinstance(made_by_cpp)
    nuv.setdeleted(made_by_cpp)

    wrapped = nuv.Led(capsule=make_capsule(address, b"nuv.Led"))
    assert nuv.unwrapinstance(wrapped) == address and not nuv.ispyowned(wrapped)
    survivor = weakref.ref(wrapped)
    del wrapped
    gc.collect()
    # Neither the object nor its wrapper went with the Python name.
    assert survivor() is not None and survivor().isOpen() is False

    with pytest.raises(ValueError):
        nuv.Led(make_capsule(address, b"nuv.Strobe"))
    with pytest.raises(ValueError):
        nuv.Led(object())


def test_stub_names_only_what_it_defines():
    import ast
    import builtins

    from conftest import MODULE_DIR

    tree = ast.parse((MODULE_DIR / "nuv.pyi").read_text())
    defined = set(dir(builtins))
    for node in ast.walk(tree):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined.add(node.name)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            defined.update(alias.asname or alias.name for alias in node.names)
        elif isinstance(node, ast.Assign):
            defined.update(t.id for t in node.targets if isinstance(t, ast.Name))
    used = {n.id for n in ast.walk(tree) if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load)}
    assert used <= defined, sorted(used - defined)
