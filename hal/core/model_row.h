// FindModelRow: the lookup of per-model tables (rows keyed by the hardware type).
#pragma once

#include <iterator>

#include "NUV_Interface.h"

namespace KELT_HAL {

// The row of table whose member type equals type, or null. table is any range of rows (a C
// array, std::array); the first matching row wins. Units keep their per-model register layout as
// one such table at the top of their source and look it up here instead of switching on the
// model.
template <class Table>
auto FindModelRow(const Table &table, NUV::eHardwareType type) -> decltype(&*std::begin(table)) {
    for (const auto &row : table)
        if (row.type == type)
            return &row;
    return nullptr;
}

} // namespace KELT_HAL
