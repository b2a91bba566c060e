# Tests of nuv.Service's firmware update and serial-number write on a PoE board of the virtual
# controller: the update of the main image takes no key, the serial-number write takes the
# authorization number of the library's build.
# (Named to run after test_nuv_devices.py, whose listing expects only the board it adds.)
import ctypes
import re
import subprocess

import pytest

from conftest import BUILD_DIR, VIRTUAL_CONTROLLER

import nuv

KELTSIM = BUILD_DIR / "bin" / "keltsim"
KELTSIM_MODELS = BUILD_DIR / "bin" / "keltsim_models"


def build_setting(name):
    """A cache entry of the build the modules come from."""
    cache = (BUILD_DIR / "CMakeCache.txt").read_text()
    found = re.search(rf"^{name}:[A-Z]+=(.*)$", cache, re.MULTILINE)
    assert found, f"{name} is not in {BUILD_DIR}/CMakeCache.txt"
    return found.group(1)


FIRMWARE_KEY = int(build_setting("KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION"), 0)
SERIAL_KEY = int(build_setting("KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION"), 0)


def models(*args):
    return subprocess.run([str(KELTSIM_MODELS), *map(str, args)], capture_output=True, text=True,
                          timeout=30, check=True).stdout


@pytest.fixture(scope="module")
def poe():
    """A KELT2 with a PoE board: the machine, the KELT2's board and the PoE board's service
    device."""
    lib = ctypes.CDLL(str(VIRTUAL_CONTROLLER))
    lib.keltsim_dir.restype = ctypes.c_char_p
    machine = lib.keltsim_dir().decode()
    if not machine:
        pytest.skip("no virtual machine: run pytest through tests/python/conftest.py")
    if not build_setting("KELT_MCU_BOOT_LOADER_IMAGE"):
        pytest.skip("this build carries no microcontroller boot loader")
    # The PoE board goes behind the first KELT2 (entity KELT2 0), which an earlier test file of
    # this process may have added.
    shown = subprocess.run([str(KELTSIM), "show", machine], capture_output=True, text=True,
                           timeout=30, check=True).stdout
    first = re.search(r"^board (\d+): kelt2 ", shown, re.MULTILINE)
    board = int(first.group(1)) if first else lib.keltsim_add_board(b"kelt2")
    assert board >= 0
    assert models("add", machine, "kelt2_poe", board).startswith("KELT2_POETOE on board")
    system = nuv.NUVSystem.CreateInstance(HardwareType=nuv.eHardwareType.KELT2_POETOE, Index=0)
    service = system.OpenDevice(nuv.eDeviceType.SERVICE, 0)
    yield machine, board, service
    system.CloseDevice(service)
    nuv.NUVSystem.DeleteInstance(system)


def firmware(version):
    image = bytearray((i * 13) & 0xFF for i in range(0x1000))
    marker = f"TIVAPOE_VERSION({version})".encode()
    image[0x200:0x200 + len(marker)] = marker
    return bytes(image)


def test_firmware_update_takes_no_key_and_the_board_boots_the_new_firmware(poe):
    machine, board, service = poe
    with pytest.raises(TypeError):
        service.FirmwareUpdate(FIRMWARE_KEY, firmware(31337))  # there is no form with a key
    service.FirmwareUpdate(FirmwareData=firmware(31337))
    # The KELT2's PoE board is not restarted by the update; it boots the new firmware.
    assert models("mcu", machine, board).startswith("version 10100\n")
    models("mcu_power_cycle", machine, board)
    assert models("mcu", machine, board).startswith("version 31337\nanswers yes\n")


def test_serial_number_takes_its_own_key(poe):
    _, _, service = poe
    with pytest.raises(RuntimeError, match=r"^Service::SetSerialNumber\(\), Authorization failed!$"):
        service.SetSerialNumber(FIRMWARE_KEY, "NIC0-7")
    service.SetSerialNumber(SERIAL_KEY, "NIC0-7")
    assert service.GetSerialNumber() == "NIC0-7"
