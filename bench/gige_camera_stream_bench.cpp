// gige_camera_stream_bench: how fast the virtual GigE camera streams free-run images to a
// raw receiver on loopback, and how many arrive whole (the ceiling for host benchmarks).
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gige/virtual_gige_camera.h"

using namespace keltsim::gige;
using Clock = std::chrono::steady_clock;

namespace {

// A minimal GVCP host on its own socket: one WRITEREG, wait for the acknowledge.
bool write_register(int fd, const sockaddr_in &camera, uint16_t id, uint32_t address,
                    uint32_t value) {
    // The payload is the register address followed by its value, both 32-bit big-endian: 8 bytes.
    std::vector<uint8_t> payload;
    append_be32(payload, address);
    append_be32(payload, value);
    const auto command = encode_gvcp_command(kCmdWriteReg, id, payload);
    ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<const sockaddr *>(&camera),
             sizeof camera);
    // Waits at most 1000 ms for one reply; success needs at least 8 bytes whose first big-endian
    // 16-bit field is zero.
    pollfd p{fd, POLLIN, 0};
    uint8_t ack[64];
    return ::poll(&p, 1, 1000) == 1 && ::recv(fd, ack, sizeof ack, 0) >= 8 && get_be16(ack) == 0;
}

} // namespace

int main(int argc, char **argv) {
    uint32_t width = 1920, height = 1080, rate = 100, packet_size = 1500;
    double seconds = 3;
    // Options come in pairs of name and value; a last option without a value is ignored. strtoul
    // with base 0 also takes hex such as 0x400, and --seconds takes fractions.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const unsigned long v = std::strtoul(argv[i + 1], nullptr, 0);
        if (a == "--width")
            width = uint32_t(v);
        else if (a == "--height")
            height = uint32_t(v);
        else if (a == "--rate")
            rate = uint32_t(v);
        else if (a == "--packet-size")
            packet_size = uint32_t(v);
        else if (a == "--seconds")
            seconds = std::strtod(argv[i + 1], nullptr);
        else {
            std::fprintf(stderr,
                         "usage: %s [--width W] [--height H] [--rate FPS] "
                         "[--packet-size N] [--seconds S]\n",
                         argv[0]);
            return 2;
        }
    }

    VirtualGigeCameraConfig config;
    config.sensor_width = width;
    config.sensor_height = height;
    config.frame_rate = rate;
    config.max_packet_size = packet_size;
    VirtualGigeCamera camera(config);
    camera.start();

    ScopedFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ScopedFd stream(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Asks for a 64 MiB receive buffer; the result is not checked, so where the forced size is not
    // allowed the default buffer stays.
    int buffer = 64 << 20;
    ::setsockopt(stream.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    // Binding to loopback with port 0 lets the kernel choose the port; getsockname reads it back
    // so it can be written into the camera's stream port register.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(stream.get(), reinterpret_cast<sockaddr *>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(stream.get(), reinterpret_cast<sockaddr *>(&local), &len);

    const sockaddr_in cam = camera.control_endpoint();
    uint16_t id = 1;
    // Written in this order: control privilege first, then heartbeat, stream destination, packet
    // size and port, and acquisition start last, so streaming begins only once the destination is
    // set.
    const std::pair<uint32_t, uint32_t> setup[] = {
        {kRegControlChannelPrivilege, 1},
        {kRegHeartbeatTimeout, 60000},
        {kRegStreamChannelDestination, INADDR_LOOPBACK},
        {kRegStreamChannelPacketSize, packet_size},
        {kRegStreamChannelPort, ntohs(local.sin_port)},
        {kRegTriggerMode, kTriggerModeFreeRun},
        {kRegAcquisitionStart, 1},
    };
    // Ids start at 1 and rise with every command; the first refused register ends the program with
    // status 1.
    for (const auto &[address, value] : setup)
        if (!write_register(control.get(), cam, id++, address, value)) {
            std::fprintf(stderr, "camera refused register 0x%04x\n", address);
            return 1;
        }

    // Count payload bytes per block; a block is whole when its bytes reach the image size.
    const size_t image_bytes = size_t(width) * height;
    // Payload bytes per block id (bytes 2 and 3 of the header); a block counts as whole when its
    // total reaches the image size exactly.
    std::map<uint16_t, size_t> bytes;
    size_t whole = 0, packets = 0;
    std::vector<uint8_t> datagram(65536);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        pollfd p{stream.get(), POLLIN, 0};
        // A 50 ms poll lets the loop check the deadline even when no datagram arrives.
        if (::poll(&p, 1, 50) != 1)
            continue;
        const ssize_t n = ::recv(stream.get(), datagram.data(), datagram.size(), 0);
        if (n < 8)
            continue;
        ++packets;
        // The low four bits of byte 4 select the format; only payload packets add bytes, less the
        // 8-byte header. At 1920x1080 a block is whole at 2073600 bytes.
        if ((datagram[4] & 0x0F) == kGvspFormatPayload) {
            size_t &b = bytes[get_be16(datagram.data() + 2)];
            b += size_t(n) - 8;
            if (b == image_bytes)
                ++whole;
        }
    }
    // Stops acquisition; the result is ignored, since the measurement is already over.
    write_register(control.get(), cam, id++, kRegAcquisitionStart, 0);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const auto stats = camera.stream_stats();
    camera.stop();
    std::printf("image %ux%u Mono8, packet size %u, requested %u fps, %.1f s\n", width, height,
                packet_size, rate, elapsed);
    std::printf("camera: %llu images, %llu packets (%.1f images/s, %.1f MB/s)\n",
                (unsigned long long)stats.frames_sent, (unsigned long long)stats.packets_sent,
                stats.frames_sent / elapsed, stats.frames_sent * image_bytes / elapsed / 1e6);
    std::printf("receiver: %zu packets, %zu whole images (%.1f%% of those sent)\n", packets, whole,
                stats.frames_sent ? 100.0 * whole / stats.frames_sent : 0.0);
    return 0;
}
