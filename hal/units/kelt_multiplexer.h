// KeltMultiplexer: the FPGA's signal multiplexer with events on its first 16 lines.
#pragma once

#include <cstdint>
#include <memory>

#include "NUV_Interface.h"
#include "iserialized_functor.h"
#include "kelt_event_channel.h"
#include "multiplexer_lines.h"
#include "zol_device.h"

namespace KELT_HAL {

// The unit of device type DT_MULTIPLEXER: connects each of up to 127 output lines to one of 60
// sources, reads the line states and lets threads wait for edges on lines 0 to 15 with the time
// between events. Events need FPGA 1.0.0.37 or later (an event device and a thread queue exist
// only then); event times 1.0.0.52, line states 1.0.0.79. Connections stay in the FPGA after the
// unit is deleted.
//
// Thread-safety: thread-safe. ConfigureEvent, WaitForEvent and GetEventTime run on the calling
// thread inside the unit's thread queue in arrival order (GetEventTime fails at once instead of
// queueing); AbortWaitingForEvent is meant for another thread. ConnectOutput holds the
// controller's named "CtrlTarget" lock.
class KeltMultiplexer : public NUV::iMultiplexer, public ZolDevice {
public:
    // subType: the unit index; instanceFlag: the open key. Throws the texts of the device handles.
    KeltMultiplexer(unsigned subType, unsigned instanceFlag, NUV::eHardwareType hwType,
                    unsigned hwIndex);
    // Disables events, ends the waits and closes both handles. A configuration or wait in progress
    // on another thread fails with the invalid-configuration text and writes nothing more. Bounded:
    // where the driver does not let a waiting thread go within the abort's 100 attempts, that
    // thread keeps the event device and the queue (KeltEventChannel) until its read ends, and
    // then fails; the unit itself is gone.
    ~KeltMultiplexer() override;

    // Aborts waits (when events exist), then connects every line to MUX_SRC_OFF.
    void Reset() override;
    unsigned GetNumberOfOutputs() override;
    // "KeltMultiplexer::ConnectOutput(): Index out of range!" from the line count;
    // "KeltMultiplexer::ConnectOutput(): Source is out of range!" above MUX_SRC_IOSCHEDULER_7_OUT1.
    void ConnectOutput(unsigned output, NUV::Multiplexer::MUX_SOURCE source) override;
    // Bit per line.
    unsigned GetOutputState() override;
    // Edges of lines 0-15 that end a wait (0 and 0 disable events).
    void ConfigureEvent(unsigned risingMask, unsigned fallingMask) override;
    // Blocks up to timeoutMs (0xFFFFFFFF: no limit); outputState: levels of lines 0-15,
    // triggeringSignals: the lines that caused the event.
    void WaitForEvent(unsigned timeoutMs, unsigned &outputState,
                      unsigned &triggeringSignals) override;
    void AbortWaitingForEvent() override;
    // Microseconds between the previous event and the last one read, and whether events were
    // lost (the FPGA's event FIFO overflowed). Fails at once while another thread waits.
    void GetEventTime(unsigned &microseconds, bool &overflow) override;

    // The unit's serialised operations, run by its thread queue with the event channel (not the
    // unit, which may be gone before a waiter's read ends) as context.
    class ConfigureEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *context, uint64_t masks, uint64_t) override;
    };
    class WaitForEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *context, uint64_t timeoutMs, uint64_t result) override;
    };
    class GetEventTime_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *context, uint64_t result, uint64_t) override;
    };
    class AbortWaitingForEvent_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *, uint64_t, uint64_t) override {}
    };

private:
    void InitInstance();
    void RearmWrites();

    uint32_t numberOfLines_ = 0;
    // Shared with the threads in its queue; null when events are not supported.
    std::shared_ptr<KeltEventChannel> events_;
    uint32_t eventRoute_ = 0; // the event device's route word, for re-arming
    bool eventTimeSupported_ = false;
    bool outputStateSupported_ = false;
};

} // namespace KELT_HAL
