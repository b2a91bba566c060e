// The PoE microcontroller's boot loader that this build of the library carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KELT_HAL {

struct McuBootLoaderImage {
    const uint8_t *data; // null when size is 0
    size_t size;
};

// The bytes of the build setting KELT_MCU_BOOT_LOADER_IMAGE (cmake/KeltMcuBootLoader.cmake),
// written at the microcontroller's flash offset 0 before its firmware is stored. Size 0 when the
// build was given no image: a microcontroller firmware update must then refuse to run.
// Reentrant.
McuBootLoaderImage BuiltInMcuBootLoader();

} // namespace KELT_HAL
