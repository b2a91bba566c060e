// ModuleTriggerOverEthernet: GigE Vision action commands sent by a PoE board on a trigger.
#pragma once

#include <cstdint>
#include <memory>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

class TivaDevice;

// The unit of device type DT_TRIGGER_OVER_ETHERNET (unit 0) of the PoE boards (HWT_KELT2_POETOE,
// HWT_PCIE_POETOE, HWT_KELT5_POETOE whose microcontroller has the option). For each of four
// action commands the board's microcontroller keeps the device key, group key and group mask
// and counts the commands it sent; the controller FPGA routes a multiplexer output (optionally
// inverted) to the command. The unit keeps no configuration of its own.
//
// Thread-safety: thread-safe. Every operation holds the board's "TivaNode" mutex for its whole
// run, so the key writes and the apply command of one ConfigureActionCommand are not interleaved
// with other microcontroller traffic; the routing write takes the controller's "CtrlTarget"
// mutex inside it (order "TivaNode" -> "CtrlTarget").
class ModuleTriggerOverEthernet : public NUV::iTriggerOverEthernet, public ZolDevice {
public:
    // subType: the unit index (only 0); instanceFlag: the open key. Throws
    // "ModuleTriggerOverEthernet:InitInstance(), Index out of range!",
    // "ModuleTriggerOverEthernet:InitInstance(), Invalid HWType!",
    // "ModuleTriggerOverEthernet:InitInstance(): sub hardware index is out of range" for a board
    // at a position above 1, "ModuleTriggerOverEthernet::InitInstance(), GlobalErrorFlags
    // (0x<flags>) must be zero!" and the texts of the handles.
    ModuleTriggerOverEthernet(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                              unsigned hwIndex);
    ~ModuleTriggerOverEthernet() override;

    // Every action command disabled and routed to multiplexer output 0, not inverted.
    void Reset() override;
    // Stores the keys and the mask of commandID and applies them.
    void ConfigureActionCommand(unsigned commandID, unsigned deviceKey, unsigned groupKey,
                                unsigned groupMask) override;
    // Disables commandID and clears its keys.
    void ResetActionCommand(unsigned commandID) override;
    // Routes multiplexer output source (0 to 15), inverted or not, to commandID.
    void ConfigureTriggerSource(unsigned commandID,
                                NUV::TriggerOverEthernet::TOE_ACTIONCOMMAND_SOURCE source,
                                bool invert) override;
    unsigned GetNumberOfCommands() override;
    // The number of commands commandID has sent.
    unsigned GetInternalCounter(unsigned commandID) override;

private:
    // Names the mutex, finds the routing code and opens the microcontroller link.
    void InitInstance(unsigned subType, NUV::eHardwareType hwType, unsigned hwIndex);
    // Address of commandID's block in the microcontroller; throws rangeText when commandID is
    // not below GetNumberOfCommands().
    uint64_t CommandBlock(unsigned commandID, const char *rangeText);

    std::unique_ptr<TivaDevice> m_pTiva;
    uint32_t m_RoutingCode = 0; // low nibble of every routing word, from the board's position
    // The controller whose FPGA routes the trigger (the board's parent).
    NUV::eHardwareType controllerType_ = NUV::HWT_KELT;
    uint32_t controllerIndex_ = 0;
};

} // namespace KELT_HAL
