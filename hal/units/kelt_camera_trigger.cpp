// KeltCameraTrigger: source coding, channel enables and switch flags of the trigger registers.
#include "kelt_camera_trigger.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "controller_map.h"
#include "hal_device_constructors.h"
#include "hardware_models.h"
#include "kelt_trigger_generator.h"
#include "model_row.h"
#include "multiplexer_lines.h"

namespace KELT_HAL {

namespace {

// Trigger register word: per channel i an enable pair at bits 2i and 2i + 1, the source code in
// bits 8-15, the switch flags in bits 16-19.
constexpr uint32_t kEnablePair = 3;
constexpr uint32_t kSourceShift = 8;
constexpr uint32_t kTrgPOff = 0x10000;
constexpr uint32_t kTrgPOn = 0x20000;
constexpr uint32_t kTrgNOff = 0x40000;
constexpr uint32_t kTrgNOn = 0x80000;

constexpr uint32_t EnableBits(unsigned channel) { return kEnablePair << (2 * channel); }

// The board's own unit (HWT_KELT): two channels in one register, sources 0 to 12 (15 with the
// trigger generator).
constexpr uint32_t kBoardChannels = 2;
constexpr uint32_t kBoardMaxSource = NUV::CameraTrigger::CAM_TRG_RS422_IN2;
constexpr uint32_t kBoardExtendedMaxSource = NUV::CameraTrigger::CAM_TRG_TRIGGEN_OUT2;

// I/O-module channels: one register per channel, in the bank of the module's slot position.
constexpr uint32_t kModuleRegisterOffset = 0x01300000;
constexpr unsigned kModuleChannelShift = 20;
constexpr uint32_t kModuleChannelsPerSlot = 2;

// Multiplexer output n is the source 32 + 16 n, coded n + 2 (value / 16).
constexpr uint32_t kMuxSourceStep = 16;
constexpr uint32_t kFirstMuxSource = NUV::CameraTrigger::CAM_TRG_MUX_OUT0;
constexpr uint32_t kMaxMuxLines = 24;

constexpr char kInvalidSource[] = "KeltCameraTrigger::TryAndConvertSource> Invalid SourceIndex!";

// Where the units of a model live: the board's register (boardRegister != 0; units: its
// channels, under "CtrlTarget"), or two units per I/O-module slot position (unit u: channel u % 2
// of position u / 2, under the "IOModule" mutex of the position).
struct ModelLayout {
    NUV::eHardwareType type;
    uint32_t boardRegister;
};
constexpr ModelLayout kModelLayouts[] = {
    {NUV::HWT_KELT, 0x13000000}, {NUV::HWT_KELT2, 0}, {NUV::HWT_KELT5, 0},
    {NUV::HWT_DRC0, 0},          {NUV::HWT_DRN2, 0},
};

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_CAMERA_TRIGGER, ConstructHALDevice<KeltCameraTrigger>);

} // namespace

KeltCameraTrigger::KeltCameraTrigger(unsigned subType, unsigned instanceFlag,
                                     NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex), m_MaxSource(0), m_Register(0), m_bCodedSources(false),
      m_NumberOfOutputs(0) {
    InitHALDevice(subType, NUV::DT_CAMERA_TRIGGER, instanceFlag);
    const ModelLayout *model = FindModelRow(kModelLayouts, hwType);
    if (model == nullptr)
        throw std::runtime_error("KeltCameraTrigger::KeltCameraTrigger(): invalid hardware type");

    if (model->boardRegister != 0) {
        m_bCodedSources = false;
        m_MaxSource = HasExtendedTriggerSources(this) ? kBoardExtendedMaxSource : kBoardMaxSource;
        m_Register = model->boardRegister;
        m_NumberOfOutputs = kBoardChannels;
        SetDeviceMutex(kControlMutexArea, 0);
        return;
    }

    m_bCodedSources = true;
    const uint32_t lines = std::min(GetNumberOfMultiplexerLines(this), kMaxMuxLines);
    m_MaxSource = kMuxSourceStep * lines + kMuxSourceStep;

    // A unit index past the model's module channels would address another unit's register.
    const IOModuleSlotLayout slots = IOModuleSlotsOf(hwType);
    if (subType >= slots.count * kModuleChannelsPerSlot)
        throw std::runtime_error("KeltCameraTrigger::KeltCameraTrigger(): invalid unit index");
    const uint32_t channel = subType % kModuleChannelsPerSlot;
    const uint32_t position = subType / kModuleChannelsPerSlot;
    m_Register = slots.Base(position) + kModuleRegisterOffset + (channel << kModuleChannelShift);
    m_NumberOfOutputs = 1;
    SetDeviceMutex(kIOModuleMutexArea, static_cast<int>(position));
}

void KeltCameraTrigger::Reset() {
    SetAll(NUV::CameraTrigger::CAM_TRG_OFF, false, false, false, false);
}

void KeltCameraTrigger::Set(unsigned channel, NUV::CameraTrigger::TRG_SOURCE source, bool TrgPOff,
                            bool TrgPOn, bool TrgNOff, bool TrgNOn) {
    if (channel >= GetNumberOfOutputs())
        throw std::runtime_error("KeltCameraTrigger::Set(): Camera out of range!");
    const uint32_t code = TryAndConvertSource(source);
    const uint32_t switches = SwitchBits("Set", TrgPOff, TrgPOn, TrgNOff, TrgNOn);
    WriteRegister(m_Register, (code << kSourceShift) | EnableBits(channel) | switches);
}

void KeltCameraTrigger::SetAll(NUV::CameraTrigger::TRG_SOURCE source, bool TrgPOff, bool TrgPOn,
                               bool TrgNOff, bool TrgNOn) {
    const uint32_t code = TryAndConvertSource(source);
    const uint32_t switches = SwitchBits("SetAll", TrgPOff, TrgPOn, TrgNOff, TrgNOn);
    uint32_t word = (code << kSourceShift) | switches;
    for (unsigned i = 0; i < GetNumberOfOutputs(); ++i)
        word |= EnableBits(i);
    WriteRegister(m_Register, word);
}

unsigned KeltCameraTrigger::GetNumberOfOutputs() { return m_NumberOfOutputs; }

uint32_t KeltCameraTrigger::TryAndConvertSource(NUV::CameraTrigger::TRG_SOURCE source) const {
    const auto value = static_cast<uint32_t>(source);
    if (value > m_MaxSource)
        throw std::runtime_error(kInvalidSource);
    if (!m_bCodedSources || value == NUV::CameraTrigger::CAM_TRG_OFF ||
        value == NUV::CameraTrigger::CAM_TRG_ON)
        return value;
    if (value % kMuxSourceStep != 0 || value < kFirstMuxSource)
        throw std::runtime_error(kInvalidSource);
    return value / kMuxSourceStep;
}

uint32_t KeltCameraTrigger::SwitchBits(const char *operation, bool TrgPOff, bool TrgPOn,
                                       bool TrgNOff, bool TrgNOn) {
    // Both switches closed for one signal level short the supply through the stage.
    if ((TrgPOff && TrgNOff) || (TrgPOn && TrgNOn))
        throw std::runtime_error(std::string("KeltCameraTrigger::") + operation +
                                 "(): both switches of the output stage would conduct at once!");
    return (TrgPOff ? kTrgPOff : 0) | (TrgPOn ? kTrgPOn : 0) | (TrgNOff ? kTrgNOff : 0) |
           (TrgNOn ? kTrgNOn : 0);
}

} // namespace KELT_HAL
