// IICHelperDevice: register traffic of the FPGA's simple and full I2C masters.
#include "iic_helper_device.h"

#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "hardware_models.h"
#include "kelt_hardware_adapter.h"
#include "model_row.h"
#include "zol_device.h"

namespace KELT_HAL {

namespace {

// --- Simple master (one register pair per strobe channel) --------------------------------------
// Control register: bits 8-15 byte count, bits 16-31 delay clocks. Data register read request:
// select bits 25-31 slave address, bit 24 read, bits 0-23 the bytes to send (first byte in
// bits 16-23). Answer: bit 31 no acknowledge; read bytes packed last-first (buffer index n-1 in
// bits 16-23).
constexpr uint32_t kModuleDataOffset = 0x04000000;    // in the bank of the module's slot
constexpr uint32_t kModuleControlOffset = 0x00100000; // control = data + offset
constexpr unsigned kBoardBusShift = 28;               // board masters: bus index b
constexpr unsigned kChannelShift = 24;                // module masters: channel of b (b & 1)
constexpr uint32_t kSimpleCountShift = 8;
constexpr uint32_t kSimpleDelayShift = 16;
constexpr unsigned kSimpleAddressShift = 25;
constexpr uint32_t kSimpleReadBit = 0x01000000;
constexpr uint32_t kSimpleTimeoutMs = 500;
constexpr uint64_t kSimpleMaxBytes = 3;

// --- Full master (one byte step per read request of its register) ------------------------------
constexpr uint32_t kFullMasterRegister = 0x1E000000;
constexpr uint32_t kStepStart = 0x100;   // start condition, then the address byte
constexpr uint32_t kStepData = 0x200;    // send (or, with kStepReceive, receive) one byte
constexpr uint32_t kStepReceive = 0x400; // receive one byte
constexpr uint32_t kStepStop = 0x800;    // stop condition after the step
constexpr uint32_t kAnswerError = 0x400; // no acknowledge or bus error
constexpr uint32_t kAnswerByte = 0xFF;
constexpr uint32_t kReadBit = 0x01;
constexpr uint8_t kSyncByte = 0x96;
// The driver waits this long for one byte step. A step takes well under a millisecond; the
// bound keeps a stalled bus from holding the controller's "CtrlTarget" mutex (and with it
// every process on that controller) for ever.
constexpr uint32_t kFullStepTimeoutMs = 500;

// Where the simple masters of a model are. Board masters (boardData != 0): bus b at
// boardData + (b << 28), its control register at boardControl + (b << 28). Module masters: bus
// b is channel b & 1 of the module at slot position b >> 1 (always position 0 where the model
// has one module position), data at kModuleDataOffset + (channel << 24) in the position's bank.
// Either way the "IOModule" mutex of index b >> 1 serialises the bus.
struct SimpleMasterRow {
    NUV::eHardwareType type;
    uint32_t boardData;
    uint32_t boardControl;
};
constexpr SimpleMasterRow kSimpleMasters[] = {
    {NUV::HWT_KELT, 0x40000000, 0x41000000},
    {NUV::HWT_KELT2, 0, 0},
    {NUV::HWT_DRC0, 0, 0},
    {NUV::HWT_KELT5, 0, 0},
    {NUV::HWT_DRN2, 0, 0},
};

} // namespace

IICHelperDevice::IICHelperDevice(uint32_t busType, uint8_t busIndex, NUV::eHardwareType hwType,
                                 uint32_t hwIndex)
    : m_BusType(busType), m_BusIndex(busIndex), m_HardwareType(hwType), m_HardwareIndex(hwIndex),
      m_DataRegister(0), m_ControlRegister(0), m_bSyncByte(false) {
    const uint32_t b = busIndex;
    if (busType == SimpleFPGA) {
        const SimpleMasterRow *row = FindModelRow(kSimpleMasters, hwType);
        if (row == nullptr)
            throw std::runtime_error("IICHelperDevice::IICHelperDevice(): invalid hardware type");
        if (row->boardData != 0) {
            m_DataRegister = row->boardData + (b << kBoardBusShift);
            m_ControlRegister = row->boardControl + (b << kBoardBusShift);
        } else {
            const IOModuleSlotLayout slots = IOModuleSlotsOf(hwType);
            const uint32_t position = slots.count == 1 ? 0 : b >> 1;
            m_DataRegister = slots.Base(position) + kModuleDataOffset + ((b & 1) << kChannelShift);
            m_ControlRegister = m_DataRegister + kModuleControlOffset;
        }
        m_pDevice = std::make_unique<ZolDevice>(hwType, hwIndex);
        m_pDevice->SetDeviceMutex(kIOModuleMutexArea, static_cast<int>(b >> 1));
    } else if (busType == FullFPGA) {
        if (busIndex != 0)
            throw std::runtime_error("IICHelperDevice::IICHelperDevice(): Invalid bus index");
        if (IsPoEBoard(hwType))
            m_bSyncByte = true;
        else if (hwType != NUV::HWT_KELT4)
            throw std::runtime_error("IICHelperDevice::IICHelperDevice(): Invalid hardware type");
        NUV::eHardwareType parentType = hwType;
        uint32_t parentIndex = hwIndex;
        KeltHardwareAdapter::GetSubDeviceInfo(hwType, hwIndex, nullptr, nullptr, &parentType,
                                              &parentIndex);
        m_pDevice = std::make_unique<ZolDevice>(parentType, parentIndex);
        m_pDevice->SetDeviceMutex(kControlMutexArea, 0);
    } else {
        throw std::runtime_error("IICHelperDevice::IICHelperDevice> Invalid BusType!");
    }
}

IICHelperDevice::~IICHelperDevice() = default;

void IICHelperDevice::WriteNByte(uint8_t slaveAddress, uint64_t count, const uint8_t *data,
                                 uint16_t delayClks) {
    AutoDeviceLock lock(m_pDevice.get(), -1);
    if (data == nullptr)
        throw std::runtime_error("IICHelperDevice::WriteNByte(): Invalid pointer!");
    if (m_BusType == SimpleFPGA)
        IIC_RWNByte(slaveAddress, count, const_cast<uint8_t *>(data), delayClks, false);
    else if (m_BusType == FullFPGA)
        WNByte_FullFPGA(slaveAddress, count, data, delayClks);
    else
        throw std::runtime_error("IICHelperDevice::WriteNByte(): Invalid I2C BusType!");
}

void IICHelperDevice::ReadNByte(uint8_t slaveAddress, uint64_t count, uint8_t *data,
                                uint16_t delayClks) {
    AutoDeviceLock lock(m_pDevice.get(), -1);
    if (data == nullptr)
        throw std::runtime_error("IICHelperDevice::ReadNByte(): Invalid pointer!");
    if (m_BusType == SimpleFPGA)
        IIC_RWNByte(slaveAddress, count, data, delayClks, true);
    else if (m_BusType == FullFPGA)
        RNByte_FullFPGA(slaveAddress, count, data, delayClks);
    else
        throw std::runtime_error("IICHelperDevice::ReadNByte(): Invalid I2C BusType!");
}

// A write never stores into data; the one routine serves both directions.
void IICHelperDevice::IIC_RWNByte(uint8_t slaveAddress, uint64_t count, uint8_t *data,
                                  uint16_t delayClks, bool read) {
    if (count == 0)
        throw std::runtime_error("IICHelperDevice::IIC_RWNByte(): Can't Read/Write 0 byte!");
    if (count > kSimpleMaxBytes)
        throw std::runtime_error(read ? "IICHelperDevice::IIC_RWNByte(): Can't Read >3 bytes!"
                                      : "IICHelperDevice::IIC_RWNByte(): Can't Write >3 bytes!");
    const unsigned n = static_cast<unsigned>(count);
    m_pDevice->WriteRegister(m_ControlRegister,
                             (uint32_t{delayClks} << kSimpleDelayShift) | (n << kSimpleCountShift));
    const uint32_t address = uint32_t{slaveAddress} << kSimpleAddressShift;

    if (read) {
        const uint32_t answer = m_pDevice->ReadRegister(m_DataRegister, address | kSimpleReadBit,
                                                        kSimpleTimeoutMs, false);
        if (static_cast<int32_t>(answer) < 0)
            throw std::runtime_error("IICHelperDevice::IIC_RWNByte():Read: no ACK from device!");
        for (unsigned i = 0; i < n; ++i)
            data[n - 1 - i] = static_cast<uint8_t>(answer >> (16 - 8 * i));
        return;
    }

    uint32_t bytes = uint32_t{data[0]} << 16;
    if (n >= 2)
        bytes |= uint32_t{data[1]} << 8;
    if (n == 3)
        bytes |= data[2];
    const uint32_t answer =
        m_pDevice->ReadRegister(m_DataRegister, address | bytes, kSimpleTimeoutMs, false);
    if (static_cast<int32_t>(answer) < 0)
        throw std::runtime_error(
            "IICHelperDevice::IIC_RWNByte_SimpleFPGA():Write: no ACK from device!");
}

uint32_t IICHelperDevice::FullStep(uint32_t command) {
    return m_pDevice->ReadRegister(kFullMasterRegister, command, kFullStepTimeoutMs, false);
}

void IICHelperDevice::WNByte_FullFPGA(uint8_t slaveAddress, uint64_t count, const uint8_t *data,
                                      uint16_t delayClks) {
    if (delayClks != 0)
        throw std::runtime_error("IICHelperDevice::WNByte_FullFPGA(): DelayClks must be zero!");
    // Without a data byte the address step would leave the bus started with no stop.
    if (count == 0)
        throw std::runtime_error("IICHelperDevice::WNByte_FullFPGA(): Can't Write 0 byte!");
    const uint32_t a = (uint32_t{slaveAddress} << 1) & 0xFF;
    if (FullStep(kStepStart | a) & kAnswerError)
        throw std::runtime_error("IICHelperDevice::WNByte_FullFPGA('Write Adr') IIC Error!");
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t stop = (i + 1 == count) ? kStepStop : 0;
        if (FullStep(kStepData | stop | data[i]) & kAnswerError)
            throw std::runtime_error("IICHelperDevice::WNByte_FullFPGA('Write Data') IIC Error!");
    }
}

void IICHelperDevice::RNByte_FullFPGA(uint8_t slaveAddress, uint64_t count, uint8_t *data,
                                      uint16_t delayClks) {
    if (delayClks != 0)
        throw std::runtime_error("IICHelperDevice::RNByte_FullFPGA(): DelayClks must be zero!");
    // Without a byte to receive the bus would be left started (or, after the sync byte, without
    // a stop).
    if (count == 0)
        throw std::runtime_error("IICHelperDevice::RNByte_FullFPGA(): Can't Read 0 byte!");
    const uint32_t a = ((uint32_t{slaveAddress} << 1) & 0xFF) | kReadBit;
    const uint32_t firstStep = kStepStart | kStepReceive | a;           // 0x501 | a
    const uint32_t nextStep = kStepData | kStepReceive | a;             // 0x601 | a
    const uint32_t lastStep = kStepStop | kStepData | kStepReceive | a; // 0xE01 | a
    auto take = [](uint32_t answer) {
        if (answer & kAnswerError)
            throw std::runtime_error("IICHelperDevice::RNByte_FullFPGA() Error Bit is set!");
        return static_cast<uint8_t>(answer & kAnswerByte);
    };

    uint64_t i = 0;
    if (m_bSyncByte) {
        if (take(FullStep(firstStep)) != kSyncByte) {
            FullStep(lastStep); // ends the transfer with a stop; its answer does not matter
            throw std::runtime_error("IICHelperDevice::RNByte_FullFPGA() Transfer is broken!");
        }
    } else {
        // The address step receives the first byte itself (and stops when it is the only one).
        data[0] = take(FullStep(count == 1 ? (firstStep | kStepStop) : firstStep));
        i = 1;
    }
    for (; i < count; ++i)
        data[i] = take(FullStep(i + 1 == count ? lastStep : nextStep));
}

} // namespace KELT_HAL
