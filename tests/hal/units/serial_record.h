// The 32-byte serial-number record as the service device stores it: the text cut to 15
// characters, zeros up to byte 30, and in byte 31 the sum of bytes 0 to 30.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kelt_test {

inline std::vector<uint8_t> SerialRecord(const std::string &text) {
    std::vector<uint8_t> record(32, 0);
    std::copy_n(text.begin(), std::min<size_t>(text.size(), 15), record.begin());
    unsigned sum = 0;
    for (int i = 0; i < 31; ++i)
        sum += record[i];
    record[31] = static_cast<uint8_t>(sum);
    return record;
}

} // namespace kelt_test
