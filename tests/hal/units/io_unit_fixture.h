// Test fixture of the I/O units: a fresh virtual controller with boards recorded in the registry.
#pragma once

#include <cstdio>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/virtual_controller_fixture.h"
#include "error_text.h"
#include "kelt_hardware_adapter.h"
#include "keltsim.h"

namespace io_test {

using kelt_test::ErrorOf;

// One write packet as the FPGA received it.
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

// A model's default board, except that a KELT5 FPGA reports 24 multiplexer lines in its feature
// word (bits 8-14), as the FPGAs that report their line count do.
inline keltsim::BoardSpec SpecOf(keltsim::Model model) {
    keltsim::BoardSpec spec = keltsim::BoardSpec::of(model);
    if (model == keltsim::Model::Kelt5)
        spec.fpga_features |= 24u << 8;
    return spec;
}

class IoUnitTest : public kelt_test::VirtualControllerTest {
protected:
    // Adds a board and records it in the registry, as a hardware listing does.
    int AddBoard(const keltsim::BoardSpec &spec) {
        const int board = sim_.add_board(spec);
        KELT_HAL::KeltHardwareAdapter::HardwareList list;
        KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
        return board;
    }

    // Writes of the board since mark, in order.
    std::vector<Write> WritesSince(uint64_t mark, int board) const {
        std::vector<Write> writes;
        for (const keltsim::LogEntry &e : sim_.log_of(keltsim::Op::Write, board, mark))
            writes.push_back({e.address, e.select, e.value});
        return writes;
    }
};

} // namespace io_test
