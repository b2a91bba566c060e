// The virtual DMA engine: set-up, buffer queues, mappings, frames, waits, aborts and reset.
#include "dma_engine.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "dma/keltsim_dma.h"
#include "fpga.h"
#include "keltsim.h"
#include "machine_state.h"

namespace keltsim::dma {

namespace {

using Clock = std::chrono::steady_clock;

// --- The platform's view of the grabber -------------------------------------------------------
constexpr uint32_t kModeWord[2] = {0x04000000, 0x04100000}; // the channel's port group
constexpr uint32_t kModeIgnoreFval = 0x4;                   // line scan: no frame valid
constexpr uint32_t kCaptureStart = 0x04300000;              // 1 << channel: capture
constexpr uint32_t kAoiLines[2] = {0x04500000, 0x04800000}; // (end << 16) | start
constexpr uint32_t kChannelControl[2] = {0x04600000, 0x04900000};
constexpr uint32_t kControlHeld = 0x8;
constexpr uint32_t kInsertImageCounter = 0x40;                // 16 bits
constexpr uint32_t kInsertCc1Counter = 0x80;                  // 16 bits
constexpr uint32_t kInsertTimestamp = 0x100;                  // 32 bits, µs
constexpr uint32_t kImageWords[2] = {0x08200000, 0x09200000}; // frame size in 32-bit words
constexpr uint32_t kSelect = 1;

// --- Requests ---------------------------------------------------------------------------------
constexpr unsigned kType = 0x5B;
constexpr unsigned kFirstNr = 6;
constexpr unsigned kLastNr = 14;
constexpr unsigned long kSetup = 0x40805B06;
constexpr unsigned long kQueue = 0x40805B07;
constexpr unsigned long kWait19 = 0xC0135B08;
constexpr unsigned long kWait128 = 0xC0805B08;
constexpr unsigned long kAbortTransfers = 0x40015B09;
constexpr unsigned long kAbortWaits = 0x40015B0A;
constexpr unsigned long kReset = 0x40015B0B;
constexpr unsigned long kMap = 0xC0805B0C;
constexpr unsigned long kUnmap = 0x40805B0D;
constexpr unsigned long kQueueMapped = 0x40805B0E;
constexpr unsigned long kRequests[] = {kSetup,      kQueue, kWait19, kWait128, kAbortTransfers,
                                       kAbortWaits, kReset, kMap,    kUnmap,   kQueueMapped};

constexpr size_t kPage = 4096;
constexpr uint32_t kNoTimeLimit = 0xFFFFFFFF;
constexpr unsigned kChannels = 2;
constexpr uint64_t kMaxBufferBytes = 1ull << 32;

enum class Mode { FreeRun, OnDemand, Rate };

struct Buffer {
    uint8_t *data;   // where the frame goes
    uint64_t size;   // bytes the frame may take
    uint64_t report; // address reported back: the page the buffer starts in
    uint64_t handle; // 0 for a buffer queued by address
};

struct Filled {
    uint64_t report;
    uint16_t counter;
    uint8_t valid;
    uint64_t timestampUs;
};

struct Mapping {
    uint64_t handle;
    uint8_t *start;
    uint64_t size;
    bool reversed; // the buffer ends on a page boundary
};

struct Channel {
    std::vector<Mapping> mappings;
    std::deque<Buffer> queued;
    std::deque<Filled> filled;
    uint16_t counter = 0;   // of the camera's last frame
    uint16_t cc1Pulses = 0; // rising edges of CC1 the grabber counted
    unsigned lostAhead = 0;
    bool breakNext = false;
    unsigned emptyWaits = 0; // waits still to end at once with an empty answer
    Mode mode = Mode::FreeRun;
    double fps = 0;
    Clock::time_point nextFrame{};
    std::vector<uint8_t> image; // empty: the pattern
    uint64_t abortGeneration = 0;
    size_t waiters = 0;
};

struct Board {
    bool setUp = false;
    Channel channels[kChannels];
};

struct Engine {
    std::mutex mutex;
    std::condition_variable changed;
    Board boards[kStateBoards];
    uint64_t nextHandle = 1;
    std::vector<uint8_t> pattern; // pattern_byte(0, i) for i < size; frames copy from offset n
};

// Constructed on first use: the driver may be asked before the program's globals exist.
Engine &engine() {
    static Engine *instance = new Engine; // never destroyed: threads may still be inside
    return *instance;
}

template <typename T> T get(const uint8_t *record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}
template <typename T> void put(uint8_t *record, size_t offset, T value) {
    std::memcpy(record + offset, &value, sizeof value);
}

uint64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_nsec) / 1000;
}

bool valid_board(int board) { return board >= 0 && board < kStateBoards; }

// --- The machine (shared state): presence, registers, log ------------------------------------

// What the grabber's registers say about a channel's frames.
struct FrameLayout {
    uint64_t bytes = 0;     // frame size (0 when the DMA block has none)
    uint32_t control = 0;   // channel control word: which fields the grabber inserts
    uint64_t lineBytes = 0; // line scan: the fields start every line; 0: once per frame
    uint32_t lines = 0;     // lines per frame in line scan
};

// Whether the channel captures, and the layout of its frames.
bool capturing(int board, unsigned channel, FrameLayout *layout) {
    MachineState *s = process_state(false);
    if (s == nullptr)
        return false;
    StateLock lock(s);
    const uint32_t start = register_value(s, board, kCaptureStart, kSelect);
    layout->bytes = uint64_t{register_value(s, board, kImageWords[channel], kSelect)} * 4;
    layout->control = register_value(s, board, kChannelControl[channel], kSelect);
    const uint32_t aoiLines = register_value(s, board, kAoiLines[channel], kSelect);
    const uint32_t lines =
        (aoiLines >> 16) > (aoiLines & 0xFFFF) ? (aoiLines >> 16) - (aoiLines & 0xFFFF) : 0;
    const bool lineScan =
        (register_value(s, board, kModeWord[channel], kSelect) & kModeIgnoreFval) != 0;
    if (lineScan && lines > 0 && layout->bytes % lines == 0) {
        layout->lines = lines;
        layout->lineBytes = layout->bytes / lines;
    }
    return (start & (1u << channel)) != 0;
}

// 0, or the error of a request on this board: ENODEV when it is gone, ENOTTY when it has no
// DMA engine (only the Camera Link boards have one). The first injected fault that matches the
// request is taken as for the driver's other requests: an errno fault is the request's error
// (the engine does nothing), a result fault comes back in *resultFault.
int admit(int board, unsigned long request, FaultRecord *resultFault, bool *faulted) {
    MachineState *s = process_state(false);
    if (s == nullptr)
        return ENODEV;
    StateLock lock(s);
    const BoardRecord &b = s->boards[board];
    if (!b.used || !b.present)
        return ENODEV;
    const auto model = static_cast<Model>(b.model);
    if (model != Model::Kelt2Cl && model != Model::PcieCl && model != Model::Kelt5Cl)
        return ENOTTY;
    FaultRecord fault{};
    if (take_fault(s, static_cast<uint8_t>(Op::Ioctl), board, static_cast<int>(request & 0xFF),
                   &fault)) {
        if (is_errno_fault(fault))
            return static_cast<int>(fault.value);
        *resultFault = fault;
        *faulted = true;
    }
    return 0;
}

// One log record per request, with the bytes the caller passed and the answer.
void log_request(int board, unsigned long request, const uint8_t *in, size_t size, long result,
                 int error) {
    MachineState *s = process_state(false);
    if (s == nullptr)
        return;
    StateLock lock(s);
    const uint64_t seq = s->log_next++;
    LogRecord *r = &s->log[(seq - 1) % kStateLog];
    std::memset(r, 0, sizeof *r);
    r->seq = seq;
    r->pid = getpid();
    r->op = static_cast<uint8_t>(Op::Ioctl);
    r->board = static_cast<int8_t>(board);
    r->device_id = -1;
    r->request = request;
    r->ioctl_nr = static_cast<int16_t>(request & 0xFF);
    r->length = static_cast<uint32_t>(size);
    const size_t kept = std::min<size_t>(size, kLogBytes);
    std::memcpy(r->bytes, in, kept);
    r->byte_count = static_cast<uint16_t>(kept);
    r->result = error != 0 ? -1 : result;
    r->error = error;
}

// --- Frames -----------------------------------------------------------------------------------

const uint8_t *pattern_source(Engine &e, uint16_t counter, uint64_t bytes) {
    const size_t needed = static_cast<size_t>(bytes) + 256;
    if (e.pattern.size() < needed) {
        e.pattern.resize(needed);
        for (size_t i = 0; i < needed; ++i)
            e.pattern[i] = pattern_byte(0, i);
    }
    return e.pattern.data() + (counter & 0xFF);
}

// The grabber's fields at the start of a frame (or of a line in line scan), in this order and
// each only when the control word asks for it: image counter (16 bits), CC1 counter (16 bits),
// time stamp (low 32 bits of the µs), little-endian; they overwrite the first pixels.
size_t inserted_fields(uint32_t control, uint16_t counter, uint16_t cc1, uint64_t timestampUs,
                       uint8_t *fields) {
    size_t n = 0;
    auto append = [&](uint32_t value, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            fields[n++] = static_cast<uint8_t>(value >> (8 * i));
    };
    if (control & kInsertImageCounter)
        append(counter, 2);
    if (control & kInsertCc1Counter)
        append(cc1, 2);
    if (control & kInsertTimestamp)
        append(static_cast<uint32_t>(timestampUs), 4);
    return n;
}

// Writes the fields into the delivered bytes of a frame. In line scan the counter counts lines:
// line j of frame n carries (n - 1) * lines + j + 1, so lost frames use up their lines too.
void insert_fields(uint8_t *data, uint64_t bytes, const FrameLayout &layout, uint16_t counter,
                   uint16_t cc1, uint64_t timestampUs) {
    uint8_t fields[8];
    if (layout.lineBytes == 0) {
        const size_t n = inserted_fields(layout.control, counter, cc1, timestampUs, fields);
        std::memcpy(data, fields, static_cast<size_t>(std::min<uint64_t>(n, bytes)));
        return;
    }
    const auto firstLine = static_cast<uint16_t>((counter - 1u) * layout.lines + 1u);
    for (uint64_t line = 0; line * layout.lineBytes < bytes; ++line) {
        const auto lineCounter = static_cast<uint16_t>(firstLine + line);
        const size_t n = inserted_fields(layout.control, lineCounter, cc1, timestampUs, fields);
        const uint64_t offset = line * layout.lineBytes;
        const uint64_t room = std::min(layout.lineBytes, bytes - offset);
        std::memcpy(data + offset, fields, static_cast<size_t>(std::min<uint64_t>(n, room)));
    }
}

// The camera sends one frame. False when the channel does not capture (the frame is not seen).
bool send_frame(Engine &e, int board, unsigned channel) {
    FrameLayout layout;
    if (!capturing(board, channel, &layout))
        return false;
    const uint64_t frameBytes = layout.bytes;
    Channel &c = e.boards[board].channels[channel];
    c.counter = static_cast<uint16_t>(c.counter + 1 + c.lostAhead);
    c.lostAhead = 0;
    const bool valid = !c.breakNext;
    c.breakNext = false;
    if (c.queued.empty())
        return true; // lost: no buffer to take it
    const Buffer b = c.queued.front();
    c.queued.pop_front();
    const uint64_t bytes = frameBytes == 0 ? b.size : std::min(frameBytes, b.size);
    if (c.image.empty()) {
        std::memcpy(b.data, pattern_source(e, c.counter, bytes), bytes);
    } else {
        const uint64_t copied = std::min<uint64_t>(bytes, c.image.size());
        std::memcpy(b.data, c.image.data(), copied);
        std::memset(b.data + copied, 0, bytes - copied);
    }
    const uint64_t timestampUs = now_us();
    insert_fields(b.data, bytes, layout, c.counter, c.cc1Pulses, timestampUs);
    c.filled.push_back({b.report, c.counter, static_cast<uint8_t>(valid ? 1 : 0), timestampUs});
    e.changed.notify_all();
    return true;
}

// Frames that are due by now: at a rate, those whose time has come; free-running, one when a
// waiter finds nothing filled and a buffer is queued.
void send_due_frames(Engine &e, int board, unsigned channel) {
    Channel &c = e.boards[board].channels[channel];
    if (c.mode == Mode::Rate) {
        const Clock::time_point now = Clock::now();
        const auto period =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / c.fps));
        while (c.nextFrame <= now) {
            send_frame(e, board, channel);
            c.nextFrame += period;
        }
    } else if (c.mode == Mode::FreeRun && c.filled.empty() && !c.queued.empty()) {
        send_frame(e, board, channel);
    }
}

// Every queued buffer comes back as a broken image, in queue order.
void give_back_queued(Engine &e, Channel &c) {
    for (const Buffer &b : c.queued)
        c.filled.push_back({b.report, c.counter, 0, now_us()});
    c.queued.clear();
    e.changed.notify_all();
}

// --- Requests ---------------------------------------------------------------------------------

long setup(Engine &e, int board, uint8_t *rec) {
    const uint16_t channels = get<uint16_t>(rec, 0);
    const uint16_t second = get<uint16_t>(rec, 2);
    const uint16_t scatterGather = get<uint16_t>(rec, 4);
    if (channels < 1 || channels > 2 || second != 2 || scatterGather == 0)
        return -EINVAL;
    e.boards[board].setUp = true;
    return 0;
}

long queue(Engine &e, Channel &c, uint8_t *rec) {
    const uint64_t address = get<uint64_t>(rec, 1);
    const uint64_t size = get<uint64_t>(rec, 9);
    if (address == 0 || size == 0 || size >= kMaxBufferBytes || size % 4 != 0)
        return -EINVAL;
    for (const Buffer &b : c.queued)
        if (b.report == (address & ~(kPage - 1)))
            return -EBUSY;
    c.queued.push_back({reinterpret_cast<uint8_t *>(address), size, address & ~(kPage - 1), 0});
    e.changed.notify_all();
    return 0;
}

long map(Engine &e, Channel &c, uint8_t *rec) {
    const uint64_t address = get<uint64_t>(rec, 1);
    const uint64_t size = get<uint64_t>(rec, 9);
    const uint64_t reversal = get<uint64_t>(rec, 17);
    if (address == 0 || address % kPage != 0 || size == 0 || size >= kMaxBufferBytes ||
        reversal > 1)
        return -EINVAL;
    // The pages must be the caller's memory, as the kernel would pin them.
    const size_t pages = static_cast<size_t>((size + kPage - 1) / kPage);
    std::vector<unsigned char> resident(pages);
    if (mincore(reinterpret_cast<void *>(address), pages * kPage, resident.data()) != 0)
        return -EFAULT;
    const uint64_t handle = e.nextHandle++;
    c.mappings.push_back({handle, reinterpret_cast<uint8_t *>(address), size, reversal == 1});
    std::memset(rec, 0, 128);
    put<uint64_t>(rec, 0, handle);
    return 8;
}

std::vector<Mapping>::iterator find_mapping(Channel &c, uint64_t handle) {
    return std::find_if(c.mappings.begin(), c.mappings.end(),
                        [handle](const Mapping &m) { return m.handle == handle; });
}

bool is_queued(const Channel &c, uint64_t handle) {
    return std::any_of(c.queued.begin(), c.queued.end(),
                       [handle](const Buffer &b) { return b.handle == handle; });
}

long unmap(Channel &c, uint8_t *rec) {
    const auto m = find_mapping(c, get<uint64_t>(rec, 1));
    if (m == c.mappings.end())
        return -EINVAL;
    if (is_queued(c, m->handle))
        return -EBUSY;
    c.mappings.erase(m);
    return 0;
}

long queue_mapped(Engine &e, Channel &c, uint8_t *rec) {
    const auto m = find_mapping(c, get<uint64_t>(rec, 1));
    if (m == c.mappings.end())
        return -EINVAL;
    if (is_queued(c, m->handle))
        return -EBUSY;
    const uint64_t pages = (m->size + kPage - 1) / kPage * kPage;
    uint8_t *data = m->reversed ? m->start + (pages - m->size) : m->start;
    c.queued.push_back({data, m->size, reinterpret_cast<uintptr_t>(m->start), m->handle});
    e.changed.notify_all();
    return 0;
}

long wait(Engine &e, std::unique_lock<std::mutex> &lock, int board, unsigned channel, uint8_t *rec,
          size_t size) {
    Channel &c = e.boards[board].channels[channel];
    const uint32_t timeoutMs = get<uint32_t>(rec, 1);
    const uint64_t generation = c.abortGeneration;
    const Clock::time_point deadline = timeoutMs == kNoTimeLimit
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeoutMs);
    ++c.waiters;
    e.changed.notify_all();
    long result = 0;
    for (;;) {
        if (c.emptyWaits > 0) {
            --c.emptyWaits;
            std::memset(rec, 0, size);
            result = 19;
            break;
        }
        send_due_frames(e, board, channel);
        if (!c.filled.empty()) {
            const Filled f = c.filled.front();
            c.filled.pop_front();
            std::memset(rec, 0, size);
            put<uint8_t>(rec, 0, f.valid);
            put<uint16_t>(rec, 1, f.counter);
            put<uint64_t>(rec, 3, f.report);
            put<uint64_t>(rec, 11, f.timestampUs);
            result = 19;
            break;
        }
        if (c.abortGeneration != generation) {
            result = -ECANCELED;
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            result = -ETIME;
            break;
        }
        Clock::time_point until = deadline;
        if (c.mode == Mode::Rate)
            until = std::min(until, c.nextFrame);
        // Bounded slices: the capture registers live in the machine and change without notice.
        until = std::min(until, now + std::chrono::milliseconds(50));
        e.changed.wait_until(lock, until);
    }
    --c.waiters;
    return result;
}

long handle(Engine &e, std::unique_lock<std::mutex> &lock, int board, unsigned long request,
            uint8_t *rec, size_t size) {
    if (request == kSetup)
        return setup(e, board, rec);
    const unsigned channel = rec[0];
    if (channel >= kChannels || !e.boards[board].setUp)
        return -EINVAL;
    Channel &c = e.boards[board].channels[channel];
    switch (request) {
    case kQueue:
        return queue(e, c, rec);
    case kWait19:
    case kWait128:
        return wait(e, lock, board, channel, rec, size);
    case kAbortTransfers:
        give_back_queued(e, c);
        return 0;
    case kAbortWaits:
        ++c.abortGeneration;
        e.changed.notify_all();
        return 0;
    case kReset:
        give_back_queued(e, c);
        c.counter = 0;
        c.cc1Pulses = 0;
        c.lostAhead = 0;
        c.breakNext = false;
        return 0;
    case kMap:
        return map(e, c, rec);
    case kUnmap:
        return unmap(c, rec);
    case kQueueMapped:
        return queue_mapped(e, c, rec);
    default:
        return -ENOTTY;
    }
}

Channel *channel_of(Engine &e, int board, unsigned channel) {
    if (!valid_board(board) || channel >= kChannels)
        return nullptr;
    return &e.boards[board].channels[channel];
}

// --- The grabber's registers ------------------------------------------------------------------

bool write_capture_start(Access &a) {
    const uint32_t running = register_value(a.state, a.board, kCaptureStart, kSelect);
    store_register(a.state, a.board, kCaptureStart, kSelect, running | (a.value & 0x3));
    return true;
}

bool write_channel_control(Access &a) {
    const unsigned channel = a.address == kChannelControl[0] ? 0 : 1;
    if (a.value & kControlHeld) {
        const uint32_t running = register_value(a.state, a.board, kCaptureStart, kSelect);
        store_register(a.state, a.board, kCaptureStart, kSelect, running & ~(1u << channel));
    }
    return false; // the value is kept as written
}

} // namespace

const RegisterHandler kGrabberHandlers[3] = {
    {kCaptureStart, 0xFFFFFFFF, write_capture_start, nullptr},
    {kChannelControl[0], 0xFFFFFFFF, write_channel_control, nullptr},
    {kChannelControl[1], 0xFFFFFFFF, write_channel_control, nullptr},
};

bool is_request(unsigned long request) {
    if (((request >> 8) & 0xFF) != kType)
        return false;
    const unsigned nr = request & 0xFF;
    if (nr < kFirstNr || nr > kLastNr)
        return false;
    return std::find(std::begin(kRequests), std::end(kRequests), request) != std::end(kRequests);
}

int ioctl_request(int board, unsigned long request, void *arg) {
    const size_t size = (request >> 16) & 0x3FFF;
    uint8_t in[128] = {};
    if (arg != nullptr)
        std::memcpy(in, arg, size);
    long result = 0;
    FaultRecord resultFault{};
    bool faulted = false;
    if (!valid_board(board)) {
        result = -ENODEV;
    } else if (const int error = admit(board, request, &resultFault, &faulted)) {
        result = -error;
    } else if (arg == nullptr) {
        result = -EFAULT;
    } else {
        Engine &e = engine();
        std::unique_lock<std::mutex> lock(e.mutex);
        result = handle(e, lock, board, request, static_cast<uint8_t *>(arg), size);
        if (result >= 0 && faulted)
            result = static_cast<long>(resultFault.value);
    }
    const int error = result < 0 ? static_cast<int>(-result) : 0;
    log_request(board, request, in, size, result, error);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return static_cast<int>(result);
}

// --- Test API -----------------------------------------------------------------------------------

void reset() {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    for (Board &b : e.boards) {
        b.setUp = false;
        for (Channel &c : b.channels) {
            const size_t waiters = c.waiters;
            const uint64_t generation = c.abortGeneration + 1; // ends waits left by a test
            c = Channel{};
            c.waiters = waiters;
            c.abortGeneration = generation;
        }
    }
    e.changed.notify_all();
}

namespace {
template <typename F> auto with_channel(int board, unsigned channel, F f) {
    Engine &e = engine();
    std::lock_guard<std::mutex> lock(e.mutex);
    Channel *c = channel_of(e, board, channel);
    return f(e, c);
}
} // namespace

void set_free_run(int board, unsigned channel) {
    with_channel(board, channel, [](Engine &e, Channel *c) {
        if (c != nullptr)
            c->mode = Mode::FreeRun;
        e.changed.notify_all();
    });
}

void set_on_demand(int board, unsigned channel) {
    with_channel(board, channel, [](Engine &, Channel *c) {
        if (c != nullptr)
            c->mode = Mode::OnDemand;
    });
}

void set_frame_rate(int board, unsigned channel, double framesPerSecond) {
    with_channel(board, channel, [framesPerSecond](Engine &e, Channel *c) {
        if (c == nullptr || !(framesPerSecond > 0))
            return;
        c->mode = Mode::Rate;
        c->fps = framesPerSecond;
        c->nextFrame = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(1.0 / framesPerSecond));
        e.changed.notify_all();
    });
}

unsigned trigger(int board, unsigned channel, unsigned frames) {
    return with_channel(board, channel, [board, channel, frames](Engine &e, Channel *c) {
        unsigned delivered = 0;
        if (c == nullptr)
            return delivered;
        for (unsigned i = 0; i < frames; ++i) {
            const bool buffered = !c->queued.empty();
            if (send_frame(e, board, channel) && buffered)
                ++delivered;
        }
        return delivered;
    });
}

void lose_frames(int board, unsigned channel, unsigned count) {
    with_channel(board, channel, [count](Engine &, Channel *c) {
        if (c != nullptr)
            c->lostAhead += count;
    });
}

void break_next_frame(int board, unsigned channel) {
    with_channel(board, channel, [](Engine &, Channel *c) {
        if (c != nullptr)
            c->breakNext = true;
    });
}

void end_next_wait_empty(int board, unsigned channel) {
    with_channel(board, channel, [](Engine &e, Channel *c) {
        if (c != nullptr)
            ++c->emptyWaits;
        e.changed.notify_all();
    });
}

void pulse_cc1(int board, unsigned channel, unsigned count) {
    with_channel(board, channel, [count](Engine &, Channel *c) {
        if (c != nullptr)
            c->cc1Pulses = static_cast<uint16_t>(c->cc1Pulses + count);
    });
}

void set_image(int board, unsigned channel, std::vector<uint8_t> image) {
    with_channel(board, channel, [&image](Engine &, Channel *c) {
        if (c != nullptr)
            c->image = std::move(image);
    });
}

size_t queued_buffers(int board, unsigned channel) {
    return with_channel(board, channel,
                        [](Engine &, Channel *c) { return c != nullptr ? c->queued.size() : 0; });
}

size_t filled_buffers(int board, unsigned channel) {
    return with_channel(board, channel,
                        [](Engine &, Channel *c) { return c != nullptr ? c->filled.size() : 0; });
}

size_t mapped_buffers(int board, unsigned channel) {
    return with_channel(board, channel,
                        [](Engine &, Channel *c) { return c != nullptr ? c->mappings.size() : 0; });
}

bool wait_for_waiters(int board, unsigned channel, size_t n, std::chrono::milliseconds timeout) {
    Engine &e = engine();
    std::unique_lock<std::mutex> lock(e.mutex);
    Channel *c = channel_of(e, board, channel);
    if (c == nullptr)
        return false;
    return e.changed.wait_for(lock, timeout, [c, n] { return c->waiters >= n; });
}

} // namespace keltsim::dma
