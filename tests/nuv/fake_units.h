// Test units for the device classes: a plain digital output that records its calls, and mocks of
// the unit interfaces whose device classes do more than forward.
#pragma once

#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "NUV_Interface.h"

namespace nuvtest {

// The head every unit sets in its constructor.
template <class Interface> class UnitHead : public Interface {
protected:
    // Every unit built on this head gets an open key made of its device type shifted left by eight
    // bits, ORed with its unit index. For example, a type with value 3 and unit index 2 would get
    // 0x302. Type and index stay apart in the key only while the unit index is below 256.
    UnitHead(NUV::eDeviceType type, uint32_t unitIndex) {
        this->InitHALDevice(unitIndex, type, (static_cast<uint32_t>(type) << 8) | unitIndex);
    }
};

// A digital output that records what reached it.
class FakeDigitalOutput : public UnitHead<NUV::iDigitalOutput> {
public:
    // The hardware type and index default to HWT_KELT and 0 for a unit a test builds by hand. The
    // unit maker in the device tests passes the entity's own values, so a test can tell which
    // entity a global index reached.
    explicit FakeDigitalOutput(uint32_t unitIndex, NUV::eHardwareType hwType = NUV::HWT_KELT,
                               uint32_t hwIndex = 0)
        : UnitHead(NUV::DT_DIGITAL_OUTPUT, unitIndex), hwType(hwType), hwIndex(hwIndex) {}

    // Each call is recorded as one text entry, the name followed by its arguments, so a test can
    // compare the whole sequence as one string.
    void Reset() override { calls.push_back("Reset"); }
    void Set(unsigned value) override { calls.push_back("Set " + std::to_string(value)); }
    void SetBit(unsigned index, bool on) override {
        // std::to_string promotes the bool to int, so SetBit(1, true) is recorded as "SetBit 1 1".
        calls.push_back("SetBit " + std::to_string(index) + " " + std::to_string(on));
    }
    void SetSource(unsigned index, NUV::DigitalOutput::OUT_SOURCE source, bool invert) override {
        // The source enumerator is recorded by its integer value, not its name.
        calls.push_back("SetSource " + std::to_string(index) + " " + std::to_string(source) + " " +
                        std::to_string(invert));
    }
    // The count is eight whatever number of outputs the entity's script lists. Only a non-empty
    // failWith changes the answer, into a std::runtime_error.
    unsigned GetNumberOfOutputs() override {
        if (!failWith.empty())
            throw std::runtime_error(failWith);
        return 8;
    }

    // Kept here because InitHALDevice is given only the unit index, device type and open key.
    NUV::eHardwareType hwType;
    uint32_t hwIndex;
    // Only grows; the unit itself never clears it.
    std::vector<std::string> calls;
    std::string failWith; // GetNumberOfOutputs throws it when set
};

// Like every mock below, it is built at unit index 0, so its open key is its device type shifted
// left by eight. A method without an expectation falls back to gmock's default action: zero, false
// or a null pointer, with nothing written through out-parameters.
class MockDigitalInput : public UnitHead<NUV::iDigitalInput> {
public:
    MockDigitalInput() : UnitHead(NUV::DT_DIGITAL_INPUT, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(unsigned, Get, (), (override));
    MOCK_METHOD(bool, GetBit, (unsigned), (override));
    MOCK_METHOD(void, ConfigureDebounceTime, (unsigned, unsigned, unsigned), (override));
    MOCK_METHOD(unsigned, GetNumberOfInputs, (), (override));
    MOCK_METHOD(void, ConfigureInputEvent, (unsigned), (override));
    MOCK_METHOD(unsigned, WaitForInputEvent, (unsigned), (override));
    MOCK_METHOD(void, AbortWaitingForInputEvent, (), (override));
};

class MockCameraTrigger : public UnitHead<NUV::iCameraTrigger> {
public:
    MockCameraTrigger() : UnitHead(NUV::DT_CAMERA_TRIGGER, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(void, Set, (unsigned, NUV::CameraTrigger::TRG_SOURCE, bool, bool, bool, bool),
                (override));
    MOCK_METHOD(void, SetAll, (NUV::CameraTrigger::TRG_SOURCE, bool, bool, bool, bool), (override));
    MOCK_METHOD(unsigned, GetNumberOfOutputs, (), (override));
};

class MockCameraLinkIn : public UnitHead<NUV::iCameraLinkIn> {
public:
    MockCameraLinkIn() : UnitHead(NUV::DT_CAMERALINK_INPUT, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(unsigned, GetNumberOfInputs, (NUV::CameraLinkIn::MODULE_CONFIGURATION), (override));
    MOCK_METHOD(void, GetSize,
                (unsigned, unsigned *, unsigned *, unsigned *, unsigned *, unsigned *, unsigned *,
                 unsigned *),
                (override));
    MOCK_METHOD(void, ConfigureModule, (NUV::CameraLinkIn::MODULE_CONFIGURATION), (override));
    MOCK_METHOD(void, ConfigureCLInput,
                (unsigned, NUV::CameraLinkIn::INMODE_TYPE, unsigned, unsigned, unsigned, unsigned,
                 unsigned, unsigned, unsigned),
                (override));
    // With no action set, gmock returns a null pointer here, so a buffer test must supply one with
    // Return.
    MOCK_METHOD(void *, AllocateImageBuffer, (unsigned), (override));
    MOCK_METHOD(void, FreeImageBuffer, (unsigned, void *), (override));
    MOCK_METHOD(void, AddImageBufferForCapturing, (unsigned, void *), (override));
    MOCK_METHOD(void, AbortBufferUsage, (unsigned), (override));
    // The bool and unsigned long long pointers are out-parameters; a test that needs them filled
    // sets them with SetArgPointee.
    MOCK_METHOD(void *, WaitForImageBuffer, (unsigned, unsigned, bool *, unsigned long long *),
                (override));
    MOCK_METHOD(void, AbortWaitingForDMA, (unsigned), (override));
    MOCK_METHOD(void, ConfigureCC, (unsigned, unsigned, NUV::CameraLinkIn::CC_SOURCE, bool),
                (override));
};

class MockService : public UnitHead<NUV::iService> {
public:
    MockService() : UnitHead(NUV::DT_SERVICE, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    // The image arrives as a byte pointer plus a 64-bit length, so a matcher can check both.
    MOCK_METHOD(void, FirmwareUpdate,
                (const unsigned char *, uint64_t, NUV::Service::SERVICE_FW_TYPE), (override));
    // The temperature comes back through a reference. An expectation fills it with SetArgReferee;
    // otherwise the caller's float keeps its old value.
    MOCK_METHOD(void, GetSystemTemperature, (float &), (override));
    MOCK_METHOD(unsigned, GetFanNumberOfChannels, (), (override));
    MOCK_METHOD(void, GetFanSpeed, (unsigned, unsigned &), (override));
    MOCK_METHOD(void, SetFanTargetTemperature, (unsigned), (override));
    // The mock writes nothing into the caller's buffer unless an action does.
    MOCK_METHOD(void, GetSerialNumber, (char *), (override));
    MOCK_METHOD(void, SetSerialNumber, (const char *), (override));
    MOCK_METHOD(void, WatchdogSetup, (bool, unsigned, NUV::Service::SERVICE_WDT_RESET_TYPE),
                (override));
    MOCK_METHOD(bool, WatchdogHasFired, (), (override));
    MOCK_METHOD(void, WatchdogService, (), (override));
};

class MockLCD : public UnitHead<NUV::iLCD> {
public:
    MockLCD() : UnitHead(NUV::DT_LCD, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(void, ConfigureAutoText, (NUV::LCD::LCD_AUTO_TYPE, bool), (override));
    MOCK_METHOD(void, ClearDisplay, (), (override));
    MOCK_METHOD(void, WriteText, (unsigned, unsigned, unsigned, const unsigned char *, bool),
                (override));
    MOCK_METHOD(unsigned, GetNumberOfLines, (), (override));
    MOCK_METHOD(unsigned, GetNumberOfCharactersPerLine, (), (override));
};

class MockRs232 : public UnitHead<NUV::iRs232> {
public:
    MockRs232() : UnitHead(NUV::DT_RS232, 0) {}
    MOCK_METHOD(void, ConfigureBaudRate, (unsigned), (override));
    MOCK_METHOD(unsigned, GetNumberOfBytesAvailable, (), (override));
    MOCK_METHOD(void, ReadNByte, (unsigned, unsigned *, unsigned char *, unsigned), (override));
    MOCK_METHOD(void, WriteNByte, (unsigned, const unsigned char *), (override));
};

class MockTriggerGenerator : public UnitHead<NUV::iTriggerGenerator> {
public:
    MockTriggerGenerator() : UnitHead(NUV::DT_TRIGGER_GENERATOR, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(void, ConfigureSet, (const char *), (override));
    MOCK_METHOD(unsigned, ConfigureGet, (const char *), (override));
};

class MockMultiplexer : public UnitHead<NUV::iMultiplexer> {
public:
    MockMultiplexer() : UnitHead(NUV::DT_MULTIPLEXER, 0) {}
    MOCK_METHOD(void, Reset, (), (override));
    MOCK_METHOD(unsigned, GetNumberOfOutputs, (), (override));
    MOCK_METHOD(void, ConnectOutput, (unsigned, NUV::Multiplexer::MUX_SOURCE), (override));
    MOCK_METHOD(unsigned, GetOutputState, (), (override));
    MOCK_METHOD(void, ConfigureEvent, (unsigned, unsigned), (override));
    // Both event results come back through references and stay unwritten without an action.
    MOCK_METHOD(void, WaitForEvent, (unsigned, unsigned &, unsigned &), (override));
    MOCK_METHOD(void, AbortWaitingForEvent, (), (override));
    MOCK_METHOD(void, GetEventTime, (unsigned &, bool &), (override));
};

} // namespace nuvtest
