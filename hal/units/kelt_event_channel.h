// KeltEventChannel: the event device, arming state and thread queue of a unit with edge events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "NUV_Interface.h"
#include "thread_queue.h"
#include "zol_device.h"

namespace KELT_HAL {

class iSerializedFunctor;

// An event block of the FPGA as a unit addresses it.
struct EventRegisters {
    uint32_t clear;    // written 0 when the channel is routed
    uint32_t route;    // (event device ID << 20) + 0x80000001: events go to the event device
    uint32_t mask;     // edge sensitivity; 0 disables events
    uint32_t event;    // blocking event read (select 1)
    uint32_t drainAck; // written to `event` after latched events were drained
};

// The unit's own texts for the failures of its event operations.
struct EventTexts {
    const char *invalidConfiguration; // a wait while the event is not armed
    const char *timeout;              // a wait that timed out
    const char *unableToAbort;        // the queue did not drain within 100 attempts
};

// The machinery behind a unit's event waits (digital inputs, multiplexer): a second device
// handle on the same hardware, the event device, whose blocking driver reads wait for the FPGA's
// event; a ThreadQueue that serialises configuring and waiting threads first come, first
// served; and the armed / restart-pending state.
//
// The unit supplies the writes of its re-arm sequence (through its own handle). Configure, Wait
// and the unit's other event reads must run inside the queue (from the unit's serialised
// functors); Abort runs outside it, from any thread.
//
// Thread-safety: thread-safe as described; the flags are atomic, the event device is used only
// inside the queue, except for cancelling, which takes no lock.
class KeltEventChannel {
public:
    // Creates the queue, then the event device for (hwType, hwIndex). Throws the texts of
    // ZolDevice. unitHandle must outlive the channel.
    KeltEventChannel(ZolDevice &unitHandle, NUV::eHardwareType hwType, uint32_t hwIndex,
                     std::function<void()> rearmWrites);
    // Ends every wait first (retrying for as long as a thread still occupies the queue: freeing
    // the channel under a waiting thread would corrupt memory), then deletes the event device and
    // the queue. Never throws.
    ~KeltEventChannel();

    KeltEventChannel(const KeltEventChannel &) = delete;
    KeltEventChannel &operator=(const KeltEventChannel &) = delete;

    // Sets the registers and texts; called once by the unit before the channel is used.
    void SetRegisters(const EventRegisters &registers, const EventTexts &texts);
    // Through the event device: clear = 0, route = (event device ID << 20) + 0x80000001.
    void Route();

    // Inside the queue: continue a pending restart by re-arming; when not armed, disable events,
    // drain latched ones until the read times out, acknowledge and re-arm; then write mask and
    // arm. A failure other than the drain's time-out passes to the caller, unarmed.
    void Configure(uint32_t mask);
    // Inside the queue: one blocking event read with timeoutMs (0xFFFFFFFF: no limit). A time-out
    // keeps the driver request for the next wait where the driver can restart reads (else
    // re-arms) and throws texts.timeout; any other failure re-arms and passes on.
    uint32_t Wait(uint32_t timeoutMs);
    // Outside the queue: disarm, disable events through the unit handle, and cancel the event
    // device's pending request until probe (queued with context and a 10 ms limit) gets its turn,
    // up to 100 times. A driver that cannot cancel is not asked to; waits then end only by their
    // own time-outs. Throws texts.unableToAbort after 100 failed attempts.
    void Abort(iSerializedFunctor *probe, void *context);

    // The unit's re-arm: disarm, then the unit's own writes.
    void Rearm();

    // (event device ID << 20) + 0x80000001: the select of a re-arm and the route register's value.
    uint32_t RouteWord() const;

    ThreadQueue &Queue() { return *queue_; }
    ZolDevice &EventDevice() { return *eventDevice_; }
    bool Armed() const { return armed_.load(); }

    static constexpr uint32_t kRouteBits = 0x80000001;
    static constexpr uint32_t kRouteIdShift = 20;
    static constexpr uint32_t kEventSelect = 1;
    static constexpr uint32_t kDrainTimeoutMs = 20;
    static constexpr uint32_t kAbortProbeMs = 10;
    static constexpr int kAbortAttempts = 100;

private:
    // One attempt of the abort loop: cancel (where the driver can), then probe the queue.
    bool TryToDrainQueue(iSerializedFunctor *probe, void *context);

    ZolDevice &unit_;
    std::function<void()> rearmWrites_;
    EventRegisters registers_{};
    EventTexts texts_{};
    bool configured_ = false; // SetRegisters ran
    std::unique_ptr<ThreadQueue> queue_;
    std::unique_ptr<ZolDevice> eventDevice_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> restartPending_{false};
};

// Whether e is the driver's read time-out (error 62).
bool IsReadTimeout(const std::system_error &e);

} // namespace KELT_HAL
