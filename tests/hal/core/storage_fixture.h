// Test fixture for the non-volatile storage: boards with their memories, SPI command traces.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "i2c_fixture.h"
#include "storage/keltsim_storage.h"

namespace kelt_test {

// A fresh machine with erased memories; the I2C fixture's registry and log helpers.
class StorageTest : public I2cTest {
protected:
    void SetUp() override {
        I2cTest::SetUp();
        storage_.reset();
    }

    // The SPI master traffic of board since mark, one token per register request:
    //   "R" reset, "S" set-up, "P=v" programmer flag, "C=cccccccc" command word,
    //   "Dk=dddddddd" data word of k bytes, "E" end of command (with "=aa" when answer is set).
    std::vector<std::string> SpiTrace(int board, uint64_t mark, bool answers = false) const {
        std::vector<std::string> trace;
        char token[32];
        for (const keltsim::LogEntry &e : sim_.log(mark)) {
            if (e.board != board || e.error != 0)
                continue;
            if (e.op == keltsim::Op::Write) {
                if (e.address == 0x30000000)
                    trace.push_back("R");
                else if (e.address == 0x31000000)
                    trace.push_back("S");
                else if (e.address == 0x16000000)
                    trace.push_back("P=" + std::to_string(e.value));
                else if (e.address == 0x32000000 && e.select == 1) {
                    std::snprintf(token, sizeof token, "C=%08X", e.value);
                    trace.push_back(token);
                } else if (e.address == 0x32000000) {
                    std::snprintf(token, sizeof token, "D%u=%08X", (e.select >> 8) + 1, e.value);
                    trace.push_back(token);
                }
            } else if (e.op == keltsim::Op::Read && e.address == 0x33000000) {
                std::snprintf(token, sizeof token, "E=%02X", e.value & 0xFF);
                trace.push_back(answers ? token : "E");
            }
        }
        return trace;
    }

    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> bytes(n);
        for (size_t i = 0; i < n; ++i)
            bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
        return bytes;
    }

    keltsim::StorageSim storage_{sim_};
};

} // namespace kelt_test
