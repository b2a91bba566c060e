// Test fixture of the trigger generator and camera trigger units: a fresh virtual controller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/virtual_controller_fixture.h"
#include "error_text.h"
#include "kelt_hardware_adapter.h"
#include "keltsim.h"
#include "mutex_slot.h"
#include "zol_device.h"

namespace trigger_units_test {

using kelt_test::ErrorOf;

// One write packet as the driver received it.
struct Write {
    uint32_t address;
    uint32_t select;
    uint32_t value;
    bool operator==(const Write &o) const {
        return address == o.address && select == o.select && value == o.value;
    }
};
inline std::ostream &operator<<(std::ostream &os, const Write &w) {
    char text[64];
    std::snprintf(text, sizeof text, "{0x%08X sel 0x%X = 0x%08X}", w.address, w.select, w.value);
    return os << text;
}

// Whether the device mutex of handle is the named mutex of (area, index).
inline bool HoldsNamedMutex(const KELT_HAL::ZolDevice &handle, const char *area, int index) {
    const std::string name = handle.GetDeviceMutex()->name;
    return name.find(KELT_HAL::CreateMutexName(area, index)) != std::string::npos;
}

class TriggerUnitsTest : public kelt_test::VirtualControllerTest {
protected:
    // Adds a board and records it in the registry, as a hardware listing does.
    int AddBoard(const keltsim::BoardSpec &spec) {
        const int board = sim_.add_board(spec);
        KELT_HAL::KeltHardwareAdapter::HardwareList list;
        KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
        return board;
    }

    std::vector<Write> WritesSince(uint64_t mark, int board) const {
        std::vector<Write> writes;
        for (const keltsim::LogEntry &e : sim_.log_of(keltsim::Op::Write, board, mark))
            writes.push_back({e.address, e.select, e.value});
        return writes;
    }
};

} // namespace trigger_units_test
