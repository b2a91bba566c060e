// KeltIOScheduler: output pulses emitted in hard real time at counter positions.
#pragma once

#include <cstdint>

#include "NUV_Interface.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_IOSCHEDULER: one scheduler of a controller. The application pushes
// (compare value, output bits) entries into a FIFO inside the FPGA; the scheduler compares the
// head entry with its counter (trigger events, encoder position or timer) and, when they match,
// drives its output lines for the on-time after the delay. All schedulers of a controller share
// one register block: the unit index travels in bits 28-31 of every value written and every
// read select.
//
// The configuration is kept in the object while the scheduler is stopped and reaches the FPGA
// with Start and Reset (SetCounterFreeze and SetCounterResetSource also while running).
//
// Thread-safety: thread-safe; every operation but the two count getters runs under the named
// device mutex ("IOScheduler", 0) that all schedulers of the controller share, in every process.
class KeltIOScheduler : public NUV::iIOScheduler, public ZolDevice {
public:
    // subType: the scheduler index; instanceFlag: the open key. Reads the capability word and
    // writes the stopped default configuration. Throws "KeltIOScheduler:KeltIOScheduler() Invalid
    // device SubType/Index!" on a model without schedulers, and the device handle's texts.
    KeltIOScheduler(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                    unsigned hwIndex);
    // Stops the scheduler (defaults written; a failure is not reported).
    ~KeltIOScheduler() override;

    void Start() override;
    void Reset() override;
    void SetCounterFreeze(bool active) override;
    void SetCompareSource(NUV::IOScheduler::IO_SCHEDULER_CMP_SRC source) override;
    // index: a multiplexer output, below the FPGA's line count.
    void SetTriggerSource(unsigned index, bool invert) override;
    void SetEncoderSource(NUV::IOScheduler::IO_SCHEDULER_ENC_SRC source,
                          NUV::IOScheduler::IO_SCHEDULER_ENC_EDGE_MODE mode) override;
    void SetEncoderDirection(NUV::IOScheduler::IO_SCHEDULER_ENCODER_DIR direction) override;
    void SetCounterResetSource(NUV::IOScheduler::IO_SCHEDULER_RST_SRC source, bool invert,
                               bool edgeSensitive) override;
    // Both below 2^20 us; an on-time of 0 holds the outputs until the next entry.
    void SetOutputPulsTiming(unsigned delayUs, unsigned onTimeUs) override;
    void SetAutomaticRequeueMode(bool active) override;
    // The compare value's upper 8 bits are dropped, and the output bits above the scheduler's
    // four output bit positions (which would reach the scheduler selector).
    void PushValue(unsigned compareValue, unsigned outputBits) override;
    unsigned GetCounter(NUV::IOScheduler::IO_SCHEDULER_COUNTER counter) override;
    // Entries waiting in the buffer, 0 to GetBufferMaxElementCount().
    unsigned GetBufferFillLevel() override;
    unsigned GetBufferMaxElementCount() override;
    unsigned GetNumberOfOutputs() override;

private:
    struct Configuration {
        bool running = false;
        uint32_t compareSource = NUV::IOScheduler::IO_SCHEDULER_CMP_SRC_TRIGGER;
        uint8_t triggerSource = 0;
        bool triggerInverted = false;
        uint32_t encoderDirection = NUV::IOScheduler::IO_SCHEDULER_ENCODER_DIR_NORMAL;
        uint32_t outputDelayUs = 0;
        uint32_t outputOnTimeUs = 0;
        bool counterFreeze = false;
        bool automaticRequeue = false;
        uint32_t encoderSource = NUV::IOScheduler::IO_SCHEDULER_ENC_SRC_SYNC_0_0;
        uint32_t encoderEdgeMode = NUV::IOScheduler::IO_SCHEDULER_ENC_EDGE_MODE_AB_ENCODER;
        uint32_t counterResetSource = NUV::IOScheduler::IO_SCHEDULER_RST_SRC_OFF;
        bool resetInverted = false;
        bool resetEdgeSensitive = false;
    };

    void InitInstance();
    uint32_t Selector() const;
    uint32_t Register(uint32_t r) const;
    uint32_t ControlWord() const;
    void WriteConfiguration();
    uint32_t ReadStatus(uint32_t select);
    void RequireStopped(const char *text) const;
    void RequireRunning(const char *text) const;
    void RequireExtendedFeatures(const char *text) const;

    bool extendedFeatures_ = false;
    uint32_t multiplexerLines_ = 0;
    uint32_t encoderSourceLimit_ = 0;
    uint32_t resetSourceLimit_ = 0;
    uint32_t bufferCapacity_ = 0;
    uint32_t outputCount_ = 0;
    uint32_t registerBase_ = 0;
    uint32_t registerShift_ = 0;
    uint32_t selector_ = 0; // the unit index in bits 28-31
    Configuration config_;
};

} // namespace KELT_HAL
