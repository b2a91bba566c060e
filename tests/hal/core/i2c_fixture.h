// Test fixture for the I2C masters and the microcontroller link: boards, registry entries, log.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelt_hardware_adapter.h"
#include "i2c/keltsim_i2c.h"
#include "virtual_controller_fixture.h"

namespace kelt_test {

// A fresh machine with empty I2C buses; helpers record hardware entities in the registry as a
// hardware listing would, and read back the register traffic of the I2C masters.
class I2cTest : public VirtualControllerTest {
protected:
    static constexpr uint32_t kFullMaster = 0x1E000000;

    void SetUp() override {
        VirtualControllerTest::SetUp();
        i2c_.reset();
    }

    // Adds a board and records it as entity (type, index) in the registry.
    int AddBoard(keltsim::Model model, NUV::eHardwareType type, uint32_t index = 0) {
        const int board = sim_.add_board(model);
        Record(type, index, sim_.device_file(board));
        return board;
    }

    // Records sub-hardware (type, index) at position behind the parent entity on board.
    void AddSubHardware(NUV::eHardwareType type, uint32_t index, NUV::eHardwareType parentType,
                        uint32_t parentIndex, uint32_t position, int board) {
        Record(type, index,
               KELT_HAL::KeltHardwareAdapter::CreateSubDeviceFilePrefix(parentType, parentIndex,
                                                                       position, index) +
                   sim_.device_file(board));
    }

    void Record(NUV::eHardwareType type, uint32_t index, const std::string &file) {
        for (auto &entry : registry_->hardware) {
            if (entry.used)
                continue;
            std::memset(&entry, 0, sizeof entry);
            entry.used = 1;
            entry.hwType = type;
            entry.hwIndex = index;
            std::strncpy(entry.devFile, file.c_str(), sizeof entry.devFile - 1);
            entry.present = 1;
            std::memset(entry.devIdSlot, KELT_HAL::kFreeDeviceIdSlot, sizeof entry.devIdSlot);
            return;
        }
        FAIL() << "hardware table full";
    }

    // Read requests to address on board since mark: (select, answer) pairs.
    struct Request {
        uint32_t select;
        uint32_t answer;
        uint32_t timeout;
        bool operator==(const Request &o) const {
            return select == o.select && answer == o.answer;
        }
    };
    std::vector<Request> Reads(int board, uint32_t address, uint64_t mark = 0) const {
        std::vector<Request> reads;
        for (const auto &e : sim_.log_of(keltsim::Op::Read, board, mark))
            if (e.address == address && e.error == 0)
                reads.push_back({e.select, e.value, e.timeout_ms});
        return reads;
    }
    std::vector<uint32_t> Selects(int board, uint32_t address, uint64_t mark = 0) const {
        std::vector<uint32_t> selects;
        for (const Request &r : Reads(board, address, mark))
            selects.push_back(r.select);
        return selects;
    }
    // Register requests (writes and reads) of any board since mark.
    size_t RegisterTraffic(uint64_t mark) const {
        return sim_.log_of(keltsim::Op::Write, keltsim::kAnyBoard, mark).size() +
               sim_.log_of(keltsim::Op::Read, keltsim::kAnyBoard, mark).size();
    }

    // The use count of the named device mutex, 0 when no slot has the name.
    uint32_t MutexUseCount(const std::string &area, int index, NUV::eHardwareType type,
                           uint32_t hwIndex) const {
        const std::string name = "Global\\ORVELMutex_DEVN:" + area + "_DEVI:" +
                                 std::to_string(index) + "_HWT" + std::to_string(type) + "_HWI" +
                                 std::to_string(hwIndex);
        for (const auto &slot : registry_->mutexSlots)
            if (name == slot.name)
                return slot.useCount;
        return 0;
    }

    keltsim::I2cSim i2c_{sim_};
};

// The text of the exception call throws ("<no exception>" when none).
inline std::string ErrorOf(const std::function<void()> &call) {
    try {
        call();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<no exception>";
}

} // namespace kelt_test
