# Tests of module nuv: the module-level enumerations and the records of the
# device API.
import enum
import pathlib

import pytest

_SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
if not (_SOURCE_DIR / "nuv" / "NUV_Interface.h").exists():
    pytest.skip("the device API header is not part of this tree yet", allow_module_level=True)

import nuv  # noqa: E402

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
