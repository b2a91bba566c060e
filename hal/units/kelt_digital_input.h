// KeltDigitalInput: a group of eight optically coupled inputs with debounce and edge events.
#pragma once

#include <cstdint>
#include <memory>

#include "NUV_Interface.h"
#include "iserialized_functor.h"
#include "kelt_event_channel.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_DIGITAL_INPUT: the inputs of the controller (HWT_KELT, HWT_DRN2
// unit 0) or of a digital I/O module (unit index = module slot; HWT_DRN2 unit 1). Reads the
// levels, sets debounce times and lets threads wait for input edges through a second device
// handle, the event device.
//
// Thread-safety: thread-safe. ConfigureInputEvent and WaitForInputEvent run on the calling
// thread inside the unit's thread queue, one at a time in arrival order, without a limit on the
// wait for the queue; AbortWaitingForInputEvent is meant for another thread and ends a wait in
// progress (the waiter fails and so does every thread queued behind it, the event being
// disarmed). ConfigureDebounceTime and Reset hold the unit's named device lock.
class KeltDigitalInput : public NUV::iDigitalInput, public ZolDevice {
public:
    // subType: the unit index; instanceFlag: the open key. Throws
    // "KeltDigitalInput::KeltDigitalInput> Invalid device SubType/Index!" for a hardware type or
    // unit index without inputs, and the texts of the device handles.
    KeltDigitalInput(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                     unsigned hwIndex);
    // Disables events, ends the waits and closes both handles. A configuration or wait in progress
    // on another thread fails with the invalid-configuration text and writes nothing more. Bounded:
    // where the driver does not let a waiting thread go within the abort's 100 attempts, that
    // thread keeps the event device and the queue (KeltEventChannel) until its read ends, and
    // then fails; the unit itself is gone.
    ~KeltDigitalInput() override;

    // Aborts waits, then debounce 200 ns for both edges on every input.
    void Reset() override;
    // The input register: bit k is the level of input k.
    unsigned Get() override;
    // Bit `bit` of Get(); "KeltDigitalInput::GetBit(): Index out of range!" from the input count.
    bool GetBit(unsigned bit) override;
    // Debounce times in ns (0 to 10000000) and the inputs they apply to (FPGAs after 1.0.0.20;
    // older ones debounce every input and refuse a partial mask).
    void ConfigureDebounceTime(unsigned nsLow, unsigned nsHigh, unsigned enableMask) override;
    unsigned GetNumberOfInputs() override;
    // Per input i, bits i and 16 + i: 1/0 both edges, 1/1 rising, 0/1 falling; 0 disables.
    void ConfigureInputEvent(unsigned mask) override;
    // Blocks up to timeoutMs (0xFFFFFFFF: no limit); the event word holds the levels in bits 0-7
    // and the inputs that caused the event from bit 8 up.
    unsigned WaitForInputEvent(unsigned timeoutMs) override;
    void AbortWaitingForInputEvent() override;

    // The unit's serialised operations, run by its thread queue with the event channel (not the
    // unit, which may be gone before a waiter's read ends) as context.
    class ConfigureInputEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *context, uint64_t mask, uint64_t) override;
    };
    class WaitForInputEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *context, uint64_t timeoutMs, uint64_t result) override;
    };
    class AbortWaitingForInputEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *, uint64_t, uint64_t) override {}
    };

private:
    void InitInstance(unsigned subType);
    void RearmWrites();
    uint32_t EventRegister(uint32_t r) const { return eventBase_ + (r << m_RegisterShift); }

    // Event device, flags and thread queue; shared with the threads in the queue.
    std::shared_ptr<KeltEventChannel> events_;
    uint32_t eventRoute_ = 0; // the event device's route word, for re-arming
    uint32_t m_InputRegister = 0;
    uint32_t eventBase_ = 0;
    uint32_t m_RegisterShift = 0;
    uint32_t numberOfInputs_ = 0;
    uint32_t fpgaVersion_ = 0;
    bool interruptClear_ = false; // the model clears the interrupt logic on a re-arm
};

} // namespace KELT_HAL
