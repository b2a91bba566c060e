// KeltEventChannel: the event device, arming state and thread queue of a unit with edge events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// and the unit's other event reads run inside the queue: the unit passes its serialised functors
// to Run, which hands them the channel (not the unit) as context. Abort runs outside the queue,
// from any thread.
//
// Ownership and closing: the unit holds the channel through a shared_ptr, every Run holds another
// for as long as its caller is in the queue, and every Abort one until it returns. When the unit
// goes, Close ends the waits as Abort does, but gives up after the same 100 attempts instead of
// waiting for ever: a driver that cannot cancel a blocked read (or a read that ignores the cancel)
// keeps its waiter in the queue until the read ends by itself, and the unit's destruction must not
// hang on it. What such a waiter still uses is left behind, alive, in the channel: the event device
// (its descriptor and its driver device ID), the queue and the flags. The unit's own handle is not
// among them: Close detaches the unit first (waiting for a re-arm in progress), and a re-arm after
// it writes nothing. Nor does the event device: once Close has taken the unit lock, no write of a
// configuration in progress reaches the FPGA and nothing is armed again. When the read ends (an
// event the FPGA latched, the board going away, a signal, its time-out), the waiter fails with the
// invalid-configuration text of the unit, as does a configuration that Close cut short. Threads
// queued behind it find the channel closed and fail at once. The last of them to leave frees the
// channel (closing the event device and giving its ID back); where the driver cancels, that is the
// unit's destructor or, a moment later, the cancelled waiter on its way out, so nothing stays. A
// waiter whose read never ends keeps these for the life of the process; nothing else of the unit
// does.
//
// Thread-safety: thread-safe as described; the flags are atomic, the event device is used only
// inside the queue, except for cancelling, which takes no lock; the re-arm's target, the event
// device's writes, arming and the abort's disarming are guarded by the unit lock, which Close
// takes to close the channel.
class KeltEventChannel : public std::enable_shared_from_this<KeltEventChannel> {
public:
    // Creates the queue, then the event device for (hwType, hwIndex). Throws the texts of
    // ZolDevice. unitHandle must stay open until Close or the channel's destruction, whichever
    // comes first.
    KeltEventChannel(ZolDevice &unitHandle, NUV::eHardwareType hwType, uint32_t hwIndex,
                     std::function<void()> rearmWrites);
    // Runs when the last owner lets go: no thread is in the queue any more. Closes the event
    // device and deletes the queue. Never throws.
    ~KeltEventChannel();

    KeltEventChannel(const KeltEventChannel &) = delete;
    KeltEventChannel &operator=(const KeltEventChannel &) = delete;

    // Sets the registers and texts; called once by the unit before the channel is used.
    void SetRegisters(const EventRegisters &registers, const EventTexts &texts);
    // Through the event device: clear = 0, route = (event device ID << 20) + 0x80000001.
    void Route();

    // Runs functor->ProcessIt(this channel, a, b) in the queue on the calling thread (see
    // ThreadQueue::QueueThread), keeping the channel alive until the caller has left the queue.
    // The channel must be owned by a shared_ptr.
    void Run(iSerializedFunctor *functor, uint64_t a, uint64_t b, uint32_t timeoutMs);

    // Inside the queue: continue a pending restart by re-arming; when not armed, disable events,
    // drain latched ones until the read times out, acknowledge and re-arm; then write mask and
    // arm. A failure other than the drain's time-out passes to the caller, unarmed. Once closed,
    // and when Close cuts it short at any step: texts.invalidConfiguration, nothing written.
    void Configure(uint32_t mask);
    // Inside the queue: one blocking event read with timeoutMs (0xFFFFFFFF: no limit). A time-out
    // keeps the driver request for the next wait where the driver can restart reads (else
    // re-arms) and throws texts.timeout; any other failure re-arms and passes on. A read that
    // Close cancelled or that ends after Close, however, throws texts.invalidConfiguration.
    uint32_t Wait(uint32_t timeoutMs);
    // Outside the queue: disarm and disable events through the unit handle (one step under the
    // unit lock), and cancel the event device's pending request until probe (queued with context
    // and a 10 ms limit) gets its turn, up to 100 times; in that turn, re-arm where a restart is
    // pending. A driver that cannot cancel is not asked to; waits then end only by their own
    // time-outs. Throws texts.unableToAbort after 100 failed attempts. Keeps the channel alive
    // until it returns, as Run does, so the unit may be deleted meanwhile.
    void Abort(iSerializedFunctor *probe, void *context);
    // For the unit's destructor, while its handle is still open: under the unit lock, close the
    // channel (no re-arm or event-device writes from now on), disarm and disable events through
    // the unit handle; then end the waits as Abort does, up to 100 attempts; whatever still waits
    // after them keeps the channel (see the class comment). Idempotent; never throws.
    void Close() noexcept;

    // The unit's re-arm: disarm, then the unit's own writes (none once closed).
    void Rearm();

    // (event device ID << 20) + 0x80000001: the select of a re-arm and the route register's value.
    uint32_t RouteWord() const;

    ZolDevice &EventDevice() { return *eventDevice_; }
    bool Armed() const { return armed_.load(); }

    static constexpr uint32_t kRouteBits = 0x80000001;
    static constexpr uint32_t kRouteIdShift = 20;
    static constexpr uint32_t kEventSelect = 1;
    static constexpr uint32_t kDrainTimeoutMs = 20;
    static constexpr uint32_t kAbortProbeMs = 10;
    static constexpr int kAbortAttempts = 100;

private:
    // Cancel and probe until the queue drains, up to 100 attempts; true when it drained.
    bool DrainQueue(iSerializedFunctor *probe, void *context);
    // One attempt: cancel (where the driver can), then probe the queue.
    bool TryToDrainQueue(iSerializedFunctor *probe, void *context);
    // Configure and Wait until a close: their failures, Close's included, pass on as they are.
    void ConfigureOpen(uint32_t mask);
    uint32_t WaitOpen(uint32_t timeoutMs);
    // Through the event device under the unit lock; texts.invalidConfiguration once closed.
    void WriteUnlessClosed(uint32_t address, uint32_t value);

    std::function<void()> rearmWrites_; // guarded by unitLock_; empty once closed
    ZolDevice *unit_;                   // guarded by unitLock_; null once closed
    // Also orders the event device's writes and arming with Close, which sets closed_ under it.
    AutoCriticalSection unitLock_; // set up anew in a forked child when held at the fork
    EventRegisters registers_{};
    EventTexts texts_{};
    bool configured_ = false; // SetRegisters ran
    std::unique_ptr<ThreadQueue> queue_;
    std::unique_ptr<ZolDevice> eventDevice_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> restartPending_{false};
    std::atomic<bool> closed_{false};
};

// Whether e is the driver's read time-out (error 62).
bool IsReadTimeout(const std::system_error &e);

} // namespace KELT_HAL
