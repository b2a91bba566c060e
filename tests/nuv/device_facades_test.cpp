// Tests of the device classes' operations that do more than forward to their unit.
#include "NUV_Interface.h"

#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_hardware.h"
#include "fake_units.h"

namespace {

using nuvtest::EntityScript;
using nuvtest::LastError;
using nuvtest::world;
using ::testing::_;
using ::testing::DoAll;
using ::testing::IsNull;
using ::testing::NotNull;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::SetArgReferee;
using ::testing::StrEq;
using ::testing::Throw;

// Runs the fake-model registration once, when this file's statics are initialised; SetUp asserts
// the result, so a failed registration fails every test in this file instead of letting them run
// against missing models.
const bool kFakeModelsRegistered = nuvtest::RegisterFakeModels();

// The unit most recently made, as the mock of its type.
NUV::iHALDevice *lastUnit = nullptr;

// Installed as world().makeUnit, so each iDevice::Open of an entity's device builds its unit here;
// index and hardware arguments are ignored. Each unit is a StrictMock, so any call a test did not
// expect fails it. The new unit is also kept in lastUnit for DeviceFacadesTest::Open to hand back,
// and a type without a mock throws std::logic_error.
NUV::iHALDevice *MakeMock(NUV::eDeviceType type, uint32_t, NUV::eHardwareType, uint32_t) {
    switch (type) {
    case NUV::DT_DIGITAL_INPUT:
        lastUnit = new ::testing::StrictMock<nuvtest::MockDigitalInput>();
        break;
    case NUV::DT_CAMERA_TRIGGER:
        lastUnit = new ::testing::StrictMock<nuvtest::MockCameraTrigger>();
        break;
    case NUV::DT_CAMERALINK_INPUT:
        lastUnit = new ::testing::StrictMock<nuvtest::MockCameraLinkIn>();
        break;
    case NUV::DT_SERVICE:
        lastUnit = new ::testing::StrictMock<nuvtest::MockService>();
        break;
    case NUV::DT_LCD:
        lastUnit = new ::testing::StrictMock<nuvtest::MockLCD>();
        break;
    case NUV::DT_RS232:
        lastUnit = new ::testing::StrictMock<nuvtest::MockRs232>();
        break;
    case NUV::DT_TRIGGER_GENERATOR:
        lastUnit = new ::testing::StrictMock<nuvtest::MockTriggerGenerator>();
        break;
    case NUV::DT_MULTIPLEXER:
        lastUnit = new ::testing::StrictMock<nuvtest::MockMultiplexer>();
        break;
    default:
        throw std::logic_error("no mock for this type");
    }
    return lastUnit;
}

// One entity with one device of every mocked type; each test opens the ones it needs with
// iDevice::Open and sets expectations on the unit it got.
class DeviceFacadesTest : public nuvtest::FakeHardwareTest {
protected:
    // The base setup runs first; then the factory is installed and one entity is added with one
    // device of each of the eight mocked types. A failed ASSERT here ends SetUp, and gtest then
    // skips the test body.
    void SetUp() override {
        FakeHardwareTest::SetUp();
        ASSERT_TRUE(kFakeModelsRegistered);
        world().makeUnit = &MakeMock;
        EntityScript script;
        for (NUV::eDeviceType type :
             {NUV::DT_DIGITAL_INPUT, NUV::DT_CAMERA_TRIGGER, NUV::DT_SERVICE,
              NUV::DT_TRIGGER_GENERATOR, NUV::DT_MULTIPLEXER, NUV::DT_CAMERALINK_INPUT,
              NUV::DT_RS232, NUV::DT_LCD})
            script.devices.push_back({type, 1});
        AddEntity(NUV::HWT_VELDAN, script);
    }

    // Opens device and returns its unit as Mock.
    template <class Mock, class Device> Mock &Open(Device &device) {
        // Cleared so that a unit left over from an earlier Open is never handed back for this
        // device.
        lastUnit = nullptr;
        EXPECT_TRUE(device.Open(0)) << LastError();
        // The cast checks that the unit made for this device has the mock type the test asked for.
        return *dynamic_cast<Mock *>(lastUnit);
    }
};

// Each row gives a driver mode, the invert flag and the four switch states the unit must get (p
// off, p on, n off, n on). For example, push-pull without invert is false, true, true, false;
// inverting it swaps each pair to true, false, false, true.
TEST_F(DeviceFacadesTest, CameraTriggerDriverModesSetTheFourSwitches) {
    NUV::CameraTrigger trigger;
    auto &unit = Open<nuvtest::MockCameraTrigger>(trigger);
    const struct {
        NUV::CameraTrigger::DRIVER_MODE mode;
        bool invert;
        bool pOff, pOn, nOff, nOn;
    } rows[] = {
        {NUV::CameraTrigger::CAM_DRIVER_MODE_PUSH_PULL, false, false, true, true, false},
        {NUV::CameraTrigger::CAM_DRIVER_MODE_PUSH_PULL, true, true, false, false, true},
        {NUV::CameraTrigger::CAM_DRIVER_MODE_EMITTER_FOLLOWER, false, false, true, false, false},
        {NUV::CameraTrigger::CAM_DRIVER_MODE_EMITTER_FOLLOWER, true, true, false, false, false},
        {NUV::CameraTrigger::CAM_DRIVER_MODE_OPEN_COLLECTOR, false, false, false, false, true},
        {NUV::CameraTrigger::CAM_DRIVER_MODE_OPEN_COLLECTOR, true, false, false, true, false},
    };
    // Expectations are verified and cleared after each row, so each row must be met by its own
    // call and cannot be satisfied by a later row.
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.mode << " invert " << row.invert);
        EXPECT_CALL(unit, Set(1, NUV::CameraTrigger::CAM_TRG_MUX_OUT2, row.pOff, row.pOn, row.nOff,
                              row.nOn));
        EXPECT_TRUE(trigger.Set(1, NUV::CameraTrigger::CAM_TRG_MUX_OUT2, row.mode, row.invert));
        ::testing::Mock::VerifyAndClearExpectations(&unit);
    }

    // An unknown mode fails before the unit is touched, open or not.
    EXPECT_FALSE(trigger.Set(0, NUV::CameraTrigger::CAM_TRG_ON,
                             static_cast<NUV::CameraTrigger::DRIVER_MODE>(3), false));
    // Mode 3 is outside the three listed modes. The same message on the never-opened device below
    // shows that the mode is checked before the open state.
    EXPECT_EQ(LastError(), "CameraTrigger::Set(): invalid driver mode");
    NUV::CameraTrigger closed;
    EXPECT_FALSE(closed.Set(0, NUV::CameraTrigger::CAM_TRG_ON,
                            static_cast<NUV::CameraTrigger::DRIVER_MODE>(3), false));
    EXPECT_EQ(LastError(), "CameraTrigger::Set(): invalid driver mode");
}

TEST_F(DeviceFacadesTest, DigitalInputCombinesMasksAndSplitsTheEventWord) {
    NUV::DigitalInput input;
    auto &unit = Open<nuvtest::MockDigitalInput>(input);

    // The two-argument form passes 0xFFFFFFFF as the mask argument.
    EXPECT_CALL(unit, ConfigureDebounceTime(100, 200, 0xFFFFFFFFu));
    EXPECT_TRUE(input.ConfigureDebounceTime(100, 200));
    // By these expectations, the low half is the first mask and the high half is the XOR of the
    // two masks. With 0x3 and 0x1 that gives 0x3 | (0x2 << 16) = 0x20003. With 0x9 and 0xC it
    // gives 0x9 | (0x5 << 16).
    EXPECT_CALL(unit, ConfigureInputEvent(0x20003u));
    EXPECT_TRUE(input.ConfigureInputEvent(0x3, 0x1));
    // Rising only, falling only, both: per input i the bit pair (i, 16 + i).
    EXPECT_CALL(unit, ConfigureInputEvent(0x00010001u | 0x00040000u | 0x00000008u));
    EXPECT_TRUE(input.ConfigureInputEvent(0x1 | 0x8, 0x4 | 0x8));

    // The unit's word is returned whole by the one-argument form and split by the two-argument
    // form. In that split the low byte is the state (0x3A5 gives 0xA5) and the bits above it are
    // the signals (0x3A5 >> 8 = 0x3).
    EXPECT_CALL(unit, WaitForInputEvent(500)).Times(2).WillRepeatedly(Return(0x3A5u));
    unsigned word = 0;
    EXPECT_TRUE(input.WaitForInputEvent(500, word));
    EXPECT_EQ(word, 0x3A5u);
    unsigned state = 0, signals = 0;
    EXPECT_TRUE(input.WaitForInputEvent(500, state, signals));
    EXPECT_EQ(state, 0xA5u);
    EXPECT_EQ(signals, 0x3u);

    // A failing unit leaves the out-arguments as they were.
    EXPECT_CALL(unit, WaitForInputEvent(10))
        .WillOnce(
            Throw(std::runtime_error("KeltDigitalInput::WaitForInputEvent(): timeout expired")));
    state = signals = 77;
    EXPECT_FALSE(input.WaitForInputEvent(10, state, signals));
    EXPECT_EQ(LastError(), "KeltDigitalInput::WaitForInputEvent(): timeout expired");
    EXPECT_EQ(state, 77u);
    EXPECT_EQ(signals, 77u);

    // A thrown value that is not a std::exception still makes the call fail, with the fixed text
    // "Unknown Error!", and the out-argument keeps its old value.
    EXPECT_CALL(unit, GetBit(9)).WillOnce(Throw(42));
    bool bit = true;
    EXPECT_FALSE(input.GetBit(9, bit));
    EXPECT_EQ(LastError(), "Unknown Error!");
    EXPECT_TRUE(bit);
}

// GetSize takes one pointer per size, and each facade getter passes null for every size it does
// not return. Slots 1 and 2 are the bits per pixel, 3 to 6 are x, y, width and height of the area
// of interest, and 7 is the buffer size.
TEST_F(DeviceFacadesTest, CameraLinkInAskesOnlyForTheSizesItReturns) {
    NUV::CameraLinkIn grabber;
    auto &unit = Open<nuvtest::MockCameraLinkIn>(grabber);

    EXPECT_CALL(
        unit, GetSize(1, IsNull(), IsNull(), NotNull(), NotNull(), NotNull(), NotNull(), IsNull()))
        .WillOnce(DoAll(SetArgPointee<3>(16u), SetArgPointee<4>(8u), SetArgPointee<5>(640u),
                        SetArgPointee<6>(480u)));
    unsigned x = 0, y = 0, width = 0, height = 0;
    EXPECT_TRUE(grabber.GetAOI(1, x, y, width, height));
    EXPECT_EQ(x, 16u);
    EXPECT_EQ(y, 8u);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 480u);

    EXPECT_CALL(unit,
                GetSize(0, IsNull(), IsNull(), IsNull(), IsNull(), IsNull(), IsNull(), NotNull()))
        .WillOnce(SetArgPointee<7>(307200u));
    unsigned size = 0;
    EXPECT_TRUE(grabber.GetBufferSize(0, size));
    EXPECT_EQ(size, 307200u);

    EXPECT_CALL(unit,
                GetSize(0, NotNull(), NotNull(), IsNull(), IsNull(), IsNull(), IsNull(), IsNull()))
        .WillOnce(DoAll(SetArgPointee<1>(10u), SetArgPointee<2>(16u)));
    unsigned used = 0, buffered = 0;
    EXPECT_TRUE(grabber.GetBitsPerPixel(0, used, buffered));
    EXPECT_EQ(used, 10u);
    EXPECT_EQ(buffered, 16u);
}

TEST_F(DeviceFacadesTest, CameraLinkInConfiguresTheFullImageAroundTheAreaOfInterest) {
    NUV::CameraLinkIn grabber;
    auto &unit = Open<nuvtest::MockCameraLinkIn>(grabber);
    const auto type = NUV::CameraLinkIn::CL_IN_INMODE_TYPE_2TAP_8BIT;

    // The short form derives the full image from the area of interest and its offset: 640 + 16 =
    // 656 wide and 480 + 8 = 488 high.
    EXPECT_CALL(unit, ConfigureCLInput(0, type, 0, 656, 488, 16, 8, 640, 480));
    EXPECT_TRUE(grabber.ConfigureCLInput(0, type, 0, 640, 480, 16, 8));

    // The long form passes the full size and the area of interest unchanged, even the largest
    // unsigned short width.
    EXPECT_CALL(unit, ConfigureCLInput(1, type, 0x10004, 65535, 1000, 32, 0, 64, 999));
    const unsigned short full = 65535, height = 1000, x = 32, y = 0, aoiWidth = 64, aoiHeight = 999;
    EXPECT_TRUE(
        grabber.ConfigureCLInput(1, type, 0x10004, full, height, x, y, aoiWidth, aoiHeight));
}

// On a never-opened device a null out-pointer gives the invalid-argument message, not the not-open
// one, so the pointer is checked before the open state.
TEST_F(DeviceFacadesTest, CameraLinkInBufferOperationsCheckTheirOutPointerFirst) {
    NUV::CameraLinkIn closed;
    EXPECT_FALSE(closed.AllocateImageBuffer(0, nullptr));
    EXPECT_EQ(LastError(), "CameraLinkIn::AllocateImageBuffer: Invalid argument");
    bool valid = false;
    EXPECT_FALSE(closed.WaitForImageBuffer(0, 10, nullptr, valid));
    EXPECT_EQ(LastError(), "CameraLinkIn::WaitForImageBuffer Invalid argument!");

    NUV::CameraLinkIn grabber;
    auto &unit = Open<nuvtest::MockCameraLinkIn>(grabber);
    int image = 0;
    EXPECT_CALL(unit, AllocateImageBuffer(1)).WillOnce(Return(&image));
    void *buffer = nullptr;
    EXPECT_TRUE(grabber.AllocateImageBuffer(1, &buffer));
    EXPECT_EQ(buffer, &image);

    // The short form hands the unit no time-stamp address; the long one the caller's.
    EXPECT_CALL(unit, WaitForImageBuffer(0, 100, NotNull(), IsNull()))
        .WillOnce(DoAll(SetArgPointee<2>(true), Return(&image)));
    buffer = nullptr;
    EXPECT_TRUE(grabber.WaitForImageBuffer(0, 100, &buffer, valid));
    EXPECT_EQ(buffer, &image);
    EXPECT_TRUE(valid);

    unsigned long long stamp = 0;
    // The long form passes the caller's own validity and time-stamp addresses. A null buffer
    // returned by the unit is still a successful call that yields a null buffer.
    EXPECT_CALL(unit, WaitForImageBuffer(0, 0, &valid, &stamp))
        .WillOnce(DoAll(SetArgPointee<2>(false), SetArgPointee<3>(123456789ull), Return(nullptr)));
    EXPECT_TRUE(grabber.WaitForImageBuffer(0, 0, &buffer, valid, stamp));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(valid);
    EXPECT_EQ(stamp, 123456789ull);
}

// Both long-form calls compare the caller's number with a fixed authorization value before
// checking whether the device is open.
TEST_F(DeviceFacadesTest, ServiceChecksAuthorizationBeforeAnythingElse) {
    const unsigned firmwareNumber = KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION;
    const unsigned serialNumber = KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION;
    const unsigned char image[4] = {1, 2, 3, 4};

    NUV::Service closed;
    EXPECT_FALSE(closed.SetSerialNumber(serialNumber + 1, "KELT0001"));
    EXPECT_EQ(LastError(), "Service::SetSerialNumber(), Authorization failed!");
    // The serial-number authorization is refused by the long firmware update, so each operation
    // accepts only its own number.
    EXPECT_FALSE(closed.FirmwareUpdate(serialNumber, image, sizeof image,
                                       NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_BACKUP));
    EXPECT_EQ(LastError(), "Service::FirmwareUpdate(), Authorization failed!");
    // The right number passes the guard and meets the closed device; the short firmware update
    // has no guard and meets it at once.
    EXPECT_FALSE(closed.SetSerialNumber(serialNumber, "KELT0001"));
    EXPECT_EQ(LastError(), "Service: Device object is not open");
    EXPECT_FALSE(closed.FirmwareUpdate(image, sizeof image));
    EXPECT_EQ(LastError(), "Service: Device object is not open");

    NUV::Service service;
    auto &unit = Open<nuvtest::MockService>(service);
    EXPECT_CALL(unit, SetSerialNumber(StrEq("KELT0001")));
    EXPECT_TRUE(service.SetSerialNumber(serialNumber, "KELT0001")) << LastError();
    EXPECT_CALL(unit, FirmwareUpdate(image, 4u, NUV::Service::SERVICE_FW_TYPE_SECOND_FPGA_MAIN));
    EXPECT_TRUE(service.FirmwareUpdate(firmwareNumber, image, sizeof image,
                                       NUV::Service::SERVICE_FW_TYPE_SECOND_FPGA_MAIN));
    // A wrong number never reaches the open unit (a strict mock).
    EXPECT_FALSE(service.FirmwareUpdate(serialNumber, image, sizeof image,
                                        NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN));
    EXPECT_EQ(LastError(), "Service::FirmwareUpdate(), Authorization failed!");
    // The short form takes no number and writes the main image of the first FPGA.
    EXPECT_CALL(unit, FirmwareUpdate(image, 4u, NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN));
    EXPECT_TRUE(service.FirmwareUpdate(image, sizeof image)) << LastError();
    // Without a reset type, WatchdogSetup asks the unit for a reboot.
    EXPECT_CALL(unit, WatchdogSetup(true, 2000, NUV::Service::SERVICE_WDT_RESET_TYPE_REBOOT));
    EXPECT_TRUE(service.WatchdogSetup(true, 2000));
    EXPECT_CALL(unit, WatchdogSetup(false, 5, NUV::Service::SERVICE_WDT_RESET_TYPE_MULTIPLEXER));
    EXPECT_TRUE(service.WatchdogSetup(false, 5, NUV::Service::SERVICE_WDT_RESET_TYPE_MULTIPLEXER));
    // The fan index is forwarded as given, and the speed the unit writes into its reference
    // reaches the caller's variable.
    EXPECT_CALL(unit, GetFanSpeed(2, _)).WillOnce(SetArgReferee<1>(3100u));
    unsigned speed = 0;
    EXPECT_TRUE(service.GetFanSpeed(2, speed));
    EXPECT_EQ(speed, 3100u);
}

// Each row calls a device that was never opened, built as a temporary inside its lambda, and names
// the exact refusal message. The lambdas that take references capture the counters used as
// out-arguments.
TEST_F(DeviceFacadesTest, NullTextsAndBuffersAreRefusedBeforeTheUnit) {
    const unsigned char bytes[2] = {'o', 'k'};
    unsigned received = 0, value = 0;
    const struct {
        const char *text;
        std::function<bool()> call;
    } closedRows[] = {
        {"LCD::WriteText Invalid argument!",
         [] { return NUV::LCD().WriteText(0, 0, 2, nullptr, false); }},
        {"Rs232::ReadNByte Invalid argument!",
         [&] { return NUV::Rs232().ReadNByte(2, received, nullptr, 10); }},
        {"Rs232::WriteNByte Invalid argument!", [] { return NUV::Rs232().WriteNByte(0, nullptr); }},
        {"TriggerGenerator::ConfigureSet Invalid argument!",
         [] { return NUV::TriggerGenerator().ConfigureSet(nullptr); }},
        {"TriggerGenerator::ConfigureGet Invalid argument!",
         [&] { return NUV::TriggerGenerator().ConfigureGet(nullptr, value); }},
    };
    for (const auto &row : closedRows) {
        SCOPED_TRACE(row.text);
        EXPECT_FALSE(row.call());
        EXPECT_EQ(LastError(), row.text);
    }

    // On open devices the same refusals never reach the (strict) units.
    NUV::LCD lcd;
    // No expectations are set on these strict mocks yet, so any refused call that still reached
    // its unit would fail the test.
    Open<nuvtest::MockLCD>(lcd);
    EXPECT_FALSE(lcd.WriteText(0, 0, 2, nullptr, false));
    NUV::Rs232 port;
    auto &rs232 = Open<nuvtest::MockRs232>(port);
    EXPECT_FALSE(port.WriteNByte(2, nullptr));
    NUV::TriggerGenerator generator;
    auto &trigger = Open<nuvtest::MockTriggerGenerator>(generator);
    EXPECT_FALSE(generator.ConfigureSet(nullptr));

    // ReadNByte hands the unit the address of the caller's own received counter, so the count the
    // unit writes is seen without any copy back.
    EXPECT_CALL(rs232, ReadNByte(2, &received, NotNull(), 10)).WillOnce(SetArgPointee<1>(1u));
    unsigned char buffer[2] = {};
    EXPECT_TRUE(port.ReadNByte(2, received, buffer, 10));
    EXPECT_EQ(received, 1u);
    EXPECT_CALL(rs232, WriteNByte(2, bytes));
    EXPECT_TRUE(port.WriteNByte(2, bytes));
    EXPECT_CALL(trigger, ConfigureGet(StrEq("version"))).WillOnce(Return(0x10203u));
    EXPECT_TRUE(generator.ConfigureGet("version", value));
    EXPECT_EQ(value, 0x10203u);
}

// The first call fills both outputs. The second writes 0x9 into the unit's state argument and then
// throws.
TEST_F(DeviceFacadesTest, MultiplexerEventOutputsAreWrittenOnlyAfterTheUnitReturned) {
    NUV::Multiplexer mux;
    auto &unit = Open<nuvtest::MockMultiplexer>(mux);
    EXPECT_CALL(unit, WaitForEvent(20, _, _))
        .WillOnce(DoAll(SetArgReferee<1>(0x5u), SetArgReferee<2>(0x1u)))
        .WillOnce(DoAll(SetArgReferee<1>(0x9u),
                        Throw(std::runtime_error("KeltMultiplexer::WaitForEvent(): aborted"))));
    unsigned state = 0, signals = 0;
    EXPECT_TRUE(mux.WaitForEvent(20, state, signals));
    EXPECT_EQ(state, 0x5u);
    EXPECT_EQ(signals, 0x1u);
    EXPECT_FALSE(mux.WaitForEvent(20, state, signals));
    EXPECT_EQ(LastError(), "KeltMultiplexer::WaitForEvent(): aborted");
    // State still holds 0x5 after the failed call, which shows the facade passes its own variables
    // to the unit and copies them out only after a successful return.
    EXPECT_EQ(state, 0x5u);
}

} // namespace
