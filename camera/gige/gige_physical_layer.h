// GigEPhysicalLayer: one GigE Vision camera: its GVCP control channel, heartbeat and stream
// receiver.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gige/gvcp_codec.h"
#include "iphysical_camera_layer.h"

namespace ZEM {

// The physical layer of a GigE Vision camera of the maker, addressed by its IPv4
// address. Construction opens the control channel with exclusive access (control
// channel privilege), starts the heartbeat thread and detects the camera type;
// destruction gives the privilege back and closes everything.
//
// Control channel: one GVCP transaction at a time under the transaction lock:
// send, wait up to 200 ms for the matching acknowledge, three attempts. The
// control socket is connected to the camera's port 3956, so only the camera's
// answers reach it.
//
// Register values are handed over in host order; the layer converts them to and
// from the wire's big-endian order.
//
// Thread-safety: thread-safe. Register access may come from any thread (the
// model under its camera locks, the heartbeat thread, the stream receiver).
// Threads: the heartbeat thread for the layer's life; the receive thread of the
// stream (GVSP) from PrepareGrabbing until StopGrabbing. Lock order:
// the stream's lock is never held across a transaction.
class GigEPhysicalLayer : public iPhysicalCameraLayer {
public:
    class GVSP;

    // Connects to the camera at `address` (network byte order) and detects its
    // type. `requestedType` is ZEM_CAMERA_TYPE_GIGE_AUTO or the type the camera
    // must have. Throws std::runtime_error: "GigEPhysicalLayer: Invalid IP
    // address" for 0, broadcast and multicast addresses, else "GigEPhysicalLayer:
    // Unable to connect to camera: " and the cause.
    GigEPhysicalLayer(UINT32 requestedType, UINT32 address);
    // Stops the stream, ends the heartbeat, gives the privilege back (failures
    // ignored) and closes the control socket.
    ~GigEPhysicalLayer() override;
    GigEPhysicalLayer(const GigEPhysicalLayer &) = delete;
    GigEPhysicalLayer &operator=(const GigEPhysicalLayer &) = delete;

    // The detected eZEM_CAMERA_TYPE.
    UINT32 CameraType() const { return cameraType_; }
    // The camera's address, network byte order.
    in_addr CameraAddress() const { return controlAddress_.sin_addr; }

    // One WRITEREG; failures: "Failed to write register at 0x%08x: %s".
    void WriteRegister(uint32_t address, uint32_t value);
    // One READREG; failures: "GigEPhysicalLayer::ReadRegister(): failed to read register at 0x%08x:
    // %s".
    uint32_t ReadRegister(uint32_t address);
    // READMEM in chunks of at most 496 bytes; nothing for a count of 0 or less.
    // Failures: "GigEPhysicalLayer::ReadMemory(): failed to read memory at 0x%08x: %s".
    void ReadMemory(uint32_t address, uint8_t *destination, int byteCount);
    using iPhysicalCameraLayer::ReadRegister;
    using iPhysicalCameraLayer::WriteRegister;

    // Sends a datagram that expects no acknowledge (PACKETRESEND) on the control
    // socket, without the transaction lock. Errors are ignored: a lost request
    // is a lost packet.
    void SendUnacknowledged(const std::vector<uint8_t> &datagram);

    // The size in bytes of a buffer AllocImage handed out and FreeImage has not
    // released; 0 for any other pointer.
    UINT32 ImageBufferSize(const UINT8 *pixels) override;

    void PrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32 scanCount,
                         eZEM_PIXEL_TYPE pixelType) override;
    void TryPrepareGrabbing(UINT32 x, UINT32 y, UINT32 width, UINT32 height, UINT32 scanCount,
                            eZEM_PIXEL_TYPE pixelType) override;
    void StopGrabbing() override;
    void AllocImage(ZEM_IMAGE &image) override;
    void FreeImage(const UINT8 *pixels) override;
    void QueueImage(const ZEM_IMAGE &image) override;
    UINT32 GrabWait(ZEM_IMAGE &image, UINT32 timeoutMs) override;
    // "SCPDx" (stream channel 0 packet delay) and "Register" (address in the low,
    // value in the high 32 bits).
    void SetSpecialOption(const char *name, INT64 value) override;
    void GetSpecialOption(const char *name, INT64 *value) override;
    void TriggerSensor() override;
    void OnCameraAttached() override;

private:
    // Size of the device information read at connection: manufacturer name,
    // model name and manufacturer-specific information.
    static constexpr std::size_t kManufacturerNameSize = 32;
    static constexpr std::size_t kModelNameSize = 32;
    static constexpr std::size_t kManufacturerInfoSize = 48;

    void Connect(UINT32 requestedType);
    void OpenControlChannel();
    void CloseControlChannel() noexcept;
    void CreateGVCPSocket();
    UINT32 DetectCameraType();
    void HeartbeatThread(std::chrono::milliseconds period);
    void StopHeartbeat() noexcept;
    // One GVCP transaction; returns the number of bytes of the acknowledge,
    // which is copied into ack (at most Gvcp::kMaxAckSize bytes).
    std::size_t SendCommand(Gvcp::Command command, const std::vector<uint8_t> &payload,
                            std::array<uint8_t, Gvcp::kMaxAckSize> &ack);

    UINT32 cameraType_ = 0;
    std::array<uint8_t, kManufacturerNameSize + kModelNameSize + kManufacturerInfoSize>
        deviceInformation_{};
    sockaddr_in controlAddress_{};

    std::mutex transactionMutex_; // held for a whole transaction; guards requestId_
    uint16_t requestId_ = 1;      // never 0
    // Written only while no transaction or heartbeat can run (opening, closing).
    std::atomic<int> controlSocket_{-1};

    std::mutex heartbeatMutex_; // guards stopHeartbeat_
    std::condition_variable heartbeatWake_;
    bool stopHeartbeat_ = false;
    std::thread heartbeatThread_;

    std::unique_ptr<GVSP> stream_;

    mutable std::mutex buffersMutex_; // guards bufferSizes_
    std::map<const UINT8 *, UINT32> bufferSizes_;
    UINT32 areaBytes_ = 0; // width x height x bytes per pixel at the last PrepareGrabbing
};

} // namespace ZEM
