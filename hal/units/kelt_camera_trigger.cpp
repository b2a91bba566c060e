// KeltCameraTrigger: source coding, channel enables and switch flags of the trigger registers.
#include "kelt_camera_trigger.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hal_device_constructors.h"
#include "io_module_slots.h"
#include "kelt_trigger_generator.h"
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

// HWT_KELT: two channels in one register, sources 0 to 12 (15 with the trigger generator).
constexpr uint32_t kKeltRegister = 0x13000000;
constexpr uint32_t kKeltChannels = 2;
constexpr uint32_t kKeltMaxSource = NUV::CameraTrigger::CAM_TRG_RS422_IN2;
constexpr uint32_t kKeltExtendedMaxSource = NUV::CameraTrigger::CAM_TRG_TRIGGEN_OUT2;

// I/O-module channels: one register per channel.
constexpr uint32_t ModuleRegister(uint32_t slot, uint32_t channel) {
    return IOModuleSlotBase(slot) + 0x01300000 + (channel << 20);
}
constexpr uint32_t kModuleChannelsPerSlot = 2;
constexpr uint32_t kDrn2Slot = 1; // DRN2's module position answers at slot 1's registers

// Multiplexer output n is the source 32 + 16 n, coded n + 2 (value / 16).
constexpr uint32_t kMuxSourceStep = 16;
constexpr uint32_t kFirstMuxSource = NUV::CameraTrigger::CAM_TRG_MUX_OUT0;
constexpr uint32_t kMaxMuxLines = 24;

constexpr char kInvalidSource[] = "KeltCameraTrigger::TryAndConvertSource> Invalid SourceIndex!";

// Where the units of a model live.
struct ModelRow {
    NUV::eHardwareType type;
    uint32_t slots; // I/O-module slots; 0: the controller's own register
    bool fixedSlot; // the units are the channels of one module position (DRN2)
};
constexpr ModelRow kModels[] = {
    {NUV::HWT_KELT, 0, false},
    {NUV::HWT_KELT2, NumberOfIOModuleSlots(NUV::HWT_KELT2), false},
    {NUV::HWT_KELT5, NumberOfIOModuleSlots(NUV::HWT_KELT5), false},
    {NUV::HWT_DRC0, NumberOfIOModuleSlots(NUV::HWT_DRC0), false},
    {NUV::HWT_DRN2, 1, true},
};

const ModelRow &FindModel(NUV::eHardwareType type) {
    for (const ModelRow &row : kModels)
        if (row.type == type)
            return row;
    throw std::runtime_error("KeltCameraTrigger::KeltCameraTrigger(): invalid hardware type");
}

const bool g_registered =
    RegisterHALDeviceConstructor(NUV::DT_CAMERA_TRIGGER, ConstructHALDevice<KeltCameraTrigger>);

} // namespace

KeltCameraTrigger::KeltCameraTrigger(unsigned subType, unsigned instanceFlag,
                                     NUV::eHardwareType hwType, unsigned hwIndex)
    : ZolDevice(hwType, hwIndex), m_MaxSource(0), m_Register(0), m_bCodedSources(false),
      m_NumberOfOutputs(0) {
    InitHALDevice(subType, NUV::DT_CAMERA_TRIGGER, instanceFlag);
    const ModelRow &model = FindModel(hwType);

    if (model.slots == 0) {
        m_bCodedSources = false;
        m_MaxSource = HasExtendedTriggerSources(this) ? kKeltExtendedMaxSource : kKeltMaxSource;
        m_Register = kKeltRegister;
        m_NumberOfOutputs = kKeltChannels;
        SetDeviceMutex("CtrlTarget", 0);
        return;
    }

    m_bCodedSources = true;
    const uint32_t lines = std::min(GetNumberOfMultiplexerLines(this), kMaxMuxLines);
    m_MaxSource = kMuxSourceStep * lines + kMuxSourceStep;

    // A unit index past the model's module channels would address another unit's register.
    if (subType >= model.slots * kModuleChannelsPerSlot)
        throw std::runtime_error("KeltCameraTrigger::KeltCameraTrigger(): invalid unit index");
    const uint32_t channel = subType % kModuleChannelsPerSlot;
    const uint32_t slot = model.fixedSlot ? kDrn2Slot : subType / kModuleChannelsPerSlot;
    m_Register = ModuleRegister(slot, channel);
    m_NumberOfOutputs = 1;
    // DRN2's module channels share the lock index 0 with its module probe.
    SetDeviceMutex(kIOModuleMutexArea, model.fixedSlot ? 0 : static_cast<int>(slot));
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
