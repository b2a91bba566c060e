// KeltService: firmware update of the PoE boards' microcontroller (boot loader, file store,
// restart).
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "eeprom_helper_device.h"
#include "file_table.h"
#include "file_utilities.h"
#include "kelt_service.h"
#include "mcu_boot_loader.h"
#include "timing.h"
#include "tiva_device.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// The microcontroller's flash (EEPROMHelperDevice addresses): its boot loader at offset 0, the
// firmware store's table and file area behind it.
constexpr uint32_t kBootLoaderOffset = 0;
constexpr uint32_t kFileTableAddress = 0xC000;
constexpr uint32_t kFileAreaStart = 0x30000;
constexpr uint32_t kFileAreaSize = 0xD0000;
constexpr uint32_t kFileAlignment = 0x4000;
constexpr char kFirmwareFileName[] = "Tiva_PoE.bin";

// The image declares its version as a decimal number in the five bytes after this marker.
constexpr char kVersionMarker[] = "TIVAPOE_VERSION(";
constexpr uint64_t kVersionMarkerBytes = sizeof kVersionMarker - 1;
constexpr uint64_t kVersionBytes = 5;
// The marker counts only when the image goes on for more than this many bytes after its start.
constexpr uint64_t kVersionMarkerRoom = 22;

constexpr uint8_t kRestartCommand = 50;
constexpr uint32_t kRestartWaitMs = 5000;

// The version the image declares; 0 without the marker, without room after it, or without a
// number in its place.
uint32_t DeclaredVersion(const unsigned char *data, uint64_t length) {
    const uint64_t at = SearchBinaryInByteStream(
        data, length, reinterpret_cast<const uint8_t *>(kVersionMarker), kVersionMarkerBytes);
    if (at == ~uint64_t{0} || at + kVersionMarkerRoom >= length)
        return 0;
    return ParseDecimalVersion(reinterpret_cast<const char *>(data + at + kVersionMarkerBytes),
                               kVersionBytes);
}

} // namespace

// The old firmware file stays listed until the new one is written and read back (FileTable), so
// a failure before the table is written leaves the board starting its old firmware. The boot
// loader is written only where block 0 holds another one, and every write is read back by the
// storage.
void KeltService::UpdateMicrocontroller(const unsigned char *data, uint64_t length, bool restart) {
    const McuBootLoaderImage bootLoader = BuiltInMcuBootLoader();
    if (bootLoader.size == 0)
        throw std::runtime_error("KeltService::FirmwareUpdate(): This build carries no boot "
                                 "loader for the microcontroller");
    const uint32_t version = DeclaredVersion(data, length);
    const NUV::eHardwareType type = GetHardwareTypeOfHandle();
    const uint32_t index = GetHardwareIndexOfHandle();

    // The whole update under the board's storage mutex: no other process's update or storage
    // access comes between reading the table and writing it back.
    EEPROMHelperDevice storage(type, index);
    EEPROMHelperDevice::Hold hold(storage);
    std::vector<uint8_t> present(bootLoader.size);
    storage.ReadNByte(kBootLoaderOffset, present.size(), present.data());
    if (!std::equal(present.begin(), present.end(), bootLoader.data))
        storage.WriteNByte(kBootLoaderOffset, bootLoader.size, bootLoader.data);

    FileTable table(&storage, kFileTableAddress, kFileAreaStart, kFileAreaSize, kFileAlignment);
    table.AddFile(data, static_cast<uint32_t>(length), version, kFirmwareFileName);

    if (!restart)
        return;
    TivaDevice tiva(type, index);
    tiva.DoCommand(kRestartCommand, 0);
    Wait_ms(kRestartWaitMs);
}

} // namespace KELT_HAL
