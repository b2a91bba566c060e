// ModulePowerOverEthernet: the port states of a Power-over-Ethernet board.
#pragma once

#include "NUV_Interface.h"
#include "tiva_device.h"

namespace KELT_HAL {

// The unit of device type DT_POWER_OVER_ETHERNET (unit 0) of the PoE boards (HWT_KELT2_POETOE,
// HWT_PCIE_POETOE, HWT_KELT5_POETOE). The board's microcontroller runs the four ports; the unit
// only reads their state from the microcontroller's memory through its link base.
//
// Thread-safety: thread-safe. GetPortState holds the board's "TivaNode" mutex across its three
// reads, so one port's flags, state and class are a consistent snapshot against every process
// that talks to the same microcontroller.
class ModulePowerOverEthernet : public NUV::iPowerOverEthernet, public TivaDevice {
public:
    // subType: the unit index; instanceFlag: the open key. Opens the link and checks the
    // microcontroller's GlobalErrorFlags: any bit but bit 2 throws
    // "ModulePowerOverEthernet::InitInstance(), GlobalErrorFlags (0x<flags>) must be zero!".
    ModulePowerOverEthernet(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                            unsigned hwIndex);
    ~ModulePowerOverEthernet() override;

    // State, pending error flags (POE_ERROR bits) and power class of port portIndex. Throws
    // "...PortIndex out of range!" for portIndex >= 4, "...Invalid ErrorFlag!" for flags above
    // bit 4 and "...Invalid PoE_State!" for a state above 3; the outputs are written only on
    // success.
    void GetPortState(unsigned portIndex, NUV::PowerOverEthernet::POE_STATE &state,
                      unsigned &errorFlags, unsigned &powerClass) override;
    unsigned GetNumberOfPorts() override;
};

} // namespace KELT_HAL
