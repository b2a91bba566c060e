// gige_receiver_bench: CPU time per packet and per image of the library's GVSP receive path,
// beside raw recvmmsg sinks taking the same datagrams with the same socket options, at GigE
// line rate and at twice it; the loss of each; and the highest packet rate each holds without
// loss. The baseline is the sink that has the kernel write each payload into a ring of images,
// as any receiver must fill its images; the sink that writes no image (each datagram into a
// packet buffer) is reported beside it.
//
//   gige_receiver_bench [--quick] [--sink-into-images] [--no-pin] ...
//
// --sink-into-images measures only the sink into images beside the library (a shorter run).
//
// Everything runs in a private network namespace: the virtual camera answers the library's
// GVCP at 192.168.77.1 (in software trigger mode, so it streams nothing itself), and a batched
// sender bound to the camera's address sends pre-built blocks with sendmmsg, paced per batch,
// to the port the library opened, or to a sink's. CPU time is each receiving thread's own (the
// kernel's per-thread CPU clock): for the library the threads it started (its receive thread
// and its heartbeat thread), for a sink its one thread. The receiving threads share one CPU,
// the sender has another (--no-pin leaves the placement to the scheduler). Each rate runs in
// alternating rounds; the table takes the median of the rounds.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZEM_CameraInterface.h"
#include "bench_table.h"
#include "gige/gige_codec.h"
#include "gige/gige_protocol.h"
#include "gige/gvsp_batch_sender.h"
#include "gige/private_network.h"
#include "gige/virtual_gige_camera.h"

using namespace keltsim::gige;
using Clock = std::chrono::steady_clock;

namespace {

// The library's receiver asks the camera for 1500-byte packets (IP and UDP headers included).
constexpr uint32_t kPacketSize = 1500;
// 1 Gbit/s in such packets: each takes 38 more bytes on the wire (Ethernet header, frame
// check, preamble, gap between frames).
constexpr double kLineRate = 1e9 / ((kPacketSize + 38) * 8.0);
// The library's receive options, which the raw sink copies.
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr std::size_t kReceiveBatch = 100;
constexpr long kReceiveTimeoutUs = 10000;
constexpr unsigned kLibraryBuffers = 32;

pid_t ThreadId() { return pid_t(::syscall(SYS_gettid)); }

// CPU seconds used by thread `tid` of this process, from the kernel's CPU clock of that thread
// (the clock pthread_getcpuclockid names); -1 when the thread is gone.
double ThreadCpuSeconds(pid_t tid) {
    const clockid_t clock = clockid_t(~uint32_t(tid) << 3 | 6u); // per thread, scheduler time
    timespec t{};
    if (clock_gettime(clock, &t) != 0)
        return -1;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// User and system CPU seconds of thread `tid` (clock ticks of /proc: coarse, but enough to
// split a run's time between user space and the kernel).
std::pair<double, double> UserSystemSeconds(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end = line.rfind(')'); // the name may hold spaces
    if (end == std::string::npos)
        return {0, 0};
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    for (int i = 3; i < 14; ++i)
        fields >> field; // state .. cmajflt
    double user = 0, system = 0;
    fields >> user >> system;
    const double tick = double(sysconf(_SC_CLK_TCK));
    return {user / tick, system / tick};
}

double CpuSeconds(const std::vector<pid_t> &threads) {
    double sum = 0;
    for (pid_t tid : threads)
        sum += std::max(ThreadCpuSeconds(tid), 0.0);
    return sum;
}

// Binds thread `tid` (0: the calling thread) to CPU `cpu`; false when not allowed.
bool Pin(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

std::set<pid_t> Threads() {
    std::set<pid_t> out;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                out.insert(pid_t(std::atoi(entry->d_name)));
        closedir(dir);
    }
    return out;
}

// Datagrams the kernel dropped at the UDP socket bound to `local`, from the calling thread's
// network namespace.
uint64_t SocketDrops(const sockaddr_in &local) {
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line); // heading
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", local.sin_addr.s_addr,
                  unsigned(ntohs(local.sin_port)));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, field;
        fields >> slot >> address;
        if (address != wanted)
            continue;
        for (int i = 0; i < 10; ++i)
            fields >> field; // remote .. pointer
        uint64_t drops = 0;
        fields >> drops;
        return drops;
    }
    return 0;
}

// Packets dropped by the kernel's per-CPU input queues of the whole machine (veth delivers
// through them): other traffic on the machine counts too.
uint64_t BacklogDrops() {
    std::ifstream table("/proc/net/softnet_stat");
    uint64_t sum = 0;
    std::string processed, dropped;
    while (table >> processed >> dropped) {
        sum += std::strtoull(dropped.c_str(), nullptr, 16);
        table.ignore(1 << 12, '\n');
    }
    return sum;
}

// A receiver under test: where its datagrams go, the threads whose CPU counts, and its
// counters (written by its own threads).
struct Receiver {
    const char *name = "";
    sockaddr_in destination{};
    std::vector<pid_t> threads;
    std::atomic<uint64_t> images{0};  // whole images taken
    std::atomic<uint64_t> packets{0}; // datagrams taken, where the receiver counts them
    bool countsPackets = false;
};

// The least a receiver can do, with the library's socket options and batch: recvmmsg into
// fixed buffers (with the senders' addresses), and per block a check that leader, payload
// packets and trailer came in order and the payload filled the image. With `intoImages` each
// datagram's payload goes straight into the next place of a ring of image buffers as large as
// the library's (the header into the fixed buffer), as a receiver that lets the kernel write
// the image would do: the cost of writing images, without any assembly.
class RawSink {
public:
    RawSink(in_addr host, size_t imageBytes, bool intoImages, Receiver &out)
        : imageBytes_(imageBytes), out_(out) {
        if (intoImages)
            images_.assign(kLibraryBuffers * imageBytes, 0);
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = host;
        if (!socket_.valid() ||
            ::bind(socket_.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            throw std::runtime_error("raw sink: no socket");
        socklen_t length = sizeof local;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&local), &length);
        const int bytes = kReceiveBuffer;
        if (::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        timeval timeout{0, kReceiveTimeoutUs};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        out_.destination = local;
        out_.countsPackets = true;
        std::promise<pid_t> started;
        auto tid = started.get_future();
        thread_ = std::thread([this, started = std::move(started)]() mutable {
            started.set_value(ThreadId());
            Run();
        });
        out_.threads = {tid.get()};
    }
    ~RawSink() {
        stop_ = true;
        thread_.join();
    }

private:
    void Run() {
        std::vector<uint8_t> storage(kReceiveBatch * kPacketSize);
        std::vector<mmsghdr> messages(kReceiveBatch);
        std::vector<iovec> slots(kReceiveBatch);
        std::vector<sockaddr_in> senders(kReceiveBatch);
        for (size_t i = 0; i < kReceiveBatch; ++i)
            slots[i] = {storage.data() + i * kPacketSize, kPacketSize};
        // Header and payload parts of each slot, when the payload goes into an image.
        constexpr size_t kPayloadBytes = kPacketSize - 28 - kGvspHeaderSize;
        std::vector<iovec> parts(2 * kReceiveBatch);
        size_t imagePosition = 0;
        uint64_t packets = 0, images = 0;
        uint16_t block = 0;
        uint32_t nextPacket = 0;
        size_t bytes = 0;
        bool open = false;
        while (!stop_) {
            for (size_t i = 0; i < kReceiveBatch; ++i) {
                messages[i].msg_hdr = msghdr{};
                messages[i].msg_hdr.msg_iov = &slots[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                if (!images_.empty()) {
                    if (imagePosition + kPayloadBytes > images_.size())
                        imagePosition = 0;
                    parts[2 * i] = {slots[i].iov_base, kGvspHeaderSize};
                    parts[2 * i + 1] = {images_.data() + imagePosition, kPayloadBytes};
                    imagePosition += kPayloadBytes;
                    messages[i].msg_hdr.msg_iov = &parts[2 * i];
                    messages[i].msg_hdr.msg_iovlen = 2;
                }
                messages[i].msg_hdr.msg_name = &senders[i];
                messages[i].msg_hdr.msg_namelen = sizeof senders[i];
            }
            const int count = ::recvmmsg(socket_.get(), messages.data(), unsigned(kReceiveBatch),
                                         MSG_WAITFORONE, nullptr);
            for (int i = 0; i < count; ++i) {
                const uint8_t *p = static_cast<const uint8_t *>(slots[i].iov_base);
                const size_t length = messages[i].msg_len;
                if (length < kGvspHeaderSize)
                    continue;
                const uint16_t id = get_be16(p + 2);
                const uint32_t packet = get_be32(p + 4) & kGvspPacketIdMask;
                switch (p[4]) {
                case kGvspFormatLeader:
                    open = packet == 0;
                    block = id;
                    bytes = 0;
                    nextPacket = 1;
                    break;
                case kGvspFormatPayload:
                    open = open && id == block && packet == nextPacket++;
                    bytes += length - kGvspHeaderSize;
                    break;
                case kGvspFormatTrailer:
                    images += open && id == block && packet == nextPacket && bytes == imageBytes_;
                    open = false;
                    break;
                }
            }
            if (count > 0) {
                packets += unsigned(count);
                out_.packets.store(packets, std::memory_order_relaxed);
                out_.images.store(images, std::memory_order_relaxed);
            }
        }
    }

    const size_t imageBytes_;
    Receiver &out_;
    std::vector<uint8_t> images_; // with intoImages
    ScopedFd socket_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The library's receive path on the virtual camera, with an application thread that takes
// every image and appends its buffer again at once. All ZEM calls are made on that thread.
class Library {
public:
    Library(VirtualGigeCamera &camera, in_addr host, Receiver &out) : out_(out) {
        std::promise<std::string> ready;
        auto result = ready.get_future();
        thread_ = std::thread(
            [this, &camera, ready = std::move(ready)]() mutable { Run(camera, ready); });
        const std::string failure = result.get();
        if (!failure.empty()) {
            thread_.join();
            throw std::runtime_error(failure);
        }
        out_.destination.sin_family = AF_INET;
        out_.destination.sin_addr = host;
        out_.destination.sin_port = htons(uint16_t(camera.register_value(kRegStreamChannelPort)));
        packetSize_ = camera.register_value(kRegStreamChannelPacketSize) & 0xFFFF;
    }
    ~Library() {
        stop_ = true;
        thread_.join();
    }
    uint32_t packetSize() const { return packetSize_; }
    pid_t applicationThread() const { return applicationThread_; }

private:
    void Run(VirtualGigeCamera &camera, std::promise<std::string> &ready) {
        applicationThread_ = ThreadId();
        const std::set<pid_t> before = Threads();
        std::vector<ZEM_IMAGE> buffers(kLibraryBuffers);
        char text[512] = "";
        bool ok =
            ZEM_install_camera(ZEM_CAMERA_TYPE_GIGE_AUTO, UINT32(camera.address().s_addr)) == 0 &&
            ZEM_set_trigger_mode(ZEM_TRIGGER_MODE_SOFTWARE) == 0;
        for (ZEM_IMAGE &image : buffers)
            ok = ok && ZEM_alloc_image(&image) == 0 && ZEM_append_image(&image) == 0;
        if (!ok) {
            ZEM_get_last_error(text, sizeof text);
            ZEM_uninstall_camera();
            ready.set_value(std::string("library: ") + text);
            return;
        }
        // The threads the library started: its receive thread and its heartbeat.
        for (pid_t tid : Threads())
            if (before.count(tid) == 0)
                out_.threads.push_back(tid);
        ready.set_value("");

        uint64_t images = 0;
        while (!stop_) {
            ZEM_IMAGE image{};
            const UINT32 result = ZEM_get_image(&image, 100);
            if (result == 0)
                out_.images.store(++images, std::memory_order_relaxed);
            if (image.pixel_ptr != nullptr)
                ZEM_append_image(&image);
            else if (result != ZEM_ERROR_CODE_GrabTimeOut)
                std::this_thread::sleep_for(std::chrono::milliseconds(10)); // stream failed
        }
        ZEM_stop_image();
        for (ZEM_IMAGE &image : buffers)
            ZEM_free_image(&image);
        ZEM_uninstall_camera();
    }

    Receiver &out_;
    uint32_t packetSize_ = 0;
    pid_t applicationThread_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Run {
    double asked = 0; // packets/s; 0: unpaced
    BatchSendReport sent;
    double cpu = 0;              // receiving threads' CPU seconds
    double user = 0, system = 0; // the same, split coarsely
    uint64_t images = 0;
    uint64_t packets = 0; // received, where counted
    uint64_t socketDrops = 0;
    uint64_t backlogDrops = 0;
    bool countsPackets = false;

    uint64_t imagesLost() const { return sent.blocks - std::min(images, sent.blocks); }
    bool lossless() const {
        return images == sent.blocks && socketDrops == 0 &&
               (!countsPackets || packets == sent.packets);
    }
    double nsPerPacket() const { return sent.packets ? cpu * 1e9 / double(sent.packets) : 0; }
    double usPerImage() const { return sent.blocks ? cpu * 1e6 / double(sent.blocks) : 0; }
};

std::pair<double, double> UserSystem(const std::vector<pid_t> &threads) {
    std::pair<double, double> sum{0, 0};
    for (pid_t tid : threads) {
        const auto one = UserSystemSeconds(tid);
        sum.first += one.first;
        sum.second += one.second;
    }
    return sum;
}

class Bench {
public:
    Bench(GvspBatchSender &sender, double seconds) : sender_(sender), seconds_(seconds) {}

    // Sends for about `seconds` at `rate` packets/s (0: as fast as the sender goes) to
    // `receiver`, and waits until it has taken everything or nothing more comes.
    Run Measure(Receiver &receiver, double rate, double seconds) {
        sender_.set_destination(receiver.destination);
        const size_t perBlock = sender_.packets_per_block();
        const uint64_t blocks =
            rate > 0 ? std::max<uint64_t>(1, uint64_t(std::llround(rate * seconds / perBlock)))
                     : UINT64_MAX / perBlock;
        // A sender slower than asked stops at the time limit; its own rate is reported.
        const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(rate > 0 ? seconds * 1.25 : seconds));
        Run run;
        run.asked = rate;
        run.countsPackets = receiver.countsPackets;
        const uint64_t images = receiver.images, packets = receiver.packets;
        const uint64_t drops = SocketDrops(receiver.destination);
        const uint64_t backlog = BacklogDrops();
        const double cpu = CpuSeconds(receiver.threads);
        const auto split = UserSystem(receiver.threads);
        run.sent = sender_.send(blocks, rate, limit);

        auto done = [&] {
            return receiver.images - images >= run.sent.blocks &&
                   (!receiver.countsPackets || receiver.packets - packets >= run.sent.packets);
        };
        auto last = std::make_pair(receiver.images.load(), receiver.packets.load());
        auto quietSince = Clock::now();
        const auto giveUp = Clock::now() + std::chrono::seconds(3);
        while (!done() && Clock::now() < giveUp &&
               Clock::now() - quietSince < std::chrono::milliseconds(200)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const auto now = std::make_pair(receiver.images.load(), receiver.packets.load());
            if (now != last) {
                last = now;
                quietSince = Clock::now();
            }
        }
        run.cpu = CpuSeconds(receiver.threads) - cpu;
        const auto splitAfter = UserSystem(receiver.threads);
        run.user = splitAfter.first - split.first;
        run.system = splitAfter.second - split.second;
        run.images = receiver.images - images;
        run.packets = receiver.packets - packets;
        run.socketDrops = SocketDrops(receiver.destination) - drops;
        run.backlogDrops = BacklogDrops() - backlog;
        return run;
    }
    Run Measure(Receiver &receiver, double rate) { return Measure(receiver, rate, seconds_); }

private:
    GvspBatchSender &sender_;
    double seconds_;
};

void Print(const char *who, const Run &run) {
    char asked[32] = "unpaced";
    if (run.asked > 0)
        std::snprintf(asked, sizeof asked, "%.0f/s", run.asked);
    std::printf("  %-11s asked %9s sent %8.0f packets/s (%llu images, sender %4.0f ns/packet "
                "CPU): %6.0f ns/packet, %6.1f us/image; lost %llu images",
                who, asked, run.sent.packets_per_second(), (unsigned long long)run.sent.blocks,
                run.sent.packets ? run.sent.cpu_seconds * 1e9 / double(run.sent.packets) : 0.0,
                run.nsPerPacket(), run.usPerImage(), (unsigned long long)run.imagesLost());
    if (run.countsPackets)
        std::printf(
            ", %llu packets",
            (unsigned long long)(run.sent.packets - std::min(run.packets, run.sent.packets)));
    std::printf(", socket drops %llu", (unsigned long long)run.socketDrops);
    if (run.backlogDrops)
        std::printf(", machine backlog drops %llu", (unsigned long long)run.backlogDrops);
    std::printf("\n");
    std::fflush(stdout);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string LossText(const std::vector<Run> &runs) {
    uint64_t images = 0, lost = 0, drops = 0;
    for (const Run &run : runs) {
        images += run.sent.blocks;
        lost += run.imagesLost();
        drops += run.socketDrops;
    }
    char text[96];
    std::snprintf(text, sizeof text, "%llu of %llu images lost, %llu socket drops",
                  (unsigned long long)lost, (unsigned long long)images, (unsigned long long)drops);
    return text;
}

struct Ceiling {
    double rate = 0;            // packets/s held without loss
    bool senderLimited = false; // no loss even unpaced: the sender's limit, not the receiver's
};

// The highest rate `receiver` holds without loss: unpaced first, then bisection between
// the best lossless rate known and the lowest lossy one.
Ceiling Search(Bench &bench, Receiver &receiver, double knownLossless, double stepSeconds,
               int steps) {
    const Run top = bench.Measure(receiver, 0, stepSeconds);
    Print(receiver.name, top);
    if (top.lossless())
        return {top.sent.packets_per_second(), true};
    double low = knownLossless, high = top.sent.packets_per_second();
    for (int i = 0; i < steps && high > low * 1.03; ++i) {
        const double rate = low > 0 ? (low + high) / 2 : high / 2;
        const Run run = bench.Measure(receiver, rate, stepSeconds);
        Print(receiver.name, run);
        if (run.lossless())
            low = std::max(low, run.sent.packets_per_second());
        else
            high = std::min(high, rate);
    }
    return {low, false};
}

} // namespace

int main(int argc, char **argv) {
    uint32_t width = 1280, height = 1024;
    double seconds = 1, stepSeconds = 1;
    int rounds = 5, steps = 6;
    unsigned batch = 0; // packets per sendmmsg; 0: the default of the sending mode
    bool segmentation = true;
    bool onlyIntoImages = false; // the sink that writes no image is left out
    bool pin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--quick") {
            seconds = 1;
            stepSeconds = 0.5;
            rounds = 3;
            steps = 5;
            continue;
        }
        if (option == "--no-segmentation") {
            segmentation = false;
            continue;
        }
        if (option == "--sink-into-images") {
            onlyIntoImages = true;
            continue;
        }
        if (option == "--no-pin") {
            pin = false;
            continue;
        }
        const char *value = i + 1 < argc ? argv[++i] : "";
        if (option == "--width" && *value)
            width = uint32_t(std::strtoul(value, nullptr, 0));
        else if (option == "--height" && *value)
            height = uint32_t(std::strtoul(value, nullptr, 0));
        else if (option == "--seconds" && *value)
            seconds = std::strtod(value, nullptr);
        else if (option == "--rounds" && *value)
            rounds = std::max(1, std::atoi(value));
        else if (option == "--batch" && *value)
            batch = unsigned(std::max(1, std::atoi(value)));
        else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--width W] [--height H] [--seconds S] "
                         "[--rounds N] [--batch PACKETS] [--no-segmentation] [--sink-into-images] "
                         "[--no-pin]\n",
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
    // The sender cannot resend: the library is not to ask.
    config.packet_resend = false;
    VirtualGigeCamera camera(config);
    camera.start();
    in_addr host{};
    inet_pton(AF_INET, PrivateNetwork::kHostAddress, &host);

    // The baseline writes the images as the library must: the kernel puts each payload into a
    // ring of images. The sink that writes none is reported beside it (not with
    // --sink-into-images).
    Receiver library, images, plain;
    library.name = "library";
    images.name = "into images";
    plain.name = "no image";
    const char *const imagesBaseline = "raw recvmmsg sink into images";
    const char *const plainBaseline = "raw recvmmsg sink";
    const char *const versusPlain = " vs a sink that writes no image";
    std::unique_ptr<Library> zem;
    try {
        zem = std::make_unique<Library>(camera, host, library);
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    if (zem->packetSize() != kPacketSize) {
        std::fprintf(stderr, "the library set packet size %u, not %u\n", zem->packetSize(),
                     kPacketSize);
        return 1;
    }
    const size_t imageBytes = size_t(width) * height;
    RawSink imageSink(host, imageBytes, true, images);
    std::unique_ptr<RawSink> plainSink;
    if (!onlyIntoImages)
        plainSink = std::make_unique<RawSink>(host, imageBytes, false, plain);
    // Measured in this order in every round.
    std::vector<Receiver *> receivers = {&library, &images};
    if (plainSink)
        receivers.push_back(&plain);

    ImageGeometry geometry;
    geometry.width = width;
    geometry.height = height;
    geometry.pixel_format = kPixelFormatMono8;
    geometry.bytes_per_pixel = 1;
    if (batch == 0)
        batch = segmentation ? 256 : GvspBatchSender::kDefaultBatch;
    GvspBatchSender sender(camera.address(), geometry, kPacketSize, 1, batch, segmentation);
    Bench bench(sender, seconds);
    const size_t perBlock = sender.packets_per_block();

    // The receiving threads share one CPU and the sender has another, so that every receiver
    // runs under the same conditions and never shares its CPU with the sender.
    const int cpus = int(std::thread::hardware_concurrency());
    bool pinned = pin && cpus >= 4 && Pin(0, cpus - 2);
    for (const Receiver *receiver : receivers)
        for (pid_t tid : receiver->threads)
            pinned = pinned && Pin(tid, cpus - 1);
    if (pinned)
        std::printf("receiving threads on CPU %d, sender on CPU %d\n", cpus - 1, cpus - 2);

    std::printf("%ux%u Mono8 in %u-byte packets (%zu per image, leader and trailer included); "
                "1 Gbit/s = %.0f packets/s = %.1f images/s; sender batches of %u packets%s; "
                "%.1f s per run, %d round(s)\n",
                width, height, kPacketSize, perBlock, kLineRate, kLineRate / double(perBlock),
                batch, sender.segmentation() ? " with UDP segmentation offload" : "", seconds,
                rounds);
    std::printf("CPU: library = its receive and heartbeat threads (%zu threads); each raw sink = "
                "its thread (into images: the kernel writes each payload into a ring of %u "
                "images%s)\n",
                library.threads.size(), kLibraryBuffers,
                plainSink ? "; no image: into one packet buffer" : "");

    // The sender's own ceiling, into the sink that does least.
    const Run unpaced = bench.Measure(*receivers.back(), 0, stepSeconds);
    std::printf("sender unpaced: %.0f packets/s (%.2fx line rate), %.0f ns CPU per packet\n",
                unpaced.sent.packets_per_second(), unpaced.sent.packets_per_second() / kLineRate,
                unpaced.sent.cpu_seconds * 1e9 /
                    double(std::max<uint64_t>(unpaced.sent.packets, 1)));
    kelt_bench::CountRow("GVSP batched sender, unpaced", unpaced.sent.packets_per_second(),
                         "packets/s", "well above 81274 (1 Gbit/s)");

    // Per receiver, in the order of `receivers`: the highest rate of a round without loss.
    std::vector<double> knownLossless(receivers.size(), 0);
    for (const double multiple : {1.0, 2.0}) {
        const double rate = kLineRate * multiple;
        std::vector<std::vector<Run>> runs(receivers.size());
        const double applicationCpu = ThreadCpuSeconds(zem->applicationThread());
        for (int round = 0; round < rounds; ++round)
            for (size_t r = 0; r < receivers.size(); ++r) {
                runs[r].push_back(bench.Measure(*receivers[r], rate));
                Print(receivers[r]->name, runs[r].back());
            }
        uint64_t libraryImages = 0;
        for (const Run &run : runs[0])
            libraryImages += run.images;
        std::printf("  application thread (ZEM_get_image, ZEM_append_image): %.1f us/image\n",
                    (ThreadCpuSeconds(zem->applicationThread()) - applicationCpu) * 1e6 /
                        double(std::max<uint64_t>(libraryImages, 1)));

        struct Summary {
            double nsPerPacket, usPerImage;
            std::string loss;
        };
        std::vector<Summary> summaries;
        std::printf("  share of user space in the receiving CPU time:");
        for (size_t r = 0; r < receivers.size(); ++r) {
            std::vector<double> ns, us;
            bool lossless = true;
            double fastest = 0;
            // Clock ticks: too coarse for one run, enough over all rounds.
            double user = 0, system = 0;
            for (const Run &run : runs[r]) {
                ns.push_back(run.nsPerPacket());
                us.push_back(run.usPerImage());
                lossless = lossless && run.lossless();
                fastest = std::max(fastest, run.sent.packets_per_second());
                user += run.user;
                system += run.system;
            }
            if (lossless)
                knownLossless[r] = std::max(knownLossless[r], fastest);
            summaries.push_back({Median(ns), Median(us), LossText(runs[r])});
            std::printf(" %s %.0f%%", receivers[r]->name,
                        user + system > 0 ? 100 * user / (user + system) : 0.0);
        }
        std::printf("\n");

        const Summary &ours = summaries[0], &intoImages = summaries[1];
        char what[160];
        std::snprintf(what, sizeof what,
                      "GVSP receive CPU per packet at %.0f Gbit/s (%.0f packets/s)", multiple,
                      rate);
        kelt_bench::Row(what, ours.nsPerPacket, "ns", imagesBaseline, intoImages.nsPerPacket,
                        "<= 1.2x");
        if (plainSink)
            kelt_bench::Row((what + std::string(versusPlain)).c_str(), ours.nsPerPacket, "ns",
                            plainBaseline, summaries[2].nsPerPacket, "report");
        std::snprintf(what, sizeof what, "GVSP receive CPU per %ux%u image at %.0f Gbit/s", width,
                      height, multiple);
        kelt_bench::Row(what, ours.usPerImage, "us", imagesBaseline, intoImages.usPerImage,
                        "report");
        std::snprintf(what, sizeof what, "GVSP loss at %.0f Gbit/s", multiple);
        kelt_bench::TextRow(what, ours.loss.c_str(),
                            (std::string(imagesBaseline) + ": " + intoImages.loss).c_str(),
                            "0 where the sink into images has 0");
        if (plainSink)
            kelt_bench::TextRow((what + std::string(versusPlain)).c_str(), ours.loss.c_str(),
                                (std::string(plainBaseline) + ": " + summaries[2].loss).c_str(),
                                "report");
    }

    std::printf("highest packet rate without loss (bisection, %.1f s per step):\n", stepSeconds);
    std::vector<Ceiling> ceilings;
    for (size_t r = 0; r < receivers.size(); ++r)
        ceilings.push_back(Search(bench, *receivers[r], knownLossless[r], stepSeconds, steps));
    const auto ceilingRow = [&](const std::string &what, const char *baseline,
                                const Ceiling &theirs, const char *goal) {
        const Ceiling &ours = ceilings[0];
        if (!ours.senderLimited && !theirs.senderLimited) {
            kelt_bench::Row(what.c_str(), ours.rate, "packets/s", baseline, theirs.rate, goal);
            return;
        }
        // No loss even unpaced: the sender's rate is only a lower bound, and no ratio holds.
        auto text = [](const Ceiling &ceiling) {
            char out[80];
            std::snprintf(out, sizeof out, "%s%.4g packets/s%s", ceiling.senderLimited ? ">= " : "",
                          ceiling.rate, ceiling.senderLimited ? " (the sender's limit)" : "");
            return std::string(out);
        };
        kelt_bench::TextRow(what.c_str(), text(ours).c_str(),
                            (std::string(baseline) + ": " + text(theirs)).c_str(), goal);
    };
    const std::string what = "GVSP highest packet rate without loss";
    ceilingRow(what, imagesBaseline, ceilings[1], ">= 1x");
    if (plainSink)
        ceilingRow(what + versusPlain, plainBaseline, ceilings[2], "report");
    return 0;
}
