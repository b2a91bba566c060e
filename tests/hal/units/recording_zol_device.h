// A register-access stand-in for trigger-unit tests: answers reads from a table and
// records every access in order.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "izol_device.h"

namespace trigger_test {

// Register r of the trigger unit, as the FPGA decodes it.
constexpr uint32_t RegisterAddress(uint32_t r) { return 0xA0000000u + (r << 24); }

struct RegisterWrite {
    uint32_t address;
    uint32_t value;
    bool operator==(const RegisterWrite &o) const {
        return address == o.address && value == o.value;
    }
};
inline std::ostream &operator<<(std::ostream &os, const RegisterWrite &w) {
    return os << std::hex << "{reg " << ((w.address - 0xA0000000u) >> 24) << ", 0x" << w.value
              << "}" << std::dec;
}
// A write of value to trigger-unit register r.
inline RegisterWrite W(uint32_t r, uint32_t value) { return {RegisterAddress(r), value}; }

struct RegisterRead {
    uint32_t address;
    uint32_t select;
    uint32_t timeoutMs;
    bool restart;
    bool operator==(const RegisterRead &o) const {
        return address == o.address && select == o.select && timeoutMs == o.timeoutMs &&
               restart == o.restart;
    }
};
inline std::ostream &operator<<(std::ostream &os, const RegisterRead &r) {
    return os << std::hex << "{reg " << ((r.address - 0xA0000000u) >> 24) << ", select 0x"
              << r.select << std::dec << ", " << r.timeoutMs << " ms, restart " << r.restart << "}";
}
// The read the trigger unit makes of register r: 250 ms, no restart.
inline RegisterRead R(uint32_t r, uint32_t select) {
    return {RegisterAddress(r), select, 250, false};
}

class RecordingZolDevice : public KELT_HAL::iZolDevice {
public:
    // Answers with each value in turn for reads of (register r, select); the last one
    // repeats.
    void Answer(uint32_t r, uint32_t select, std::vector<uint32_t> values) {
        answers_[{RegisterAddress(r), select}] = std::move(values);
    }
    // Makes the write with this 0-based number, counted from now, throw as a failing
    // driver would.
    void FailWrite(size_t number) { failingWrite_ = writeCount_ + number; }

    void WriteRegister(uint32_t address, uint32_t value) override {
        if (writeCount_++ == failingWrite_)
            throw std::runtime_error("driver write failed");
        writes.push_back({address, value});
    }
    void WriteRegister(uint32_t address, uint32_t select, uint32_t value) override {
        selectWrites.push_back({address, select, value});
    }
    uint32_t ReadRegister(uint32_t address, uint32_t select, uint32_t timeoutMs,
                          bool restart) override {
        reads.push_back({address, select, timeoutMs, restart});
        auto it = answers_.find({address, select});
        if (it == answers_.end() || it->second.empty())
            throw std::runtime_error("read of an unanswered register");
        const uint32_t value = it->second.front();
        if (it->second.size() > 1)
            it->second.erase(it->second.begin());
        return value;
    }
    uint8_t GetDeviceID() override { return 1; }
    uint32_t GetFPGACycleTime() override { return cycleTimePs; }

    void Clear() {
        writes.clear();
        reads.clear();
        selectWrites.clear();
    }

    uint32_t cycleTimePs = 8000;
    std::vector<RegisterWrite> writes;
    std::vector<RegisterRead> reads;
    // Three-argument writes, which the trigger unit never makes.
    struct SelectWrite {
        uint32_t address, select, value;
    };
    std::vector<SelectWrite> selectWrites;

private:
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint32_t>> answers_;
    size_t writeCount_ = 0;
    size_t failingWrite_ = SIZE_MAX;
};

// Capability word fields.
constexpr uint32_t Capabilities(uint32_t generators, uint32_t trigInterns, uint32_t dividers,
                                uint32_t counters, uint32_t trigIns, uint32_t luts) {
    return generators | (trigInterns << 3) | (dividers << 6) | (counters << 9) | (trigIns << 12) |
           (luts << 16);
}

} // namespace trigger_test
