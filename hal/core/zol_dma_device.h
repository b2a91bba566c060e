// ZolDMADevice: one DMA channel of a Camera Link frame grabber.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>

#include "NUV_Interface.h"
#include "auto_critical_section.h"
#include "iserialized_functor.h"
#include "zol_device.h"

namespace KELT_HAL {

class ThreadQueue;

// One image buffer of a DMA channel.
struct DMABufferEntry {
    uint32_t state;         // kUserOwned or kQueued
    void *userAddress;      // the address the caller sees
    uint32_t requestedSize; // bytes
    size_t allocatedSize;   // requested size rounded up to whole pages
    uint64_t driverHandle;  // the driver's mapping, 0 when the driver does not map buffers

    static constexpr uint32_t kUserOwned = 0;
    static constexpr uint32_t kQueued = 1;
};

// The host side of one DMA channel: allocates page-aligned image buffers, hands them to the
// driver for filling, waits for filled buffers (checking that no image was lost), and aborts or
// resets the channel. It has its own device file handle and driver device ID.
//
// A buffer is the caller's after AllocateBuffer and after a wait returned it, and the driver's
// from AddBufferForTransfer until a wait returns it; only the caller's buffers may be queued
// again or freed.
//
// Thread-safety: thread-safe. Waits run on the caller's thread, one at a time in arrival order
// (through the channel's ThreadQueue); buffer operations are serialised by a lock that is never
// held across a driver wait; AbortWaitingForDMA may be called from any thread while others wait.
// Destruction must not run concurrently with other calls.
class ZolDMADevice : public ZolDevice {
public:
    // Sets up the DMA channel `channel` of a Camera Link grabber. Throws
    // "ZolDMADevice:ZolDMADevice(): hardware type is not supported" for a model without a grabber
    // and the texts of ZolDevice and of the driver requests.
    ZolDMADevice(uint8_t channel, NUV::eHardwareType hwType, unsigned hwIndex);
    // Aborts transfers and waits, frees the buffers the driver gave back and those still queued;
    // buffers the caller holds stay allocated (the caller may still read them). Never throws.
    ~ZolDMADevice() override;

    void InitInstance(unsigned hwIndex, NUV::eHardwareType hwType);
    void UnInitInstance();

    // A zeroed, page-aligned buffer of size bytes (a multiple of 4), owned by the caller. With
    // pageReversal (and a driver that maps buffers) the buffer ends on a page boundary.
    void *AllocateBuffer(unsigned size, bool pageReversal);
    // Frees a buffer the caller owns.
    void FreeBuffer(void *address);
    // Hands a buffer the caller owns to the driver for filling.
    void AddBufferForTransfer(void *address);
    // Waits up to timeoutMs (0xFFFFFFFF: no limit) in the driver for a filled buffer. Returns it
    // (now the caller's), or null after a time-out or an abort. *valid is false for a broken
    // image; *timestamp (may be null) receives the driver's completion time. When images were
    // lost before a buffer, the wait throws "... Image sync lost ..." once and the next wait
    // returns that buffer.
    void *WaitForReadyBuffer(unsigned timeoutMs, bool *valid, uint64_t *timestamp);
    // Makes the thread waiting in the driver and every queued waiter return.
    void AbortWaitingForDMA();
    // Stops the channel's running transfers; the driver gives queued buffers back as broken
    // images.
    void AbortDMATransfers();
    // Resets the channel's DMA engine (drivers that support it).
    void ResetDMA();

    class UserThreadWait_Functor : public iSerializedFunctor {
    public:
        UserThreadWait_Functor(uint32_t timeoutMs, uint64_t *timestamp)
            : timeout_(timeoutMs), timestamp_(timestamp) {}
        // context: the device; a: address of the result pointer; b: address of the valid flag.
        void ProcessIt(void *context, uint64_t a, uint64_t b) override;

    private:
        uint32_t timeout_;
        uint64_t *timestamp_;
    };
    class AbortWaitingForDMA_Functor : public iSerializedFunctor {
    public:
        void ProcessIt(void *, uint64_t, uint64_t) override {}
    };

private:
    // One filled buffer as the driver reported it.
    struct Completion {
        void *address;
        bool valid;
        uint64_t timestamp;
    };
    // Runs inside the thread queue.
    void *WaitInQueue(uint32_t timeoutMs, bool *valid, uint64_t *timestamp);
    // The driver's wait request; false when the request failed (time-out, abort).
    bool DriverWait(uint32_t timeoutMs, uint8_t *flag, uint16_t *counter, uint64_t *address,
                    uint64_t *timestamp, uint32_t *resultCount);
    std::list<DMABufferEntry>::iterator FindEntry(void *userAddress);
    void ReleaseMemory(const DMABufferEntry &entry);
    void SendChannelRequest(uint32_t request);

    bool m_bMappedBuffers = false;
    bool m_bPageReversal = false;
    std::atomic<bool> m_bInitialised{false};
    std::atomic<bool> m_bWaitEnabled{false};
    uint16_t m_LastImageCounter = 0; // used inside the thread queue only
    uint8_t m_Channel;
    AutoCriticalSection m_BufferLock;
    std::list<DMABufferEntry> *m_Buffers = nullptr; // guarded by m_BufferLock
    ThreadQueue *m_pThreadQueue = nullptr;
    bool m_bLongWaitRecord = false;
    // A buffer that arrived after lost images: reported by one wait, handed out by the next.
    // Used inside the thread queue only.
    bool heldBack_ = false;
    Completion heldBackBuffer_{};
};

} // namespace KELT_HAL
