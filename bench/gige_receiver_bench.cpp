// gige_receiver_bench: images per second and packets lost by the library's GVSP receiver at rising
// frame rates, beside a raw recvmmsg sink on the same private network, as a ratio.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZEM_CameraInterface.h"
#include "bench_table.h"
#include "gige/gige_codec.h"
#include "gige/private_network.h"
#include "gige/virtual_gige_camera.h"

using namespace keltsim::gige;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double seconds = 0;
    uint64_t framesSent = 0;     // by the camera during the window
    uint64_t imagesWhole = 0;    // complete images the receiver got
    uint64_t socketDrops = 0;    // datagrams the kernel dropped at the receiving socket
    uint64_t resendRequests = 0; // PACKETRESEND the camera received
};

// Datagrams dropped so far by UDP sockets bound to `address` (network order), from
// the calling thread's network namespace.
uint64_t SocketDrops(in_addr address) {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line); // heading
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:", address.s_addr);
    uint64_t drops = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        if (local.compare(0, 9, wanted) != 0)
            continue;
        for (int i = 0; i < 10; ++i)
            fields >> field; // remote .. pointer
        uint64_t d = 0;
        fields >> d;
        drops += d;
    }
    return drops;
}

// Counts the images of the blocks the camera sent within the window; `poll` hands
// back the block ids of the images completed since its last call.
Run Measure(const VirtualGigeCamera &camera, double seconds, in_addr host,
            const std::function<void(std::vector<uint16_t> &)> &poll) {
    std::vector<uint16_t> blocks;
    // The window starts with the first image, so that set-up does not count.
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (blocks.empty() && Clock::now() < giveUp)
        poll(blocks);
    const auto before = camera.stream_stats();
    const uint64_t dropsBefore = SocketDrops(host);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    blocks.clear();
    while (Clock::now() < end)
        poll(blocks);
    const auto after = camera.stream_stats();
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Images of the window's last blocks may still be on their way.
    const auto grace = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < grace)
        poll(blocks);
    for (uint16_t block : blocks)
        run.imagesWhole += block > before.last_block_id && block <= after.last_block_id;
    run.framesSent = after.frames_sent - before.frames_sent;
    run.resendRequests = after.resend_requests - before.resend_requests;
    run.socketDrops = SocketDrops(host) - dropsBefore;
    return run;
}

Run RunLibrary(VirtualGigeCamera &camera, uint32_t rate, double seconds, in_addr host) {
    Run run;
    if (ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, UINT32(camera.address().s_addr)) != 0) {
        char text[512];
        ZEM_get_last_error(text, sizeof text);
        std::fprintf(stderr, "install failed: %s\n", text);
        return run;
    }
    ZEM_set_special_option("FrameRate", rate);
    ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_FREERUN);
    std::vector<ZEM_IMAGE> buffers(16);
    for (ZEM_IMAGE &image : buffers) {
        ZEM_alloc_image(&image);
        ZEM_append_image(&image);
    }
    run = Measure(camera, seconds, host, [](std::vector<uint16_t> &blocks) {
        ZEM_IMAGE image;
        if (ZEM_get_image(&image, 100) != 0)
            return;
        blocks.push_back(uint16_t(image.image_number));
        ZEM_append_image(&image);
    });
    ZEM_stop_image();
    for (ZEM_IMAGE &image : buffers)
        ZEM_free_image(&image);
    ZEM_uninstall_camera();
    return run;
}

// A GVCP write from a plain socket; true when acknowledged with success.
bool WriteRegister(int fd, const sockaddr_in &camera, uint16_t id, uint32_t address,
                   uint32_t value) {
    std::vector<uint8_t> payload;
    append_be32(payload, address);
    append_be32(payload, value);
    const auto command = encode_gvcp_command(kCmdWriteReg, id, payload);
    ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<const sockaddr *>(&camera),
             sizeof camera);
    pollfd p{fd, POLLIN, 0};
    uint8_t ack[64];
    return ::poll(&p, 1, 1000) == 1 && ::recv(fd, ack, sizeof ack, 0) >= 8 && get_be16(ack) == 0;
}

// The least a receiver can do: recvmmsg batches of 100 into fixed buffers,
// counting payload bytes per block; a block is whole when its trailer comes
// after all its bytes.
Run RunRawSink(VirtualGigeCamera &camera, uint32_t rate, double seconds, in_addr host,
               size_t imageBytes) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int stream = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int bufferBytes = 16 * 1024 * 1024; // as the library asks
    if (::setsockopt(stream, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
        ::setsockopt(stream, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    timeval timeout{0, 10000};
    ::setsockopt(stream, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = host;
    ::bind(stream, reinterpret_cast<sockaddr *>(&local), sizeof local);
    socklen_t length = sizeof local;
    ::getsockname(stream, reinterpret_cast<sockaddr *>(&local), &length);

    const sockaddr_in cam = camera.control_endpoint();
    uint16_t id = 1;
    const std::pair<uint32_t, uint32_t> setup[] = {
        {kRegControlChannelPrivilege, 1},
        {kRegHeartbeatTimeout, 60000},
        {kRegStreamChannelDestination, ntohl(host.s_addr)},
        {kRegStreamChannelPacketSize, 1500},
        {kRegStreamChannelPort, ntohs(local.sin_port)},
        {kRegFrameRate, rate},
        {kRegTriggerMode, kTriggerModeFreeRun},
        {kRegAcquisitionStart, 1},
    };
    for (const auto &[address, value] : setup)
        if (!WriteRegister(control, cam, id++, address, value))
            std::fprintf(stderr, "camera refused register 0x%04x\n", address);

    constexpr size_t kBatch = 100, kSize = 1500;
    std::vector<uint8_t> storage(kBatch * kSize);
    std::vector<mmsghdr> messages(kBatch);
    std::vector<iovec> slots(kBatch);
    std::map<uint16_t, size_t> bytes;
    auto receive = [&](std::vector<uint16_t> &blocks) {
        for (size_t i = 0; i < kBatch; ++i) {
            slots[i] = {storage.data() + i * kSize, kSize};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &slots[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(stream, messages.data(), kBatch, MSG_WAITFORONE, nullptr);
        for (int i = 0; i < count; ++i) {
            const uint8_t *p = storage.data() + i * kSize;
            if (messages[i].msg_len < 8)
                continue;
            const uint16_t block = get_be16(p + 2);
            if (p[4] == kGvspFormatPayload) {
                bytes[block] += messages[i].msg_len - 8;
            } else if (p[4] == 2 /* trailer */) {
                if (bytes[block] == imageBytes)
                    blocks.push_back(block);
                bytes.erase(block);
            }
        }
    };
    Run run = Measure(camera, seconds, host, receive);
    WriteRegister(control, cam, id++, kRegAcquisitionStart, 0);
    WriteRegister(control, cam, id++, kRegStreamChannelPort, 0);
    WriteRegister(control, cam, id++, kRegControlChannelPrivilege, 0);
    ::close(stream);
    ::close(control);
    return run;
}

void Print(const char *who, uint32_t rate, const Run &run, double megabytesPerImage) {
    std::printf("  %-8s %4u fps asked: %7.1f images/s (%6.1f MB/s), camera sent %5llu, whole %5llu "
                "(%5.1f%%), "
                "socket drops %llu, resend requests %llu\n",
                who, rate, run.imagesWhole / run.seconds,
                run.imagesWhole * megabytesPerImage / run.seconds,
                (unsigned long long)run.framesSent, (unsigned long long)run.imagesWhole,
                run.framesSent ? 100.0 * run.imagesWhole / run.framesSent : 0.0,
                (unsigned long long)run.socketDrops, (unsigned long long)run.resendRequests);
}

} // namespace

int main(int argc, char **argv) {
    uint32_t width = 1280, height = 1024;
    double seconds = 2;
    std::vector<uint32_t> rates = {25, 50, 95, 150, 250, 400};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--width")
            width = uint32_t(std::strtoul(argv[i + 1], nullptr, 0));
        else if (option == "--height")
            height = uint32_t(std::strtoul(argv[i + 1], nullptr, 0));
        else if (option == "--seconds")
            seconds = std::strtod(argv[i + 1], nullptr);
        else if (option == "--rates") {
            rates.clear();
            std::istringstream list(argv[i + 1]);
            for (std::string item; std::getline(list, item, ',');)
                rates.push_back(uint32_t(std::strtoul(item.c_str(), nullptr, 0)));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--width W] [--height H] [--seconds S] [--rates R1,R2,...]\n",
                         argv[0]);
            return 2;
        }
    }

    std::string whyNot;
    auto network = PrivateNetwork::create(whyNot);
    if (!network) {
        std::printf("skipped: no private network namespace (%s)\n", whyNot.c_str());
        return 77;
    }
    VirtualGigeCameraConfig config;
    config.address = PrivateNetwork::kCameraAddress;
    config.sensor_width = width;
    config.sensor_height = height;
    config.max_heartbeat_timeout_ms = 60000;
    VirtualGigeCamera camera(config);
    camera.start();
    in_addr host{};
    inet_pton(AF_INET, PrivateNetwork::kHostAddress, &host);

    const size_t imageBytes = size_t(width) * height;
    const double megabytes = imageBytes / 1e6;
    std::printf(
        "%ux%u Mono8 (%.2f MB per image, 1 Gbit/s is about %.0f images/s), %.1f s per run\n", width,
        height, megabytes, 125.0 / megabytes, seconds);
    for (uint32_t rate : rates) {
        const Run library = RunLibrary(camera, rate, seconds, host);
        const Run raw = RunRawSink(camera, rate, seconds, host, imageBytes);
        Print("library", rate, library, megabytes);
        Print("raw sink", rate, raw, megabytes);
        const double ratio = raw.imagesWhole > 0 ? (library.imagesWhole / library.seconds) /
                                                       (raw.imagesWhole / raw.seconds)
                                                 : 0;
        // Above the virtual camera's own limit the camera, not the receiver,
        // sets the rate: compare the share of sent images that arrived too.
        std::printf("  ratio library/raw: %.1f%% of the images per second\n", 100.0 * ratio);
        const std::string what = "GVSP receiver images/s at " + std::to_string(rate) + " fps asked";
        kelt_bench::Row(what.c_str(), library.imagesWhole / library.seconds, "images/s",
                        "raw recvmmsg sink", raw.imagesWhole / raw.seconds, ">= 1x (0 loss)");
    }
    camera.stop();
    return 0;
}
