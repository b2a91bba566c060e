// libFuzzer target for the trigger unit's command language and read commands.
//
// The first input byte picks the firmware the unit reports; the rest is the command
// text. Besides the sanitizers' findings, the target aborts when a refused text wrote a
// register or changed a stored word, when an accepted one wrote outside the unit's
// registers or without a sub-register the register has, or when a failure left no text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "izol_device.h"
#include "trigger_unit.h"
#include "trigger_unit_words.h"

namespace {

struct Firmware {
    uint32_t version;
    uint32_t caps;
};
// From no firmware to every feature, with odd capability words among them.
constexpr Firmware kFirmwares[] = {
    {0x10000000, 0},       {909170000, 0},        {1008240000, 0x7FFFF},
    {1108170000, 0x42249}, {1209280000, 0x4F2BA}, {1602240000, 0x4C27A},
    {1912100000, 0x7FFFF}, {2100000000, 0x4C27A}, {2100000000, 0x00000},
};

class FuzzDevice : public KELT_HAL::iZolDevice {
public:
    explicit FuzzDevice(const Firmware &fw) : fw_(fw) {}
    void WriteRegister(uint32_t address, uint32_t value) override {
        writes.push_back({address, value});
    }
    void WriteRegister(uint32_t, uint32_t, uint32_t) override { std::abort(); }
    uint32_t ReadRegister(uint32_t address, uint32_t select, uint32_t, bool) override {
        if (address == 0xA0000000 && select == 0x10000000)
            return fw_.version;
        if (address == 0xA0000000 && select == 0x40000002)
            return fw_.caps;
        return 0x1234;
    }
    uint8_t GetDeviceID() override { return 1; }
    uint32_t GetFPGACycleTime() override { return 8000; }

    struct Write {
        uint32_t address, value;
    };
    std::vector<Write> writes;

private:
    Firmware fw_;
};

// Whether (register, sub-register) is one the unit may write.
bool WritableRegister(uint32_t address, uint32_t value) {
    if ((address & 0xF0FFFFFF) != 0xA0000000)
        return false;
    const uint32_t reg = (address >> 24) & 0xF;
    const uint32_t sub = value >> 28;
    switch (reg) {
    case 0:
        return sub == 2 || sub == 3 || sub == 5;
    case 1:
    case 5:
        return sub == 0;
    case 2:
    case 3:
    case 6:
    case 7:
        return sub == 0 || sub == 1;
    case 12:
        return sub == 0 || (sub >= 4 && sub <= 5) || (sub >= 8 && sub <= 9) ||
               (sub >= 12 && sub <= 13);
    case 14:
        return sub <= 7;
    default:
        return false;
    }
}

void Check(bool ok) {
    if (!ok)
        std::abort();
}

std::string LastError() {
    char text[512];
    Check(NUV_TriggerUnitGetLastError(text, sizeof text) == 0);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const Firmware &fw = kFirmwares[data[0] % (sizeof kFirmwares / sizeof kFirmwares[0])];
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

    FuzzDevice device(fw);
    auto unit = NUV_TriggerUnitOpen(&device);
    Check(unit != nullptr);
    // Some state first, so that partial edits start from non-zero words.
    Check(NUV_TriggerUnitSet(unit.get(), "") == 0);
    if (data[0] & 0x80)
        NUV_TriggerUnitReset(unit.get());
    device.writes.clear();

    NUV_TriggerUnitSetLastError("");
    const std::vector<uint32_t> before = StoredTriggerUnitWords(*unit);
    const int result = NUV_TriggerUnitSet(unit.get(), text.c_str());
    if (result == 0) {
        for (const auto &w : device.writes)
            Check(WritableRegister(w.address, w.value));
        Check(LastError().empty());
    } else {
        Check(result == -1);
        Check(device.writes.empty());
        Check(StoredTriggerUnitWords(*unit) == before);
        Check(!LastError().empty());
    }

    device.writes.clear();
    uint32_t value = 0;
    const int got = NUV_TriggerUnitGet(unit.get(), text.c_str(), &value);
    Check(got == 0 || got == -1);
    Check(device.writes.empty());
    return 0;
}
