// The sub-hardware functions of KELT2, KELT5 and DRC0: the boards attached behind them.
#include "kelt_models.h"

#include <stdexcept>

#include "controller_map.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// What is attached behind the controller: on KELT2 and KELT5 the whole word 8 means a
// Power-over-Ethernet board; on DRC0 bits 0 to 7 describe 'SyncA' and bits 8 to 15 'SyncB'
// (0xFF nothing, 8 a Power-over-Ethernet board).
constexpr uint32_t kPoEBoardAttached = 8;
constexpr uint32_t kPortMask = 0xFF;
constexpr uint32_t kPortEmpty = 0xFF;
constexpr unsigned kSyncBShift = 8;

// A handle on the controller that holds its "CtrlTarget" mutex, index 0.
class ControllerHandle {
public:
    ControllerHandle(NUV::eHardwareType type, uint32_t index) : device_(type, index) {
        device_.SetDeviceMutex(kControlMutexArea, 0);
    }
    uint32_t Read(uint32_t address, uint32_t select) {
        return device_.ReadRegister(address, select, kControlReadTimeoutMs, false);
    }

private:
    ZolDevice device_;
};

// KELT2 and KELT5: one controller per machine, a PoE board at position 0 or none.
std::vector<uint32_t> SingleAttachment(const char *className, NUV::eHardwareType controller,
                                       NUV::eHardwareType poeType, uint32_t hwIndex,
                                       NUV::eHardwareType subType) {
    if (hwIndex != 0)
        throw std::runtime_error(std::string(className) +
                                 ":GetNumberOfSubHardwares() HWIndex must be zero!");
    ControllerHandle handle(controller, 0);
    const uint32_t attachment = handle.Read(kAttachmentAddress, kAttachmentSelect);
    if (subType == poeType && attachment == kPoEBoardAttached)
        return {0};
    return {};
}

} // namespace

std::vector<uint32_t> Kelt2Hardware::GetNumberOfSubHardwares(uint32_t hwIndex,
                                                             NUV::eHardwareType subType) {
    return SingleAttachment("Kelt2Hardware", NUV::HWT_KELT2, NUV::HWT_KELT2_POETOE, hwIndex,
                            subType);
}

std::vector<uint32_t> Kelt5Hardware::GetNumberOfSubHardwares(uint32_t hwIndex,
                                                             NUV::eHardwareType subType) {
    return SingleAttachment("Kelt5Hardware", NUV::HWT_KELT5, NUV::HWT_KELT5_POETOE, hwIndex,
                            subType);
}

std::vector<uint32_t> DRC0Hardware::GetNumberOfSubHardwares(uint32_t hwIndex,
                                                            NUV::eHardwareType subType) {
    ControllerHandle handle(NUV::HWT_DRC0, hwIndex);
    const uint32_t attachment = handle.Read(kAttachmentAddress, kAttachmentSelect);
    const uint32_t syncA = attachment & kPortMask;
    const uint32_t syncB = (attachment >> kSyncBShift) & kPortMask;
    if (syncB != kPortEmpty && syncA == kPortEmpty)
        throw std::runtime_error("DRC0Hardware:GetNumberOfSubHardwares() Connect the first "
                                 "SyncDevice on the 'SyncA' port!");

    std::vector<uint32_t> positions;
    if (subType == NUV::HWT_PCIE_POETOE) {
        if (syncA == kPoEBoardAttached)
            positions.push_back(0);
        if (syncB == kPoEBoardAttached)
            positions.push_back(1);
    } else if (subType == NUV::HWT_KELT4) {
        if (handle.Read(kFpgaIdAddress, kFpgaFeatureSelect) & kFeatureKelt4)
            positions.push_back(0);
    }
    return positions;
}

} // namespace KELT_HAL
