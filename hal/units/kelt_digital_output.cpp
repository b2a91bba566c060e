// KeltDigitalOutput: data register with write mask and per-output source registers.
#include "kelt_digital_output.h"

#include <algorithm>
#include <stdexcept>

#include "digital_io_layout.h"
#include "hal_device_constructors.h"
#include "multiplexer_lines.h"
#include "output_register_words.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// Every layout gets this same output count; GetNumberOfOutputs returns it.
constexpr uint32_t kOutputCount = 8;
constexpr uint32_t kSourceSelectFromFpga = 1000019; // FPGA 1.0.0.20 or later
// Caps the multiplexer line count read from the FPGA, so m_NumberOfMuxLines never exceeds 24.
constexpr uint32_t kMaxMuxSources = 24;

// A module's registers, in the bank of its slot position.
constexpr uint32_t kModuleDataOffset = 0x01000000;
constexpr uint32_t kModuleSourceOffset = 0x01500000;

// Where a unit's registers are and which device mutex serialises them.
struct UnitLayout {
    uint32_t dataRegister;
    uint32_t sourceRegister; // 0: no source register
    const char *lockArea;
    int lockIndex;
};

// Returns false, leaving layout untouched, when no site exists. On-board units take the board's
// own registers, while modules add fixed offsets to their slot base, so every module has a source
// register.
bool FindLayout(NUV::eHardwareType type, unsigned unit, UnitLayout *layout) {
    DigitalIOUnitSite site;
    if (!FindDigitalIOUnit(type, unit, &site))
        return false;
    if (site.onBoard)
        *layout = {site.board.data, site.board.source, site.lockArea, site.lockIndex};
    else
        *layout = {site.moduleBase + kModuleDataOffset, site.moduleBase + kModuleSourceOffset,
                   site.lockArea, site.lockIndex};
    return true;
}

// Registers at static initialisation; the flag itself is never read.
const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_DIGITAL_OUTPUT, ConstructHALDevice<KeltDigitalOutput>);

} // namespace

KeltDigitalOutput::KeltDigitalOutput(unsigned subType, unsigned instanceFlag,
                                     NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_DIGITAL_OUTPUT, instanceFlag);
    // HWT_KELT skips the version read, so m_bSourceSelectable and m_NumberOfMuxLines stay 0 and
    // SetSource always throws there.
    if (hwType != NUV::HWT_KELT) {
        VersionInformation fpga;
        GetFPGAVersionInformation(&fpga);
        // The comparison is strictly greater, so a version equal to the constant does not enable
        // source selection.
        m_bSourceSelectable = fpga.versionnumber > kSourceSelectFromFpga ? 1 : 0;
        m_NumberOfMuxLines =
            static_cast<int>(std::min(GetNumberOfMultiplexerLines(this), kMaxMuxSources));
    }
    UnitLayout layout{};
    // This throws before any register or device mutex is set.
    if (!FindLayout(hwType, subType, &layout))
        throw std::runtime_error(
            "KeltDigitalOutput::KeltDigitalOutput> Invalid device SubType/Index!");
    m_DataRegister = layout.dataRegister;
    m_SourceRegister = layout.sourceRegister;
    m_NumberOfOutputs = kOutputCount;
    SetDeviceMutex(layout.lockArea, layout.lockIndex);
}

KeltDigitalOutput::~KeltDigitalOutput() = default;

void KeltDigitalOutput::Reset() {
    // The data word is written first. If a later SetSource throws, the remaining outputs keep
    // their old source.
    Set(0);
    if (m_bSourceSelectable) {
        const unsigned outputs = GetNumberOfOutputs();
        for (unsigned i = 0; i < outputs; ++i)
            SetSource(i, NUV::DigitalOutput::DIG_OUT_SRC_REGISTER, false);
    }
}

void KeltDigitalOutput::Set(unsigned value) {
    WriteRegister(m_DataRegister, OutputDataWord(value, GetNumberOfOutputs()));
}

void KeltDigitalOutput::SetBit(unsigned index, bool on) {
    if (index >= GetNumberOfOutputs())
        throw std::runtime_error("KeltDigitalOutput::SetBit(): Index out of range!");
    // The value bit and the write-enable bit shift together by index. For index 3 and on, bits 3
    // and kOutputWriteEnableShift + 3 are set; for off, only the enable bit is set. Other outputs
    // are unchanged either way.
    const uint32_t valueAndEnable = (on ? 1u : 0u) | (1u << kOutputWriteEnableShift);
    WriteRegister(m_DataRegister, valueAndEnable << index);
}

void KeltDigitalOutput::SetSource(unsigned index, NUV::DigitalOutput::OUT_SOURCE source,
                                  bool invert) {
    if (!m_bSourceSelectable)
        throw std::runtime_error(
            "KeltDigitalOutput::SetSource(): FPGA does not support this feature!");
    if (index >= GetNumberOfOutputs())
        throw std::runtime_error("KeltDigitalOutput::SetSource(): BitIndex out of range!");
    // Unsigned: a negative value must not pass and be masked into a valid source.
    const uint32_t code = static_cast<uint32_t>(source);
    // Codes 0 through m_NumberOfMuxLines are accepted, inclusive. With 24 lines, codes 0 to 24
    // pass.
    if (code > static_cast<uint32_t>(m_NumberOfMuxLines))
        throw std::runtime_error("KeltDigitalOutput::SetSource(): Source is out of range!");
    WriteRegister(m_SourceRegister, OutputSourceWord(code, index, invert));
}

unsigned KeltDigitalOutput::GetNumberOfOutputs() { return m_NumberOfOutputs; }

} // namespace KELT_HAL
