// Configuring, waiting for and aborting FPGA events through a unit's event device.
#include "kelt_event_channel.h"

#include <cerrno>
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
    : unit_(unitHandle), rearmWrites_(std::move(rearmWrites)),
      queue_(std::make_unique<ThreadQueue>()),
      eventDevice_(std::make_unique<ZolDevice>(hwType, hwIndex)) {}

KeltEventChannel::~KeltEventChannel() {
    // A unit is deleted by its owner; a thread that still waits on it is the owner's mistake, but
    // it must leave the queue before the memory it runs in goes away.
    armed_ = false;
    if (configured_) {
        try {
            unit_.WriteRegister(registers_.mask, 0);
        } catch (...) {
            // The device may be gone; cancelling below still ends the waits.
        }
    }
    for (;;) {
        class Probe : public iSerializedFunctor {
        public:
            void ProcessIt(void *, uint64_t, uint64_t) override {}
        } probe;
        if (TryToDrainQueue(&probe, nullptr))
            break;
    }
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
    rearmWrites_();
}

void KeltEventChannel::Configure(uint32_t mask) {
    if (restartPending_.exchange(false))
        Rearm();
    if (!armed_) {
        eventDevice_->WriteRegister(registers_.mask, 0);
        // Events latched before the mask went to 0 are read away until the FPGA has none left;
        // only the read's time-out ends this, a driver failure or a cancel fails the call.
        for (;;) {
            try {
                eventDevice_->ReadRegister(registers_.event, kEventSelect, kDrainTimeoutMs, false);
            } catch (const std::system_error &e) {
                if (!IsReadTimeout(e))
                    throw;
                break;
            }
        }
        eventDevice_->WriteRegister(registers_.event, registers_.drainAck);
        Rearm();
    }
    eventDevice_->WriteRegister(registers_.mask, mask);
    armed_ = true;
}

uint32_t KeltEventChannel::Wait(uint32_t timeoutMs) {
    if (!armed_)
        throw std::runtime_error(texts_.invalidConfiguration);
    const bool restart = restartPending_.exchange(false);
    try {
        return eventDevice_->ReadRegister(registers_.event, kEventSelect, timeoutMs, restart);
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
    armed_ = false;
    unit_.WriteRegister(registers_.mask, 0);
    bool drained = false;
    for (int attempt = 0; attempt < kAbortAttempts && !drained; ++attempt)
        drained = TryToDrainQueue(probe, context);
    if (!drained)
        throw std::runtime_error(texts_.unableToAbort);
    if (restartPending_.exchange(false))
        Rearm();
}

} // namespace KELT_HAL
