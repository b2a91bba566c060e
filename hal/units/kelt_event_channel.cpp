// Configuring, waiting for and aborting FPGA events through a unit's event device.
#include "kelt_event_channel.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "iserialized_functor.h"

namespace KELT_HAL {

namespace {

constexpr int kReadTimeoutError = 62; // ETIME, as the driver reports a read time-out

} // namespace

bool IsReadTimeout(const std::system_error &e) { return e.code().value() == kReadTimeoutError; }

KeltEventChannel::KeltEventChannel(ZolDevice &unitHandle, NUV::eHardwareType hwType,
                                   uint32_t hwIndex, std::function<void()> rearmWrites)
    : rearmWrites_(std::move(rearmWrites)), unit_(&unitHandle),
      queue_(std::make_unique<ThreadQueue>()),
      eventDevice_(std::make_unique<ZolDevice>(hwType, hwIndex)) {}

// Only the last owner gets here, so nobody is in the queue: the members can simply go.
KeltEventChannel::~KeltEventChannel() = default;

void KeltEventChannel::Close() noexcept {
    {
        // Waits for a re-arm or an event-device write in progress; later ones find the channel
        // closed and write nothing, so the mask written here is the FPGA's last.
        std::lock_guard<AutoCriticalSection> lock(unitLock_);
        if (closed_.exchange(true))
            return;
        armed_ = false;
        if (configured_) {
            try {
                unit_->WriteRegister(registers_.mask, 0);
            } catch (...) {
                // The device may be gone; cancelling below still ends the waits.
            }
        }
        unit_ = nullptr;
        rearmWrites_ = nullptr;
    }
    class Probe : public iSerializedFunctor {
    public:
        void ProcessIt(void *, uint64_t, uint64_t) override {}
    } probe;
    // Not drained: a waiter the driver did not let go still owns the channel (see the header).
    DrainQueue(&probe, nullptr);
}

void KeltEventChannel::Run(iSerializedFunctor *functor, uint64_t a, uint64_t b,
                           uint32_t timeoutMs) {
    const std::shared_ptr<KeltEventChannel> keep = shared_from_this();
    queue_->QueueThread(functor, this, a, b, timeoutMs);
}

void KeltEventChannel::SetRegisters(const EventRegisters &registers, const EventTexts &texts) {
    registers_ = registers;
    texts_ = texts;
    configured_ = true;
}

uint32_t KeltEventChannel::RouteWord() const {
    return (static_cast<uint32_t>(eventDevice_->GetDeviceID()) << kRouteIdShift) + kRouteBits;
}

void KeltEventChannel::Route() {
    eventDevice_->WriteRegister(registers_.clear, 0);
    eventDevice_->WriteRegister(registers_.route, RouteWord());
}

void KeltEventChannel::Rearm() {
    armed_ = false;
    std::lock_guard<AutoCriticalSection> lock(unitLock_);
    if (rearmWrites_)
        rearmWrites_();
}

void KeltEventChannel::WriteUnlessClosed(uint32_t address, uint32_t value) {
    std::lock_guard<AutoCriticalSection> lock(unitLock_);
    if (closed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    eventDevice_->WriteRegister(address, value);
}

void KeltEventChannel::Configure(uint32_t mask) {
    try {
        ConfigureOpen(mask);
    } catch (...) {
        // A close cut the configuration short (a cancelled drain read, a refused write): the
        // unit is gone, whatever the step that noticed it.
        if (closed_)
            throw std::runtime_error(texts_.invalidConfiguration);
        throw;
    }
}

void KeltEventChannel::ConfigureOpen(uint32_t mask) {
    if (closed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    if (restartPending_.exchange(false))
        Rearm();
    if (!armed_) {
        WriteUnlessClosed(registers_.mask, 0);
        // Events latched before the mask went to 0 are read away until the FPGA has none left;
        // only the read's time-out ends this, a driver failure or a cancel fails the call.
        for (;;) {
            if (closed_)
                throw std::runtime_error(texts_.invalidConfiguration);
            try {
                eventDevice_->ReadRegister(registers_.event, kEventSelect, kDrainTimeoutMs, false);
            } catch (const std::system_error &e) {
                if (!IsReadTimeout(e))
                    throw;
                break;
            }
        }
        WriteUnlessClosed(registers_.event, registers_.drainAck);
        Rearm();
    }
    // The mask and the armed state under the unit lock: either before Close disables events, or
    // not at all.
    std::lock_guard<AutoCriticalSection> lock(unitLock_);
    if (closed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    eventDevice_->WriteRegister(registers_.mask, mask);
    armed_ = true;
}

uint32_t KeltEventChannel::Wait(uint32_t timeoutMs) {
    try {
        return WaitOpen(timeoutMs);
    } catch (...) {
        // A read that Close cancelled or that ended after it (an event, a time-out, a failure):
        // the unit is gone, and its event goes to nobody.
        if (closed_)
            throw std::runtime_error(texts_.invalidConfiguration);
        throw;
    }
}

uint32_t KeltEventChannel::WaitOpen(uint32_t timeoutMs) {
    if (!armed_ || closed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    const bool restart = restartPending_.exchange(false);
    uint32_t word = 0;
    try {
        word = eventDevice_->ReadRegister(registers_.event, kEventSelect, timeoutMs, restart);
    } catch (const std::system_error &e) {
        if (!IsReadTimeout(e)) {
            Rearm();
            throw;
        }
        if (eventDevice_->IsRestartSupported())
            restartPending_ = true;
        else
            Rearm();
        throw std::runtime_error(texts_.timeout);
    } catch (...) {
        Rearm();
        throw;
    }
    if (closed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    return word;
}

bool KeltEventChannel::DrainQueue(iSerializedFunctor *probe, void *context) {
    for (int attempt = 0; attempt < kAbortAttempts; ++attempt) {
        if (TryToDrainQueue(probe, context))
            return true;
    }
    return false;
}

bool KeltEventChannel::TryToDrainQueue(iSerializedFunctor *probe, void *context) {
    if (eventDevice_->IsCancelSupported()) {
        try {
            eventDevice_->CancelPendingIOOperation();
        } catch (...) {
            // The probe below tells whether the queue drained all the same.
        }
    }
    try {
        queue_->QueueThread(probe, context, 0, 0, kAbortProbeMs);
        return true;
    } catch (...) {
        return false; // still busy after the probe's limit
    }
}

void KeltEventChannel::Abort(iSerializedFunctor *probe, void *context) {
    // The unit may be deleted on another thread while this runs: the channel stays until it ends.
    const std::shared_ptr<KeltEventChannel> keep = shared_from_this();
    {
        // Disarmed and disabled in one step under the unit lock, so that a configuration's own
        // locked step (mask written, armed) comes wholly before it or wholly after it: the unit
        // never reads armed while the FPGA's mask is 0. Waiters blocked in the driver hold no
        // lock; the cancel below reaches them, and those queued behind find the event disarmed.
        std::lock_guard<AutoCriticalSection> lock(unitLock_);
        armed_ = false;
        if (unit_ != nullptr)
            unit_->WriteRegister(registers_.mask, 0);
    }
    // The re-arm of a pending restart runs in the probe's turn, inside the queue: a configuration
    // queued after the probe takes it over, one before it has already used it, and neither is
    // disarmed by it after arming.
    class RestartingProbe : public iSerializedFunctor {
    public:
        RestartingProbe(KeltEventChannel &channel, iSerializedFunctor *probe)
            : channel_(channel), probe_(probe) {}
        void ProcessIt(void *context, uint64_t a, uint64_t b) override {
            probe_->ProcessIt(context, a, b);
            try {
                if (channel_.restartPending_.exchange(false))
                    channel_.Rearm();
            } catch (...) {
                failure = std::current_exception(); // the queue drained all the same
            }
        }
        std::exception_ptr failure;

    private:
        KeltEventChannel &channel_;
        iSerializedFunctor *probe_;
    } restartingProbe(*this, probe);
    if (!DrainQueue(&restartingProbe, context))
        throw std::runtime_error(texts_.unableToAbort);
    if (restartingProbe.failure)
        std::rethrow_exception(restartingProbe.failure);
}

} // namespace KELT_HAL
