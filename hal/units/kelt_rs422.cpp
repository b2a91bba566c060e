// KeltRs422: input register, masked output register and per-output source register.
#include "kelt_rs422.h"

#include <algorithm>
#include <stdexcept>

#include "controller_map.h"
#include "hal_device_constructors.h"
#include "model_row.h"
#include "multiplexer_lines.h"
#include "output_register_words.h"

namespace KELT_HAL {

namespace {

// maxSource: the largest source value; kSourcesFromMultiplexer: the FPGA's multiplexer lines.
constexpr uint32_t kSourcesFromMultiplexer = 0xFFFFFFFF;
// One row per model. A zero sourceRegister makes SetSource throw, and a maxSource of
// kSourcesFromMultiplexer is replaced at construction by the FPGA's multiplexer line count.
struct Rs422Layout {
    NUV::eHardwareType type;
    uint32_t inputRegister;
    uint32_t outputRegister;
    uint32_t sourceRegister; // 0: no source selection
    uint32_t maxSource;
};
// When FindLayout finds no row for the model, the constructor throws.
constexpr Rs422Layout kLayouts[] = {
    {NUV::HWT_KELT, 0x18000000, 0x17000000, 0, 0},
    {NUV::HWT_KELT2_CL, 0x11000000, 0x10000000, 0x15000000, 16},
    {NUV::HWT_PCIE_CL, 0x11000000, 0x10000000, 0x15000000, 16},
    {NUV::HWT_KELT5_CL, 0x11000000, 0x10000000, 0x15000000, 16},
    {NUV::HWT_DRC0, 0x16000000, 0x10000000, 0x11000000, kSourcesFromMultiplexer},
};

// The input mask keeps bits 0-2. The output mask keeps value bits 0-2 and bits 16-18. With
// kLineShift at 0, the shifts in Get, Set and SetSource change nothing.
constexpr uint32_t kInputMask = 0x7;
constexpr uint32_t kOutputMask = 0x70007;
constexpr uint32_t kLineShift = 0;
constexpr unsigned kInputs = 3;
constexpr unsigned kOutputs = 3;
// This caps the source count taken from the multiplexer on HWT_DRC0.
constexpr uint32_t kMaxMultiplexerSources = 24;

constexpr uint32_t kInputSelect = 1;
constexpr uint32_t kInputTimeoutMs = 100;

const Rs422Layout *FindLayout(NUV::eHardwareType type) { return FindModelRow(kLayouts, type); }

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_RS422, ConstructHALDevice<KeltRs422>);

} // namespace

KeltRs422::KeltRs422(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                     unsigned hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_RS422, instanceFlag);
    const Rs422Layout *layout = FindLayout(hwType);
    if (layout == nullptr || subType != 0)
        throw std::runtime_error("KeltRs422::KeltRs422> Invalid device SubType/Index!");
    SetDeviceMutex(kControlMutexArea, 0);
    m_InputRegister = layout->inputRegister;
    m_OutputRegister = layout->outputRegister;
    m_SourceRegister = layout->sourceRegister;
    // For example, 32 multiplexer lines give a maximum source of 24, and 10 lines give 10; 0 lines
    // would leave only source code 0 accepted.
    m_MaxSource = layout->maxSource == kSourcesFromMultiplexer
                      ? std::min(GetNumberOfMultiplexerLines(this), kMaxMultiplexerSources)
                      : layout->maxSource;
    m_InputMask = kInputMask;
    m_OutputMask = kOutputMask;
    m_LineShift = kLineShift;
}

KeltRs422::~KeltRs422() = default;

void KeltRs422::Reset() {
    Set(0);
    // Only models with a source register have their sources reset.
    if (m_SourceRegister != 0) {
        for (unsigned i = 0; i < GetNumberOfOutputs(); ++i)
            SetSource(i, NUV::Rs422::RS422_SRC_REGISTER, false);
    }
}

unsigned KeltRs422::Get() {
    const uint32_t value = ReadRegister(m_InputRegister, kInputSelect, kInputTimeoutMs, false);
    // Every call reads the register again; GetBit depends on this for a current value.
    return (value >> m_LineShift) & m_InputMask;
}

bool KeltRs422::GetBit(unsigned index) {
    if (index >= GetNumberOfInputs())
        throw std::runtime_error("KeltRs422::GetBit(): Index out of range!");
    return (Get() >> index) & 1;
}

void KeltRs422::Set(unsigned value) {
    if (m_OutputRegister == 0)
        throw std::runtime_error("KeltRs422::Set(): no outputs are supported by the hardware");
    // OutputDataWord receives the output count and builds the register word. The mask then drops
    // any value or enable bits beyond the three outputs.
    WriteRegister(m_OutputRegister, (OutputDataWord(value, GetNumberOfOutputs()) & m_OutputMask)
                                        << m_LineShift);
}

void KeltRs422::SetBit(unsigned index, bool on) {
    if (m_OutputRegister == 0 || index >= GetNumberOfOutputs())
        throw std::runtime_error("KeltRs422::SetBit(): output is out of range");
    // The word carries the value bit for this output and the enable bit for this output alone, so
    // the other outputs keep their state. For example, SetBit(1, false) sets only the enable bit
    // for output 1, and value bit 1 stays 0.
    Set(((on ? 1u : 0u) << index) | (1u << (kOutputWriteEnableShift + index)));
}

void KeltRs422::SetSource(unsigned index, NUV::Rs422::OUT_SOURCE source, bool invert) {
    if (m_SourceRegister == 0)
        throw std::runtime_error(
            "KeltRs422::SetSource(): no outputs are supported by the hardware");
    if (index >= GetNumberOfOutputs())
        throw std::runtime_error("KeltRs422::SetSource(): output is out of range");
    const auto code = static_cast<uint32_t>(source);
    // The limit is inclusive: on HWT_KELT2_CL, codes 0 through 16 are accepted and 17 is refused.
    if (code > m_MaxSource)
        throw std::runtime_error("KeltRs422::SetSource(): source is out of range");
    // The output's position (index plus kLineShift) goes to OutputSourceWord with the code and the
    // invert flag.
    WriteRegister(m_SourceRegister, OutputSourceWord(code, index + m_LineShift, invert));
}

unsigned KeltRs422::GetNumberOfInputs() { return kInputs; }

// A model without an output register reports zero outputs, so Reset's source loop and every index
// check treat it as having no outputs.
unsigned KeltRs422::GetNumberOfOutputs() { return m_OutputRegister != 0 ? kOutputs : 0; }

} // namespace KELT_HAL
