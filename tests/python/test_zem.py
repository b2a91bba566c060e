# Tests of module zem: status and argument errors, enumerations, image
# buffers read through the buffer protocol, and waits ended from another
# thread. The file camera plays small BMP files written by the tests; a
# preloaded stand-in library covers statuses the real cameras never return.
import enum
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import MODULE_DIR

import zem

WIDTH, HEIGHT = 8, 4


def grey_image(seed):
    """Pixels of one WIDTH x HEIGHT grey image, top row first."""
    return bytes((seed * 50 + y * WIDTH + x) % 256 for y in range(HEIGHT) for x in range(WIDTH))


def write_grey_bmp(path, pixels, width=WIDTH, height=HEIGHT):
    """An 8-bit grey BMP with a grey-ramp palette, rows stored bottom-up."""
    stride = (width + 3) & ~3
    data_offset = 14 + 40 + 1024
    header = struct.pack("<2sIII", b"BM", data_offset + stride * height, 0xB23F8A20, data_offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, stride * height, 0, 0, 256, 0)
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    rows = b"".join(pixels[y * width:(y + 1) * width] + b"\xff" * (stride - width)
                    for y in reversed(range(height)))
    path.write_bytes(header + info + palette + rows)


class FileCamera:
    """A file camera installed by the calling thread over a directory of three
    grey images; frees what it allocated and uninstalls when closed."""

    def __init__(self, directory):
        self.images = [grey_image(i) for i in range(3)]
        for i, pixels in enumerate(self.images):
            write_grey_bmp(directory / f"img{i}.bmp", pixels)
        zem.install_camera(zem.CAMERA_TYPE.FILE_BMP)
        self.buffers = []
        try:
            zem.set_special_option(f"FilePath:{directory}", 0)
        except BaseException:
            zem.uninstall_camera()
            raise

    def alloc(self, count):
        new = [zem.alloc_image() for _ in range(count)]
        self.buffers += new
        return new

    def close(self):
        zem.stop_image()
        for buffer in self.buffers:
            zem.free_image(buffer)
        zem.uninstall_camera()


@pytest.fixture
def camera(tmp_path):
    cam = FileCamera(tmp_path)
    yield cam
    cam.close()


def call_in_new_thread(function):
    """Runs function on a thread that installed no camera; returns what it
    returned or raised."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function()
        except Exception as error:  # handed to the caller
            outcome["error"] = error

    worker = threading.Thread(target=run)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


# --- enumerations -----------------------------------------------------------

ENUMERATIONS = {
    "CAMERA_TYPE": [
        ("Hxx_AUTO", 0), ("TQx_AUTO", 1), ("TQx_MT9V032M", 2), ("TQx_MT9V032C", 3),
        ("TQx_EV76C560M", 4), ("TQx_EV76C560C", 5), ("TQx_EV76C570M", 6), ("TQx_EV76C570C", 7),
        ("TQx_NOIP3SN5000A", 8), ("TQx_NOIP3SE5000A", 9), ("TQx_DR2K7", 10), ("TQx_DR4K7", 11),
        ("TQx_DR4K35", 12), ("TQx_DR8K35", 13), ("TQx_DR2X2K7", 14), ("TQx_DR2X4K7", 15),
        ("TQx_DR2X2K7_RGB", 16), ("TQx_DR2X4K7_RGB", 17), ("TQx_P736M", 29), ("TQx_P736C", 30),
        ("PRXW4KTBN0720D", 18), ("IMX565M", 36), ("IMX565C", 37), ("IMX567M", 38),
        ("IMX567C", 39), ("GL7004", 40), ("WKx_AUTO", 19), ("WKx_MT9V032M", 20),
        ("WKx_MT9V032C", 21), ("WKx_EV2S02MB", 22), ("WKx_EV2S02MC", 23), ("WKx_EV2S05MB", 24),
        ("WKx_EV2S05MC", 25), ("WKx_IMX296LL", 27), ("GigE_AUTO", 31), ("GigE_EV2S02MB", 32),
        ("GigE_EV2S02MC", 33), ("GigE_EV2S05MB", 34), ("GigE_EV2S05MC", 35), ("GigE_TAVRIK", 41),
        ("FILE_BMP", 26)],
    "ERROR_CODE": [("NoError", 0), ("GrabTimeOut", 5), ("BrokenImage", 6)],
    "PIXEL_TYPE": [("Y_8", 0), ("Y_16", 1), ("RGBX_32", 2), ("RGB_24", 3)],
    "PIXEL_ORDER": [("Y", 0), ("RG", 1), ("BG", 2), ("GR", 3), ("GB", 4), ("RGB", 5)],
    "TRIGGER_MODE": [("SOFTWARE", 0), ("HARDWARE", 1), ("FREERUN", 2)],
}


@pytest.mark.parametrize("name", sorted(ENUMERATIONS))
def test_enumeration_members_keep_names_values_and_order(name):
    enumeration = getattr(zem, name)
    assert issubclass(enumeration, enum.Enum)
    assert not issubclass(enumeration, int)
    assert [(m.name, m.value) for m in enumeration] == ENUMERATIONS[name]


def test_get_version_is_the_library_version():
    assert zem.get_version() == (1, 7, 0, 0)


def test_import_loads_the_device_libraries_and_runs_their_initialisers():
    # A fresh interpreter that imports zem alone: libZEMCamera brings libNUVInterface and
    # libKELTHAL, whose initialiser maps the shared hardware registry.
    script = "import zem; print(open('/proc/self/maps').read())"
    run = subprocess.run([sys.executable, "-c", script], env={**os.environ, "PYTHONPATH": str(MODULE_DIR)},
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    mapped = {line.split()[-1] for line in run.stdout.splitlines() if len(line.split()) == 6}
    for library in ("libZEMCamera.so", "libNUVInterface.so", "libKELTHAL.so"):
        assert any(os.path.basename(path).startswith(library) for path in mapped), library
    assert any(path.endswith("KELT_HAL_SHARED_MEM") for path in mapped), sorted(mapped)


def test_settings_and_queries_convert_both_ways(camera):
    # The file camera accepts and ignores the sensor settings and reads 0.
    assert zem.set_gain(1023) is None
    assert zem.set_black(black=5) is None
    assert zem.set_gain_rgb(1, 2, gain_blue=3) is None
    assert zem.set_shutter_time(1000) is None
    assert (zem.get_gain(), zem.get_black(), zem.get_shutter_time()) == (0, 0, 0)
    assert zem.get_gain_rgb() == (0, 0, 0)
    assert zem.get_camera_type() is zem.CAMERA_TYPE.FILE_BMP
    assert zem.get_pixel_order() is zem.PIXEL_ORDER.Y
    assert zem.get_special_option(option="FileCount") == 3
    zem.set_trigger_mode(trigger_mode=zem.TRIGGER_MODE.FREERUN)
    assert zem.get_trigger_mode() is zem.TRIGGER_MODE.FREERUN


# --- errors -----------------------------------------------------------------

def test_install_of_an_unknown_type_raises_the_library_text():
    with pytest.raises(RuntimeError) as raised:
        zem.install_camera()
    assert str(raised.value) == "ZEM_install_camera(): Unknown camera type!"


def test_thread_without_camera_gets_invalid_channel():
    with pytest.raises(RuntimeError) as raised:
        call_in_new_thread(zem.get_gain)
    assert str(raised.value) == "ZEMCamera function failed: Invalid camera channel"


@pytest.mark.parametrize("call, text", [
    (lambda: zem.set_gain(1024), "ZEMCamera function failed: Invalid argument"),
    (lambda: zem.set_aoi(10, 0, 9, 5, zem.PIXEL_TYPE.Y_8), "ZEMCamera function failed: Invalid argument"),
    (lambda: zem.set_shutter_time(0), "ZEMCamera function failed: Invalid argument"),
    (lambda: zem.free_image(None), "ZEMCamera function failed: Invalid argument"),
    (lambda: zem.set_special_option(None, 0), "ZEMCamera function failed: Invalid argument"),
    (lambda: zem.set_trigger_mode(zem.TRIGGER_MODE.HARDWARE),
     "FCBMPPhysicalLayer::PrepareTriggerMode(): Hardware trigger mode not supported"),
    (lambda: zem.trigger_image(), "FCBMPPhysicalLayer::TriggerSensor(): acquisition is not running"),
    # The value handed to the library starts as 0, as the text shows.
    (lambda: zem.get_special_option("Exposure"), "ZEM_get_special_option(): unsupported option 'Exposure' (0)"),
    (lambda: zem.set_scan_param(0, 0, WIDTH, HEIGHT, 2, zem.PIXEL_TYPE.Y_8),
     "ZEM_set_scan_param(): only single frame scan is supported for this sensor"),
], ids=["gain", "aoi", "shutter", "null-buffer", "null-option", "hardware-trigger",
        "trigger-idle", "unknown-option", "scan-count"])
def test_failures_raise_runtime_error_with_exact_text(camera, call, text):
    with pytest.raises(RuntimeError) as raised:
        call()
    assert str(raised.value) == text


@pytest.mark.parametrize("call", [
    lambda: zem.set_gain(2 ** 32),
    lambda: zem.set_gain(-1),
    lambda: zem.get_image(TimeOut_ms=-1),
    lambda: zem.set_scan_param(0, 0, 2 ** 32, 1, 1, zem.PIXEL_TYPE.Y_8),
    lambda: zem.set_special_option("FileCount", 2 ** 63),
    lambda: zem.set_special_option("FileCount", -2 ** 63 - 1),
], ids=["uint32-high", "uint32-negative", "keyword", "fourth", "int64-high", "int64-low"])
def test_integer_out_of_range_is_a_type_error(call):
    with pytest.raises(TypeError, match="overflowed"):
        call()


@pytest.mark.parametrize("call", [
    lambda: zem.set_gain("1"),
    lambda: zem.set_trigger_mode(2),
    lambda: zem.install_camera(zem.CAMERA_TYPE.GigE_AUTO, "10.0.0.1"),
    lambda: zem.get_gain(gain=1),
    lambda: zem.set_gain(value=1),
], ids=["str-for-int", "int-for-enum", "str-for-bytes", "keyword-without-arguments", "wrong-keyword"])
def test_wrong_argument_types_and_keywords_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_text_with_an_embedded_zero_byte_is_refused_before_the_library(camera, tmp_path):
    # The library takes zero-terminated texts and would act on the text cut at the zero byte:
    # write tmp_path/a, or play another directory.
    (buffer,) = camera.alloc(1)
    other = tmp_path / "other"
    other.mkdir()
    write_grey_bmp(other / "only.bmp", grey_image(7))
    calls = [
        lambda: zem.save_image(buffer, str(tmp_path / "a\0b.bmp")),
        lambda: zem.save_image(ptr=buffer, filename=os.fsencode(tmp_path / "a\0b.bmp")),
        lambda: zem.set_special_option(f"FilePath:{other}\0junk", 0),
        lambda: zem.get_special_option(bytearray(b"FileCount\0")),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["img0.bmp", "img1.bmp", "img2.bmp", "other"]
    assert zem.get_special_option(option=b"FileCount") == 3


@pytest.mark.parametrize("address", [
    b"\x0a\x00\x01",
    b"192.168.1.10",  # the text, whose first four bytes would read as 49.57.50.46
    b"\x0a\x00\x00\x01\x00",
    b"",
], ids=["three-bytes", "dotted-text", "five-bytes", "empty"])
def test_gige_address_other_than_four_bytes_is_refused_before_the_library(address):
    with pytest.raises(ValueError, match=r"exactly 4 bytes.*socket\.inet_aton") as raised:
        zem.install_camera(zem.CAMERA_TYPE.GigE_AUTO, address)
    assert f"not {len(address)} bytes" in str(raised.value)
    with pytest.raises(RuntimeError):
        zem.get_camera_type()  # nothing was installed


# --- image buffers ----------------------------------------------------------

def test_free_run_fills_buffers_read_through_the_buffer_protocol(camera):
    assert zem.get_image_size() == (WIDTH, HEIGHT, WIDTH * HEIGHT)
    buffers = camera.alloc(2)
    addresses = {int(b) for b in buffers}
    for buffer in buffers:
        assert type(buffer) is zem.voidptr
        assert len(memoryview(buffer)) == WIDTH * HEIGHT
        zem.append_image(buffer)
    zem.set_trigger_mode(zem.TRIGGER_MODE.FREERUN)

    # Files come in name order, wrapping round, numbered from 0.
    for number in range(4):
        code, buffer, image_number = zem.get_image(TimeOut_ms=5000)
        assert code is zem.ERROR_CODE.NoError
        assert image_number == number
        assert int(buffer) in addresses
        assert bytes(memoryview(buffer)) == camera.images[number % 3]
        zem.append_image(buffer)


def test_buffers_are_written_through_the_buffer_protocol(camera, tmp_path):
    (buffer,) = camera.alloc(1)
    view = memoryview(buffer)
    assert not view.readonly
    view[:] = bytes(range(WIDTH * HEIGHT))
    saved = tmp_path / "saved.bmp"
    zem.save_image(buffer, str(saved))
    # The file holds the written pixels, bottom row first.
    rows = saved.read_bytes()[1078:]
    assert rows[:WIDTH] == bytes(range((HEIGHT - 1) * WIDTH, HEIGHT * WIDTH))


def test_software_trigger_gates_delivery_and_times_out_without_raising(camera):
    (buffer,) = camera.alloc(1)
    zem.append_image(buffer)
    assert zem.get_trigger_mode() is zem.TRIGGER_MODE.SOFTWARE

    started = time.monotonic()
    assert zem.get_image(100) == (zem.ERROR_CODE.GrabTimeOut,)
    assert time.monotonic() - started >= 0.09

    zem.trigger_image()
    code, delivered, number = zem.get_image(5000)
    assert (code, int(delivered), number) == (zem.ERROR_CODE.NoError, int(buffer), 0)


def test_buffer_size_follows_the_area_of_interest_at_allocation(camera):
    zem.set_scan_param(2, 1, 4, 2, 1, zem.PIXEL_TYPE.Y_8)
    assert zem.get_scan_param() == (2, 1, 4, 2, 1, zem.PIXEL_TYPE.Y_8)
    assert zem.get_aoi() == (2, 1, 5, 2, zem.PIXEL_TYPE.Y_8)
    buffers = camera.alloc(2)
    assert [len(memoryview(b)) for b in buffers] == [8, 8]

    # The origin may move while buffers exist, the size may not.
    zem.set_scan_param(0, 0, 4, 2, 1, zem.PIXEL_TYPE.Y_8)
    with pytest.raises(RuntimeError, match="can't change AOI size after buffer allocation"):
        zem.set_scan_param(0, 0, WIDTH, HEIGHT, 1, zem.PIXEL_TYPE.Y_8)

    zem.append_image(buffers[0])
    zem.set_trigger_mode(zem.TRIGGER_MODE.FREERUN)
    code, buffer, _ = zem.get_image(5000)
    assert code is zem.ERROR_CODE.NoError
    assert len(memoryview(buffer)) == 8
    expected = camera.images[0]
    assert bytes(memoryview(buffer)) == expected[0:4] + expected[WIDTH:WIDTH + 4]


@pytest.mark.parametrize("foreign", [b"\x00" * 64, bytearray(64), 4096],
                         ids=["bytes", "bytearray", "address"])
@pytest.mark.parametrize("call", [
    zem.free_image, zem.append_image, zem.get_timestamp,
    lambda b: zem.save_image(b, os.devnull),
], ids=["free", "append", "timestamp", "save"])
def test_buffers_not_from_alloc_image_are_refused(camera, call, foreign):
    camera.alloc(1)
    with pytest.raises(ValueError) as raised:
        call(foreign)
    assert str(raised.value) == "zem: the buffer was not allocated by alloc_image()"


def test_freed_buffer_is_refused_afterwards(camera):
    (buffer,) = camera.alloc(1)
    extra = zem.alloc_image()
    assert zem.get_timestamp(extra) == 0
    zem.free_image(extra)
    with pytest.raises(ValueError):
        zem.free_image(extra)
    # The same address given as a plain int is the same buffer.
    zem.append_image(int(buffer))


# --- threads ----------------------------------------------------------------

def test_stop_image_from_another_thread_ends_a_waiting_get_image(camera):
    # The camera sits on channel 0, which threads without a camera reach.
    assert call_in_new_thread(zem.get_camera_type) is zem.CAMERA_TYPE.FILE_BMP
    (buffer,) = camera.alloc(1)
    zem.append_image(buffer)

    waiting = threading.Event()
    outcome = {}

    def wait_for_image():
        waiting.set()
        started = time.monotonic()
        try:
            outcome["result"] = zem.get_image(20000)
        except RuntimeError as error:
            outcome["error"] = str(error)
        outcome["seconds"] = time.monotonic() - started

    waiter = threading.Thread(target=wait_for_image)
    waiter.start()
    assert waiting.wait(5)
    # This thread only runs while the waiter is inside get_image if the
    # interpreter lock was released there.
    time.sleep(0.3)
    stopped_at = time.monotonic()
    zem.stop_image()
    waiter.join(30)
    assert not waiter.is_alive()

    assert outcome.get("error") == "FCBMPPhysicalLayer::GrabWait(): acquisition is not running"
    assert outcome["seconds"] < 10
    assert time.monotonic() - stopped_at < 10


# --- statuses the cameras never return --------------------------------------

_DOUBLE_SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    import zem

    double = ctypes.CDLL(sys.argv[1])
    status = ctypes.c_uint.in_dll(double, "fake_status")
    results = {}

    texts = {}
    for value in (1, 2, 3, 4, 5, 6, 7, 99, 100, 101, 0xFFFFFFFF):
        status.value = value
        try:
            zem.get_gain()
            texts[value] = None
        except RuntimeError as error:
            texts[value] = str(error)
    results["texts"] = texts
    status.value = 0
    results["gain"] = zem.get_gain()

    zem.install_camera(zem.CAMERA_TYPE.GigE_AUTO, bytes([192, 168, 1, 10]))
    results["install_type"] = ctypes.c_uint.in_dll(double, "fake_install_type").value
    results["install_word"] = list(bytes((ctypes.c_ubyte * 4).in_dll(double, "fake_install_word")))

    results["option"] = zem.get_special_option("Register")
    results["option_input"] = ctypes.c_longlong.in_dll(double, "fake_option_input").value

    buffer = zem.alloc_image()
    status.value = 6
    broken = zem.get_image(10)
    results["broken"] = [broken[0].name, int(broken[1]) == int(buffer), len(memoryview(broken[1]))]
    status.value = 0
    code, image, number = zem.get_image(10)
    results["delivered"] = [code.name, int(image) == int(buffer), number]
    print(json.dumps(results))
""")


@pytest.fixture(scope="module")
def library_double(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to build the stand-in camera library")
    library = tmp_path_factory.mktemp("double") / "libzemdouble.so"
    source = pathlib.Path(__file__).with_name("zem_library_double.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
                    "-o", str(library), str(source)], check=True)
    return library


def test_statuses_map_to_fixed_texts_and_results(library_double):
    # Libraries already preloaded (a sanitizer runtime, for one) stay first.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library_double)]))
    env = dict(os.environ, LD_PRELOAD=preload, PYTHONPATH=str(MODULE_DIR))
    run = subprocess.run([sys.executable, "-c", _DOUBLE_SCRIPT, str(library_double)],
                         env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    results = json.loads(run.stdout)

    unknown = "ZEMCamera function failed: Unknown error code"
    library_text = "".join(chr(ord("a") + i % 26) for i in range(511))
    assert results["texts"] == {
        "1": unknown, "2": unknown,
        "3": "ZEMCamera function failed: Invalid argument",
        "4": "ZEMCamera function failed: Invalid camera channel",
        "5": "ZEMCamera function failed: Acquisition timeout",
        "6": "ZEMCamera function failed: Image is broken",
        "7": unknown, "99": unknown,
        "100": library_text,  # the thread's text, cut to 511 characters
        "101": unknown, str(0xFFFFFFFF): unknown,
    }
    assert results["gain"] == 7
    # The address bytes reach the library in memory order, after the type.
    assert results["install_type"] == zem.CAMERA_TYPE.GigE_AUTO.value
    assert results["install_word"] == [192, 168, 1, 10]
    assert results["option_input"] == 0 and results["option"] == -5
    assert results["broken"] == ["BrokenImage", True, 24]
    assert results["delivered"] == ["NoError", True, 9]


# --- a GigE camera ----------------------------------------------------------

@pytest.mark.gige
def test_gige_camera_is_installed_by_address_and_detected(private_network):
    # The module runs beside the virtual camera, in its private network namespace.
    script = textwrap.dedent("""
        import socket, zem
        zem.install_camera(zem.CAMERA_TYPE.GigE_AUTO, socket.inet_aton("192.168.77.1"))
        print(zem.get_camera_type().name)
        zem.uninstall_camera()
    """)
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    run = subprocess.run(private_network + [sys.executable, "-c", script], env=env,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == "GigE_EV2S02MB", run.stdout + run.stderr
