// ZolDMADevice: image buffers, queueing, waits, aborts and reset of one grabber DMA channel.
#include "zol_dma_device.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "driver_protocol.h"
#include "kelt_error.h"
#include "model_row.h"
#include "thread_queue.h"
#include "timing.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

// The grabber models and where each finds the scatter-gather count of its DMA set-up.
struct GrabberModel {
    NUV::eHardwareType type;
    bool scatterGatherFromFpga; // low 16 bits of kScatterGatherRegister, else kFixedScatterGather
};
// InitInstance rejects any hardware type for which the lookup finds no row here; only HWT_KELT2_CL
// takes the fixed scatter-gather count, the other two read it from the FPGA.
constexpr GrabberModel kGrabberModels[] = {
    {NUV::HWT_KELT2_CL, false},
    {NUV::HWT_PCIE_CL, true},
    {NUV::HWT_KELT5_CL, true},
};

// Used as is for models whose row has scatterGatherFromFpga false, and as the start value
// otherwise.
constexpr uint16_t kFixedScatterGather = 256;
// Read with select 16, a 100 ms time-out and no restart; only the low 16 bits of the answer go
// into the set-up record.
constexpr uint32_t kScatterGatherRegister = 0x12000000;
constexpr uint32_t kScatterGatherSelect = 16;
constexpr uint32_t kFpgaReadTimeoutMs = 100;
// The set-up record holds three 16-bit values at byte offsets 0, 2 and 4: this count,
// kDmaSetupSecond, then the scatter-gather count.
constexpr uint16_t kDmaChannelsOfGrabber = 2; // first value of the DMA set-up
constexpr uint16_t kDmaSetupSecond = 2;

// The DMA sequencer: (channel << 16) + 1 starts the channel's sequencer.
constexpr uint32_t kSequencerRegister = 0x20000000;
// Example: channel 1 writes (1 << 16) + 1 = 0x10001 to kSequencerRegister.
constexpr unsigned kSequencerChannelShift = 16;

// Buffers are aligned to, and rounded up to, this size, and PageStart masks addresses down to it.
constexpr size_t kPageSize = 4096;
// Limit passed to QueueThread for user waits; the abort probe passes kAbortProbeMs instead.
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
// The drain in UnInitInstance makes at most 100 driver waits of 10 ms, so about one second when
// the driver keeps timing out.
constexpr uint32_t kDrainTimeoutMs = 10;
constexpr int kDrainAttempts = 100;
// AbortWaitingForDMA sends the abort and a 10 ms probe up to 100 times before it gives up.
constexpr uint32_t kAbortProbeMs = 10;
constexpr int kAbortAttempts = 100;
constexpr uint32_t kAbortSettleMs = 10;

// Offsets of the DMA records (packed, host byte order).
constexpr size_t kRecChannel = 0;
// Map and queue record: channel byte at 0, 64-bit address or handle at 1 to 8, 64-bit size at 9 to
// 16, and a 64-bit page-reversal flag at 17 to 24.
constexpr size_t kRecAddress = 1; // 64-bit address or handle
constexpr size_t kRecSize = 9;    // 64-bit size
constexpr size_t kRecPageReversal = 17;
// Wait request: channel byte at 0, then the time-out at 1 to 4. The answer reuses the record: flag
// at 0, 16-bit counter at 1 to 2, buffer address at 3 to 10, timestamp at 11 to 18.
constexpr size_t kRecTimeout = 1; // wait: 32-bit time-out in ms
constexpr size_t kRecFlag = 0;    // wait answer
constexpr size_t kRecCounter = 1;
constexpr size_t kRecBuffer = 3;
constexpr size_t kRecTimestamp = 11;
// 11 bytes = flag (1) + counter (2) + address (8); a 19-byte answer adds the 8-byte timestamp.
constexpr uint32_t kMinWaitAnswer = 11;
constexpr uint32_t kTimestampAnswer = 19;
constexpr size_t kShortWaitRecord = 19;

// memcpy reads and writes at odd offsets such as 1 without unaligned access, in host byte order.
template <typename T> void Put(uint8_t *record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}
template <typename T> T Get(const uint8_t *record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

const GrabberModel *FindGrabberModel(NUV::eHardwareType type) {
    return FindModelRow(kGrabberModels, type);
}

// Masks off the low 12 bits, e.g. 0x7f0000001234 becomes 0x7f0000001000. This recovers the
// posix_memalign start of a page-reversal buffer whose user address was shifted inside its first
// page.
uintptr_t PageStart(const void *address) {
    return reinterpret_cast<uintptr_t>(address) & ~static_cast<uintptr_t>(kPageSize - 1);
}

} // namespace

// If InitInstance throws, UnInitInstance tears down what it built; the fully constructed ZolDevice
// base is then destroyed as the exception leaves, so the file and device ID are released too.
ZolDMADevice::ZolDMADevice(uint8_t channel, NUV::eHardwareType type, unsigned index)
    : ZolDevice(type, index), m_Channel(channel) {
    try {
        InitInstance(index, type);
    } catch (...) {
        UnInitInstance();
        throw;
    }
}

// Runs before ~ZolDevice, so the DMA teardown still has an open device file for its ioctls.
ZolDMADevice::~ZolDMADevice() { UnInitInstance(); }

// Order matters: the DMA set-up ioctl and the sequencer start come before the buffer list and
// thread queue exist, and the driver version gates are read last.
void ZolDMADevice::InitInstance(unsigned, NUV::eHardwareType type) {
    const GrabberModel *model = FindGrabberModel(type);
    if (model == nullptr)
        throw std::runtime_error("ZolDMADevice:ZolDMADevice(): hardware type is not supported");

    // Zeroed so bytes past the three set-up values reach the driver as 0.
    uint8_t setup[driver::kIoctlRecordSize] = {};
    uint16_t scatterGather = kFixedScatterGather;
    if (model->scatterGatherFromFpga)
        scatterGather = static_cast<uint16_t>(
            ReadRegister(kScatterGatherRegister, kScatterGatherSelect, kFpgaReadTimeoutMs, false));
    Put<uint16_t>(setup, 0, kDmaChannelsOfGrabber);
    Put<uint16_t>(setup, 2, kDmaSetupSecond);
    Put<uint16_t>(setup, 4, scatterGather);
    uint32_t count = 0;
    // The byte count the driver returns is not used.
    SyncDeviceIoControl(setup, &count, driver::kIoctlDmaSetup);

    WriteRegister(kSequencerRegister,
                  (static_cast<uint32_t>(m_Channel) << kSequencerChannelShift) + 1);

    m_LastImageCounter = 0;
    m_Buffers = new std::list<DMABufferEntry>();
    m_pThreadQueue = new ThreadQueue();
    m_bWaitEnabled = true;

    // A gate is set only when the driver version is strictly greater than it.
    VersionInformation version;
    GetDriverVersionInformation(&version);
    m_bInitialised = true;
    m_bMappedBuffers = version.versionnumber > driver::kDriverDmaMapGate;
    m_bLongWaitRecord = version.versionnumber > driver::kDriverWaitRecord19Gate;
    m_bPageReversal = version.versionnumber > driver::kDriverPageReversalGate;
}

// Teardown order: stop transfers so the driver no longer writes, end the waits, take back the
// buffers the driver returns, free the queued ones, then delete the queue and list. Each step
// swallows its errors so that the later steps still run.
void ZolDMADevice::UnInitInstance() {
    // Cleared first so AddBufferForTransfer and WaitForReadyBuffer refuse from here on.
    m_bInitialised = false;
    // Stays false when the abort failed; queued buffers are then kept, because the driver may
    // still write into them.
    bool transfersStopped = false;
    try {
        AbortDMATransfers();
        transfersStopped = true;
    } catch (...) {
        // The device may be gone; the waits are ended below all the same.
    }
    try {
        if (m_pThreadQueue != nullptr)
            AbortWaitingForDMA();
    } catch (...) {
    }

    if (m_Buffers != nullptr) {
        // The buffers the driver gives back (after the abort above: every queued one) are freed.
        for (int attempt = 0; attempt < kDrainAttempts; ++attempt) {
            bool valid = false;
            void *buffer = nullptr;
            try {
                // Calls WaitInQueue directly rather than through the thread queue. Each returned
                // buffer is user-owned, which FreeBuffer requires.
                buffer = WaitInQueue(kDrainTimeoutMs, &valid, nullptr);
            } catch (...) {
                // A sync-loss throw has set heldBack_; the next pass returns that buffer without a
                // driver wait.
                if (heldBack_)
                    continue; // the buffer behind a lost image comes with the next call
                break;
            }
            // Null means a time-out or an abort: the driver has no more buffers to return.
            if (buffer == nullptr)
                break;
            try {
                FreeBuffer(buffer);
            } catch (...) {
            }
        }
        // Buffers still queued are no longer filled once the transfers stopped (and a mapped
        // one not once its unmap succeeded); nobody else can free them, so they are freed here.
        // Buffers the caller holds stay: the caller may still read them.
        AutoCriticalSectionLock lock(m_BufferLock);
        for (auto it = m_Buffers->begin(); it != m_Buffers->end();) {
            // Only queued buffers are candidates; user-owned ones stay listed until the list is
            // deleted below.
            bool release = it->state == DMABufferEntry::kQueued && transfersStopped;
            if (release && m_bMappedBuffers) {
                try {
                    uint8_t record[driver::kIoctlRecordSize] = {};
                    Put<uint8_t>(record, kRecChannel, m_Channel);
                    Put<uint64_t>(record, kRecAddress, it->driverHandle);
                    uint32_t count = 0;
                    SyncDeviceIoControl(record, &count, driver::kIoctlDmaUnmapBuffer);
                } catch (...) {
                    release = false; // the driver may still write into it
                }
            }
            if (release) {
                ReleaseMemory(*it);
                it = m_Buffers->erase(it);
            } else {
                ++it;
            }
        }
    }
    // After this, m_pThreadQueue and m_Buffers are null, so the buffer calls throw "invalid
    // context".
    m_bWaitEnabled = false;
    delete m_pThreadQueue;
    m_pThreadQueue = nullptr;
    delete m_Buffers;
    m_Buffers = nullptr;
}

// --- Buffers --------------------------------------------------------------------------------

void *ZolDMADevice::AllocateBuffer(unsigned size, bool pageReversal) {
    // The size must be at least 4 and a multiple of 4; the user sees only the requested size,
    // while the block is rounded up to whole pages.
    if (size < 4)
        throw std::runtime_error("ZolDMADevice:AllocateBuffer() buffer size is too small");
    if (size % 4 != 0)
        throw std::runtime_error("ZolDMADevice:AllocateBuffer() buffer size must be multiple of x");

    // Rounded in the width of size_t: 32 bits would wrap sizes close to 4 GiB to 0.
    const size_t allocated = (static_cast<size_t>(size) + kPageSize - 1) & ~(kPageSize - 1);
    void *start = nullptr;
    // posix_memalign returns its error number rather than setting errno, so that number is passed
    // on explicitly.
    const int error = posix_memalign(&start, kPageSize, allocated);
    if (error != 0) {
        const uint32_t number = static_cast<uint32_t>(error);
        ThrowSTDExceptionWithLastError(
            "ZolDMADevice::AllocateBuffer() posix_memalign() failed with", &number);
    }
    std::memset(start, 0, allocated);

    DMABufferEntry entry{DMABufferEntry::kUserOwned, start, size, allocated, 0};
    try {
        // Without mapped buffers the page-reversal request is ignored and no driver handle is
        // obtained; driverHandle stays 0.
        if (m_bMappedBuffers) {
            if (pageReversal && !m_bPageReversal)
                throw std::runtime_error(
                    "ZolDMADevice:AllocateBuffer(): Page reversal is not supported by the driver");
            uint8_t record[driver::kIoctlRecordSize] = {};
            Put<uint8_t>(record, kRecChannel, m_Channel);
            Put<uint64_t>(record, kRecAddress, reinterpret_cast<uintptr_t>(start));
            Put<uint64_t>(record, kRecSize, size);
            Put<uint64_t>(record, kRecPageReversal, pageReversal ? 1 : 0);
            uint32_t count = 0;
            SyncDeviceIoControl(record, &count, driver::kIoctlDmaMapBuffer);
            // The driver writes its handle for the mapping back over the start of the record.
            entry.driverHandle = Get<uint64_t>(record, 0);
            // The user address is shifted so that the buffer ends exactly at the page boundary.
            // Example: size 6000 gives 8192 allocated; 6000 % 4096 = 1904, so it starts 4096 -
            // 1904 = 2192 bytes in and ends at start + 8192.
            if (pageReversal && size % kPageSize != 0)
                entry.userAddress = static_cast<uint8_t *>(start) + (kPageSize - size % kPageSize);
        }
        AutoCriticalSectionLock lock(m_BufferLock);
        if (m_Buffers == nullptr)
            throw std::runtime_error("ZolDMADevice:AllocateBuffer() invalid context!");
        m_Buffers->push_back(entry);
    } catch (...) {
        free(start);
        throw;
    }
    // Possibly the shifted address; FreeBuffer and AddBufferForTransfer must be given exactly this
    // pointer.
    return entry.userAddress;
}

// Linear search on the exact user address; the caller must hold m_BufferLock and have checked that
// m_Buffers is not null.
std::list<DMABufferEntry>::iterator ZolDMADevice::FindEntry(void *userAddress) {
    for (auto it = m_Buffers->begin(); it != m_Buffers->end(); ++it)
        if (it->userAddress == userAddress)
            return it;
    return m_Buffers->end();
}

// PageStart turns a shifted page-reversal address back into the pointer posix_memalign returned.
void ZolDMADevice::ReleaseMemory(const DMABufferEntry &entry) {
    free(reinterpret_cast<void *>(PageStart(entry.userAddress)));
}

// Only user-owned buffers may be freed; a queued buffer must first come back through a wait. If
// the unmap throws, the entry and its memory stay.
void ZolDMADevice::FreeBuffer(void *address) {
    if (address == nullptr)
        throw std::runtime_error("ZolDMADevice:FreeBuffer() invalid pointer!");
    AutoCriticalSectionLock lock(m_BufferLock);
    if (m_Buffers == nullptr)
        throw std::runtime_error("ZolDMADevice:FreeBuffer() invalid context!");
    const auto entry = FindEntry(address);
    if (entry == m_Buffers->end())
        throw std::runtime_error("ZolDMADevice:FreeBuffer(): Buffer not found (invalid pointer?)!");
    if (entry->state != DMABufferEntry::kUserOwned)
        throw std::runtime_error("ZolDMADevice:FreeBuffer(): Buffer is not owned by the user");
    if (m_bMappedBuffers) {
        uint8_t record[driver::kIoctlRecordSize] = {};
        Put<uint8_t>(record, kRecChannel, m_Channel);
        Put<uint64_t>(record, kRecAddress, entry->driverHandle);
        uint32_t count = 0;
        SyncDeviceIoControl(record, &count, driver::kIoctlDmaUnmapBuffer);
    }
    ReleaseMemory(*entry);
    m_Buffers->erase(entry);
}

void ZolDMADevice::AddBufferForTransfer(void *address) {
    if (address == nullptr)
        throw std::runtime_error("ZolDMADevice:AddBufferForTransfer() invalid pointer");
    if (!m_bInitialised)
        throw std::runtime_error("ZolDMADevice:AddBufferForTransfer() invalid context");
    AutoCriticalSectionLock lock(m_BufferLock);
    if (m_Buffers == nullptr)
        throw std::runtime_error("ZolDMADevice:AddBufferForTransfer() invalid context");
    const auto entry = FindEntry(address);
    if (entry == m_Buffers->end())
        throw std::runtime_error(
            "ZolDMADevice:AddBufferForTransfer(): Buffer not found (invalid pointer)");
    if (entry->state != DMABufferEntry::kUserOwned)
        throw std::runtime_error(
            "ZolDMADevice:AddBufferForTransfer(): Buffer is not owned by the user, state is " +
            std::to_string(entry->state));

    uint8_t record[driver::kIoctlRecordSize] = {};
    Put<uint8_t>(record, kRecChannel, m_Channel);
    // Mapped drivers queue by the handle from the map; older drivers take the address and
    // requested size directly.
    uint32_t request = driver::kIoctlDmaQueueMapped;
    if (m_bMappedBuffers) {
        Put<uint64_t>(record, kRecAddress, entry->driverHandle);
    } else {
        request = driver::kIoctlDmaQueueBuffer;
        Put<uint64_t>(record, kRecAddress, reinterpret_cast<uintptr_t>(entry->userAddress));
        Put<uint64_t>(record, kRecSize, entry->requestedSize);
    }
    try {
        uint32_t count = 0;
        SyncDeviceIoControl(record, &count, request);
    } catch (const std::exception &) {
        throw std::runtime_error("ZolDMADevice:AddBufferForTransfer() failed");
    }
    // Marked queued only after the driver accepted it, so a failed queue leaves it with the user.
    entry->state = DMABufferEntry::kQueued;
}

// --- Waits ----------------------------------------------------------------------------------

void *ZolDMADevice::WaitForReadyBuffer(unsigned timeoutMs, bool *valid, uint64_t *timestamp) {
    if (!m_bInitialised || !m_bWaitEnabled || valid == nullptr)
        throw std::runtime_error("ZolDMADevice:WaitForReadyBuffer() invalid context!");
    void *buffer = nullptr;
    // The functor runs WaitInQueue and writes into buffer and *valid; buffer is read after
    // QueueThread returns.
    UserThreadWait_Functor functor(timeoutMs, timestamp);
    m_pThreadQueue->QueueThread(&functor, this, reinterpret_cast<uintptr_t>(&buffer),
                                reinterpret_cast<uintptr_t>(valid), kNoLimit);
    return buffer;
}

void ZolDMADevice::UserThreadWait_Functor::ProcessIt(void *context, uint64_t a, uint64_t b) {
    auto *device = static_cast<ZolDMADevice *>(context);
    // a and b carry the caller's result and valid pointers as integers through QueueThread.
    auto *result = reinterpret_cast<void **>(static_cast<uintptr_t>(a));
    auto *valid = reinterpret_cast<bool *>(static_cast<uintptr_t>(b));
    *result = device->WaitInQueue(timeout_, valid, timestamp_);
}

bool ZolDMADevice::DriverWait(uint32_t timeoutMs, uint8_t *flag, uint16_t *counter,
                              uint64_t *address, uint64_t *timestamp, uint32_t *resultCount) {
    uint8_t record[driver::kIoctlRecordSize] = {};
    Put<uint8_t>(record, kRecChannel, m_Channel);
    Put<uint32_t>(record, kRecTimeout, timeoutMs);
    const uint32_t request =
        m_bLongWaitRecord ? driver::kIoctlDmaWaitBuffer19 : driver::kIoctlDmaWaitBuffer128;
    static_assert(kShortWaitRecord <= sizeof record, "wait record");
    try {
        // Any exception counts as no buffer, and the answer fields are then left unread. On
        // success they are read whatever the byte count, which WaitInQueue checks.
        SyncDeviceIoControl(record, resultCount, request);
    } catch (const std::exception &) {
        return false; // a time-out or an abort: no buffer
    }
    *flag = Get<uint8_t>(record, kRecFlag);
    *counter = Get<uint16_t>(record, kRecCounter);
    *address = Get<uint64_t>(record, kRecBuffer);
    *timestamp = Get<uint64_t>(record, kRecTimestamp);
    return true;
}

void *ZolDMADevice::WaitInQueue(uint32_t timeoutMs, bool *valid, uint64_t *timestamp) {
    // A held-back buffer is handed out before any new driver wait. If its entry is no longer
    // listed, the call falls through to a normal wait.
    if (heldBack_) {
        // The buffer that arrived after lost images: its loss was reported by the last wait.
        heldBack_ = false;
        AutoCriticalSectionLock lock(m_BufferLock);
        const auto entry = FindEntry(heldBackBuffer_.address);
        if (entry != m_Buffers->end()) {
            entry->state = DMABufferEntry::kUserOwned;
            *valid = heldBackBuffer_.valid;
            if (timestamp != nullptr)
                *timestamp = heldBackBuffer_.timestamp;
            return heldBackBuffer_.address;
        }
    }

    uint8_t flag = 0;
    uint16_t counter = 0;
    uint64_t address = 0;
    uint64_t stamp = 0;
    uint32_t count = 0;
    if (!DriverWait(timeoutMs, &flag, &counter, &address, &stamp, &count)) {
        *valid = false;
        if (timestamp != nullptr)
            *timestamp = 0;
        return nullptr;
    }
    // Fewer than 11 bytes means the answer does not reach the buffer address.
    if (count < kMinWaitAnswer)
        throw std::runtime_error("ZolDMADevice:WaitForReadyBuffer() invalid result byte count!");
    *valid = flag != 0;
    if (timestamp != nullptr)
        *timestamp = count >= kTimestampAnswer ? stamp : 0;
    // An answer whose address is 0 is reported as an aborted wait.
    if (address == 0)
        throw std::runtime_error("ZolDMADevice:WaitForReadyBuffer() Thread aborted!");

    void *buffer = nullptr;
    {
        AutoCriticalSectionLock lock(m_BufferLock);
        auto entry = m_Buffers->end();
        for (auto it = m_Buffers->begin(); it != m_Buffers->end(); ++it)
            if (PageStart(it->userAddress) == address) {
                entry = it;
                break;
            }
        if (entry == m_Buffers->end())
            throw std::runtime_error("ZolDMADevice:WaitForReadyBuffer(): No buffer found!");
        if (entry->state != DMABufferEntry::kQueued) {
            char text[128];
            std::snprintf(text, sizeof text,
                          "ZolDMADevice:WaitForReadyBuffer(): Buffer %p is owned by the user",
                          entry->userAddress);
            throw std::runtime_error(text);
        }
        buffer = entry->userAddress;
        // Counters are checked only on valid images, and the expected value wraps in 16 bits:
        // after 65535 it expects 0.
        if (*valid) {
            const uint16_t expected = static_cast<uint16_t>(m_LastImageCounter + 1);
            // Follow the camera's counter, so that one loss is reported once.
            m_LastImageCounter = counter;
            // Example: last 41, so 42 expected; counter 45 arrives. The last counter becomes 45,
            // the buffer is held back and this call throws; the next wait returns the buffer, and
            // the image after it must carry 46.
            if (counter != expected) {
                // The buffer stays the driver's until the next wait hands it out.
                heldBack_ = true;
                heldBackBuffer_ = {buffer, *valid, count >= kTimestampAnswer ? stamp : 0};
                char text[128];
                std::snprintf(text, sizeof text,
                              "ZolDMADevice:WaitForReadyBuffer(), Image sync lost, Counter is: %d "
                              "should: %d!",
                              counter, expected);
                throw std::runtime_error(text);
            }
        }
        entry->state = DMABufferEntry::kUserOwned;
    }
    return buffer;
}

// --- Aborts and reset -----------------------------------------------------------------------

void ZolDMADevice::SendChannelRequest(uint32_t request) {
    // These requests carry only the channel byte.
    uint8_t record[1] = {m_Channel};
    uint32_t count = 0;
    SyncDeviceIoControl(record, &count, request);
}

void ZolDMADevice::AbortWaitingForDMA() {
    if (m_pThreadQueue == nullptr)
        throw std::runtime_error("ZolDMADevice:AbortWaitingForDMA() invalid context!");
    // Cleared so that new WaitForReadyBuffer calls throw while the abort is in progress; it is set
    // again on both exits.
    m_bWaitEnabled = false;
    for (int attempt = 0; attempt < kAbortAttempts; ++attempt) {
        try {
            SendChannelRequest(driver::kIoctlDmaAbortWaits);
            AbortWaitingForDMA_Functor probe;
            // The probe gets through only when no waiter still occupies the queue within 10 ms;
            // otherwise the loop sends the abort again.
            m_pThreadQueue->QueueThread(&probe, this, 0, 0, kAbortProbeMs);
            m_bWaitEnabled = true;
            return;
        } catch (...) {
            // Somebody is still in the queue: end the wait that started meanwhile.
        }
    }
    m_bWaitEnabled = true;
    throw std::runtime_error("ZolDMADevice:AbortWaitingForDMA() can't abort thread(s)!");
}

void ZolDMADevice::AbortDMATransfers() {
    SendChannelRequest(driver::kIoctlDmaAbortTransfers);
    // Gives the channel 10 ms to stop before anything else is done with its buffers.
    Wait_ms(kAbortSettleMs);
}

// Reads the driver version on each call instead of using the stored gates; drivers at or below the
// map gate get no reset request.
void ZolDMADevice::ResetDMA() {
    VersionInformation version;
    GetDriverVersionInformation(&version);
    if (version.versionnumber > driver::kDriverDmaMapGate)
        SendChannelRequest(driver::kIoctlDmaReset);
}

} // namespace KELT_HAL
