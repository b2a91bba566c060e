// GigEPhysicalLayer::GVSP: the stream receiver: stream channel set-up, receive thread, image
// queues.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "gige/gige_physical_layer.h"
#include "gige/gvsp_block_assembler.h"
#include "unique_fd.h"

namespace ZEM {

// Configures stream channel 0 of the camera to send to a local UDP port on the
// first non-loopback interface in the camera's subnet, and runs the receive
// thread, which takes GVSP packets in batches of up to 100 (from the camera's
// address only), assembles them into the buffers queued with Queue, and hands
// complete images to GrabWait. Payloads that come as expected are received
// straight into their place in the buffer being filled (see AimSlots).
//
// Buffers go in through Queue (free queue) and come out through GrabWait
// (filled queue); Stop lets go of both queues, so the caller owns every buffer
// again.
//
// Thread-safety: thread-safe. mutex_ guards the two queues, the running flag's
// changes and the stored failure. The receive thread alone touches the socket,
// the packet buffers and the assembly; it takes mutex_ only to take a free
// buffer and to deliver a filled one, and calls the owner's register access
// only while starting and ending.
class GigEPhysicalLayer::GVSP : private GvspBlockAssembler::Sink {
public:
    static constexpr uint32_t kChannelIndex = 0;
    static constexpr uint32_t kRequestedPacketSize = 1500;
    static constexpr std::size_t kBatchSize = 100;

    explicit GVSP(GigEPhysicalLayer &owner) : owner_(owner) {}
    // Stops the receive thread if it still runs.
    ~GVSP();
    GVSP(const GVSP &) = delete;
    GVSP &operator=(const GVSP &) = delete;

    // Opens the stream channel, reads the payload size and starts the receive
    // thread. A stream still running is stopped first (its queues are empty then:
    // the caller has freed every buffer).
    void Start();
    // Ends the receive thread and empties both queues.
    void Stop();
    // Bytes per image, as the camera reported when the stream started.
    uint32_t PayloadSize() const { return payloadSize_; }
    void Queue(UINT8 *pixels);
    // 0 with the record filled, 5 on time-out; throws the receive thread's failure
    // or "GigEPhysicalLayer::GrabWait(): acquisition is not running".
    UINT32 GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs);

private:
    struct Record {
        UINT8 *pixels = nullptr;
        UINT32 imageNumber = 0;
        UINT32 status = 1;
    };

    void OpenStreamChannel();
    void ReceiveThread() noexcept;
    void Receive();
    void CloseStreamChannel() noexcept;
    uint32_t ChannelRegister(uint32_t channel0Address) const {
        return channel0Address + Gvcp::Bootstrap::kStreamChannelStride * kChannelIndex;
    }

    bool TakeFreeImage(GvspBlockAssembler::Image &image) override;
    void Deliver(const GvspBlockAssembler::Image &image) override;
    void RequestResend(uint16_t blockId, uint32_t firstPacket, uint32_t lastPacket) override;

    GigEPhysicalLayer &owner_;
    std::thread receiveThread_;
    UniqueFd streamSocket_; // the receive thread's while it runs
    uint32_t packetSize_ = 0;
    uint32_t payloadSize_ = 0;
    bool resendAllowed_ = false;

    std::mutex mutex_;
    std::deque<Record> freeQueue_;   // guarded by mutex_
    std::deque<Record> filledQueue_; // guarded by mutex_
    std::atomic<bool> running_{false};
    std::condition_variable imageSignal_;
    std::exception_ptr storedFailure_; // guarded by mutex_
};

} // namespace ZEM
