// KeltDigitalOutput: data register with write mask and per-output source registers.
#include "kelt_digital_output.h"

#include <algorithm>
#include <stdexcept>

#include "controller_map.h"
#include "hal_device_constructors.h"
#include "hardware_models.h"
#include "model_row.h"
#include "multiplexer_lines.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// Data register: bits 0-15 the values, bits 16-31 which outputs take them.
constexpr uint32_t kValueBits = 0x0000FFFF;
constexpr uint32_t kWriteMaskBits = 0xFFFF0000;
constexpr uint32_t kWriteEnableShift = 16;
// Source register: bits 0-4 the source, bit 16 inversion, bits 24-27 the output.
constexpr uint32_t kSourceBits = 0x1F;
constexpr uint32_t kInvertBit = 0x10000;
constexpr uint32_t kOutputShift = 24;
constexpr uint32_t kOutputBits = 0x0F000000;

constexpr uint32_t kOutputCount = 8;
constexpr uint32_t kSourceSelectFromFpga = 1000019; // FPGA 1.0.0.20 or later
constexpr uint32_t kMaxMuxSources = 24;

// A module's registers, in the bank of its slot position.
constexpr uint32_t kModuleDataOffset = 0x01000000;
constexpr uint32_t kModuleSourceOffset = 0x01500000;

// The models with digital outputs: the board's own unit 0 where there is one, then one unit per
// I/O-module slot position. Board units take the "CtrlTarget" mutex, module units the
// "IOModule" mutex whose index is the unit index.
struct ModelLayout {
    NUV::eHardwareType type;
    bool boardUnit;
    uint32_t boardData;
    uint32_t boardSource; // 0: no source register
};
constexpr ModelLayout kModelLayouts[] = {
    {NUV::HWT_KELT, true, 0x10000000, 0},
    {NUV::HWT_KELT2, false, 0, 0},
    {NUV::HWT_KELT5, false, 0, 0},
    {NUV::HWT_DRC0, false, 0, 0},
    {NUV::HWT_DRN2, true, 0x14000000, 0x15000000},
};

struct UnitLayout {
    uint32_t dataRegister;
    uint32_t sourceRegister;
    const char *lockArea;
    int lockIndex;
};

bool FindLayout(NUV::eHardwareType type, unsigned unit, UnitLayout *layout) {
    const ModelLayout *model = FindModelRow(kModelLayouts, type);
    if (model == nullptr)
        return false;
    const UnitPlacement placement = PlaceUnit(type, model->boardUnit, unit);
    switch (placement.place) {
    case UnitPlacement::Board:
        *layout = {model->boardData, model->boardSource, kControlMutexArea, 0};
        return true;
    case UnitPlacement::Module: {
        const uint32_t base = IOModuleSlotsOf(type).Base(placement.position);
        *layout = {base + kModuleDataOffset, base + kModuleSourceOffset, kIOModuleMutexArea,
                   static_cast<int>(unit)};
        return true;
    }
    case UnitPlacement::None:
        break;
    }
    return false;
}

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_DIGITAL_OUTPUT, ConstructHALDevice<KeltDigitalOutput>);

} // namespace

KeltDigitalOutput::KeltDigitalOutput(unsigned subType, unsigned instanceFlag,
                                     NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_DIGITAL_OUTPUT, instanceFlag);
    if (hwType != NUV::HWT_KELT) {
        VersionInformation fpga;
        GetFPGAVersionInformation(&fpga);
        m_bSourceSelectable = fpga.versionnumber > kSourceSelectFromFpga ? 1 : 0;
        m_NumberOfMuxLines =
            static_cast<int>(std::min(GetNumberOfMultiplexerLines(this), kMaxMuxSources));
    }
    UnitLayout layout{};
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
    Set(0);
    if (m_bSourceSelectable) {
        const unsigned outputs = GetNumberOfOutputs();
        for (unsigned i = 0; i < outputs; ++i)
            SetSource(i, NUV::DigitalOutput::DIG_OUT_SRC_REGISTER, false);
    }
}

void KeltDigitalOutput::Set(unsigned value) {
    uint32_t mask = value & kWriteMaskBits;
    if (mask == 0)
        mask = kWriteMaskBits;
    const uint32_t existing = (1u << GetNumberOfOutputs()) - 1;
    WriteRegister(m_DataRegister, (value & existing & kValueBits) | mask);
}

void KeltDigitalOutput::SetBit(unsigned index, bool on) {
    if (index >= GetNumberOfOutputs())
        throw std::runtime_error("KeltDigitalOutput::SetBit(): Index out of range!");
    const uint32_t valueAndEnable = (on ? 1u : 0u) | (1u << kWriteEnableShift);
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
    if (code > static_cast<uint32_t>(m_NumberOfMuxLines))
        throw std::runtime_error("KeltDigitalOutput::SetSource(): Source is out of range!");
    WriteRegister(m_SourceRegister, (code & kSourceBits) | ((index << kOutputShift) & kOutputBits) |
                                        (invert ? kInvertBit : 0));
}

unsigned KeltDigitalOutput::GetNumberOfOutputs() { return m_NumberOfOutputs; }

} // namespace KELT_HAL
