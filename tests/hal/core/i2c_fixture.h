// Test fixture for the I2C masters and the microcontroller link: boards, registry entries, log.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "i2c/keltsim_i2c.h"
#include "kelt_hardware_adapter.h"
#include "keltsim.h"
#include "registry_layout.h"

namespace kelt_test {

// This machine's registry object, mapped once per process. The descriptor stays open: closing
// any descriptor of the object would drop the process's record locks on it, and with them the
// mark that the library of this process is attached (a helper process would then wipe the
// hardware table as the first to attach).
inline KELT_HAL::SharedRegistry *MappedRegistry(const std::string &shmName) {
    static KELT_HAL::SharedRegistry *const registry = [&]() -> KELT_HAL::SharedRegistry * {
        const int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        void *map =
            mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        return map == MAP_FAILED ? nullptr : static_cast<KELT_HAL::SharedRegistry *>(map);
    }();
    return registry;
}

// A fresh machine with empty I2C buses; helpers record hardware entities in the registry as a
// hardware listing would, and read back the register traffic of the I2C masters.
class I2cTest : public ::testing::Test {
protected:
    static constexpr uint32_t kFullMaster = 0x1E000000;

    void SetUp() override {
        sim_.reset();
        i2c_.reset();
        ASSERT_NE(registry_, nullptr) << "registry object " << sim_.registry_shm_name();
        std::memset(registry_->hardware, 0, sizeof registry_->hardware);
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
        bool operator==(const Request &o) const { return select == o.select && answer == o.answer; }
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
        const std::string name = "Global\\ORVELMutex_DEVN:" + area +
                                 "_DEVI:" + std::to_string(index) + "_HWT" + std::to_string(type) +
                                 "_HWI" + std::to_string(hwIndex);
        for (const auto &slot : registry_->mutexSlots)
            if (name == slot.name)
                return slot.useCount;
        return 0;
    }

    keltsim::Machine &sim_ = keltsim::Machine::local();
    KELT_HAL::SharedRegistry *registry_ = MappedRegistry(sim_.registry_shm_name());
    keltsim::I2cSim i2c_{sim_};
};

using kelt_test::ErrorOf;

} // namespace kelt_test
