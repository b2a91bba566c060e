// Register behaviour of the RS-422 lines and the RS-232 ports.
#include "serial_model.h"

#include <time.h>

#include <algorithm>

#include "fpga.h"
#include "io_units.h"
#include "machine_state.h"

namespace keltsim::serial {

namespace {

// Model state is kept as private fields at kPrivate and above under real register addresses,
// through register_value and store_register.
constexpr uint32_t kExact = 0xFFFFFFFF;
constexpr uint32_t kPlainSelect = 1;
constexpr uint32_t kPrivate = 0x5A000000;

// --- RS-422 --------------------------------------------------------------------------------------

struct Rs422Map {
    // A model without a row here has no RS-422: rs422_map returns nullptr and has_rs422 is false.
    Model model;
    uint32_t input;
    uint32_t output;
    uint32_t source; // 0: none
};
constexpr Rs422Map kRs422Maps[] = {
    {Model::Kelt, 0x18000000, 0x17000000, 0},
    {Model::Kelt2Cl, 0x11000000, 0x10000000, 0x15000000},
    {Model::PcieCl, 0x11000000, 0x10000000, 0x15000000},
    {Model::Kelt5Cl, 0x11000000, 0x10000000, 0x15000000},
    {Model::Drc0, 0x16000000, 0x10000000, 0x11000000},
};
constexpr unsigned kRs422Lines = 3;
// The three lines are bits 0-2. Their write enables are bits 16-18 of an output write. A source
// word keeps a line code in bits 0-4 and inversion in bit 16, and picks its output in bits 24-27.
constexpr uint32_t kLineBits = 0x7;
constexpr unsigned kEnableShift = 16;
constexpr uint32_t kSourceBits = 0x1001F; // source and inversion
constexpr uint32_t kInvert = 0x10000;
constexpr uint32_t kOutputField = 0x0F000000;
constexpr unsigned kOutputShift = 24;
constexpr uint32_t kFInputs = kPrivate;
constexpr uint32_t kFValues = kPrivate + 1;
constexpr uint32_t kFSource = kPrivate + 0x10; // + output

Model model_of(const MachineState *s, int board) {
    return static_cast<Model>(s->boards[board].model);
}

const Rs422Map *rs422_map(Model model) {
    for (const Rs422Map &m : kRs422Maps)
        if (m.model == model)
            return &m;
    return nullptr;
}

// Returns the levels set by set_rs422_inputs, cut to the three lines.
ReadAnswer rs422_input_read(Access &a, uint32_t *value) {
    *value = register_value(a.state, a.board, a.address, kFInputs) & kLineBits;
    return ReadAnswer::Value;
}

bool rs422_output_write(Access &a) {
    const uint32_t enables = (a.value >> kEnableShift) & kLineBits;
    const uint32_t old = register_value(a.state, a.board, a.address, kFValues);
    store_register(a.state, a.board, a.address, kFValues,
                   (old & ~enables) | (a.value & enables & kLineBits));
    return false;
}

// Output indexes 3-15 are ignored. Each output's source is kept in its own field.
bool rs422_source_write(Access &a) {
    const unsigned output = (a.value & kOutputField) >> kOutputShift;
    if (output < kRs422Lines)
        store_register(a.state, a.board, a.address, kFSource + output, a.value & kSourceBits);
    return false;
}

// --- RS-232 --------------------------------------------------------------------------------------

constexpr unsigned kPortShift = 26;
constexpr uint32_t kConfiguration = 0x06000000;
constexpr uint32_t kTransmit = 0x06100000;
constexpr uint32_t kReceive = 0x07000000;
constexpr uint32_t kReceiveLevel = 0x07100000;
// Configuration bits: the port counts as enabled only with the enable bit set and the closed bit
// clear.
constexpr uint32_t kPortEnabled = 0x100000;
constexpr uint32_t kPortClosed = 0x200000;
// It is stored with every configuration write and stripped again by rs232_configuration.
constexpr uint32_t kWrittenMark = 0x80000000;
constexpr uint32_t kCountBits = 0x3;
constexpr unsigned kByteShift = 8;
// The receive wait is given in cycles of 125000 per ms. The largest value, 0x3FFFFFF, gives 536 ms
// after integer division.
constexpr uint32_t kWaitCycleBits = 0x3FFFFFF;
constexpr unsigned kWantedShift = 28;
constexpr uint64_t kCyclesPerMs = 125000;

// Port state under its configuration register.
enum Field : uint32_t {
    kFConfig = kPrivate,
    kFRxHead,
    kFRxCount,
    kFTxHead,
    kFTxCount,
    // Each device ID takes two fields, high and low 32 bits. IDs are masked to 7 bits, so these
    // fields stay in 0x100-0x1FF, below the FIFO fields.
    kFStartHigh = kPrivate + 0x100, // + 2 id: when the receive request of device ID id began
    kFRx = kPrivate + 0x1000,       // + i
    kFTx = kPrivate + 0x2000,       // + i
};

// For example, port 1's configuration register is 0x0A000000.
constexpr uint32_t port_register(uint32_t base, unsigned port) {
    return base + (port << kPortShift);
}
// Port 1's registers lie 1 << 26 above port 0's (added, not or-ed: the bases have bit 26 set).
unsigned port_of(uint32_t address, uint32_t base) { return (address - base) >> kPortShift; }
// All port state, FIFOs included, lives as fields under the port's configuration register, so
// register handlers and test-side functions share it.
uint32_t get(const MachineState *s, int board, unsigned port, uint32_t field) {
    return register_value(s, board, port_register(kConfiguration, port), field);
}
void put(MachineState *s, int board, unsigned port, uint32_t field, uint32_t value) {
    store_register(s, board, port_register(kConfiguration, port), field, value);
}

// The monotonic clock keeps receive timeouts unaffected by wall-clock changes.
uint64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

bool configuration_write(Access &a) {
    put(a.state, a.board, port_of(a.address, kConfiguration), kFConfig, a.value | kWrittenMark);
    return false;
}

// The read carries its bytes in select: the count k is bits 0-1 plus one, and the bytes sit in
// bits 8-31, lowest first. For example, select 0x00434202 gives k = 3 with bytes 0x42, 0x43, 0x00.
// Without room for k more bytes, nothing is stored and the request waits.
ReadAnswer transmit_read(Access &a, uint32_t *value) {
    const unsigned port = port_of(a.address, kTransmit);
    const unsigned k = (a.select & kCountBits) + 1;
    const uint32_t count = get(a.state, a.board, port, kFTxCount);
    if (count + k > kTransmitFifo)
        return ReadAnswer::Wait; // until somebody takes bytes
    const uint32_t head = get(a.state, a.board, port, kFTxHead);
    for (unsigned i = 0; i < k && i < 3; ++i)
        put(a.state, a.board, port, kFTx + (head + count + i) % kTransmitFifo,
            (a.select >> (kByteShift * (i + 1))) & 0xFF);
    put(a.state, a.board, port, kFTxCount, count + k);
    *value = 0;
    return ReadAnswer::Value;
}

// Whether device ID id has a receive request of this port blocked in the driver: the first ask
// of a request comes before it is recorded as pending.
bool request_pending(const MachineState *s, int board, uint32_t address, int id) {
    // Only a record of the same board, address and device ID counts, so other devices' requests on
    // the port do not keep this one's start time.
    for (const PendingRecord &p : s->pending)
        if (p.used && p.board == board && p.address == address && p.device_id == id)
            return true;
    return false;
}

// The wanted count is select bits 28-29 and the time limit is bits 0-25. The start time is
// recorded only on a request's first ask, so retries measure from it. The request waits while
// fewer bytes than wanted are queued and the limit has not passed, then delivers what is there,
// possibly none.
ReadAnswer receive_read(Access &a, uint32_t *value) {
    const unsigned port = port_of(a.address, kReceive);
    const uint32_t wanted = std::min<uint32_t>((a.select >> kWantedShift) & kCountBits, 3);
    const uint64_t limit_ms = (a.select & kWaitCycleBits) / kCyclesPerMs;
    const uint32_t start_field = kFStartHigh + 2 * static_cast<uint32_t>(a.device_id & 0x7F);
    const uint64_t now = now_ms();
    if (!request_pending(a.state, a.board, a.address, a.device_id)) {
        put(a.state, a.board, port, start_field, static_cast<uint32_t>(now >> 32));
        put(a.state, a.board, port, start_field + 1, static_cast<uint32_t>(now));
    }
    const uint64_t start = (static_cast<uint64_t>(get(a.state, a.board, port, start_field)) << 32) |
                           get(a.state, a.board, port, start_field + 1);
    const uint32_t waiting = get(a.state, a.board, port, kFRxCount);
    // Both sides are unsigned, and a zero limit never waits.
    if (waiting < wanted && now - start < limit_ms)
        return ReadAnswer::Wait;
    const uint32_t n = std::min(waiting, wanted);
    const uint32_t head = get(a.state, a.board, port, kFRxHead);
    uint32_t answer = n;
    // The count goes in bits 0-7 and the oldest byte goes highest. With n = 2 and bytes 0x41 then
    // 0x42, the answer is 0x00414202.
    for (uint32_t k = 0; k < n; ++k)
        answer |= get(a.state, a.board, port, kFRx + (head + k) % kReceiveFifo)
                  << (kByteShift * (n - k));
    put(a.state, a.board, port, kFRxHead, (head + n) % kReceiveFifo);
    put(a.state, a.board, port, kFRxCount, waiting - n);
    *value = answer;
    return ReadAnswer::Value;
}

// Reports the queued receive bytes without taking any.
ReadAnswer receive_level_read(Access &a, uint32_t *value) {
    *value = get(a.state, a.board, port_of(a.address, kReceiveLevel), kFRxCount);
    return ReadAnswer::Value;
}

} // namespace

const RegisterHandler kKeltRs422Handlers[2] = {
    {0x18000000, kExact, nullptr, rs422_input_read},
    {0x17000000, kExact, rs422_output_write, nullptr},
};
const RegisterHandler kDrc0Rs422Handlers[3] = {
    {0x16000000, kExact, nullptr, rs422_input_read},
    {0x10000000, kExact, rs422_output_write, nullptr},
    {0x11000000, kExact, rs422_source_write, nullptr},
};
// Each use gives four handlers, so two ports plus three RS-422 entries make eleven.
#define KELTSIM_RS232_PORT(p)                                                                      \
    {port_register(kConfiguration, p), kExact, configuration_write, nullptr},                      \
        {port_register(kTransmit, p), kExact, nullptr, transmit_read},                             \
        {port_register(kReceive, p), kExact, nullptr, receive_read}, {                             \
        port_register(kReceiveLevel, p), kExact, nullptr, receive_level_read                       \
    }
// Its RS-422 addresses match the map rows of Kelt2Cl, PcieCl and Kelt5Cl, the models has_rs232
// accepts.
const RegisterHandler kGrabberHandlers[11] = {
    {0x11000000, kExact, nullptr, rs422_input_read},
    {0x10000000, kExact, rs422_output_write, nullptr},
    {0x15000000, kExact, rs422_source_write, nullptr},
    KELTSIM_RS232_PORT(0),
    KELTSIM_RS232_PORT(1),
};
#undef KELTSIM_RS232_PORT

bool has_rs422(Model model) { return rs422_map(model) != nullptr; }

bool has_rs232(Model model) {
    return model == Model::Kelt2Cl || model == Model::PcieCl || model == Model::Kelt5Cl;
}

// Precondition: the board's model has an RS-422 map (has_rs422); otherwise rs422_map is null here
// and in the three functions below.
void set_rs422_inputs(MachineState *state, int board, uint32_t levels) {
    store_register(state, board, rs422_map(model_of(state, board))->input, kFInputs,
                   levels & kLineBits);
}

uint32_t rs422_inputs(const MachineState *state, int board) {
    return register_value(state, board, rs422_map(model_of(state, board))->input, kFInputs);
}

uint32_t rs422_values(const MachineState *state, int board) {
    return register_value(state, board, rs422_map(model_of(state, board))->output, kFValues);
}

uint32_t rs422_source(const MachineState *state, int board, unsigned output) {
    const Rs422Map *map = rs422_map(model_of(state, board));
    // A model without a source register reports 0, which rs422_levels reads as driving from the
    // written value.
    return map->source == 0 ? 0 : register_value(state, board, map->source, kFSource + output);
}

uint32_t rs422_levels(const MachineState *state, int board) {
    const Model model = model_of(state, board);
    const uint32_t values = rs422_values(state, board);
    const uint32_t lines =
        units::has_multiplexer(model) ? units::mux_line_levels(state, board, 0) : 0;
    uint32_t levels = 0;
    for (unsigned i = 0; i < kRs422Lines; ++i) {
        const uint32_t source = rs422_source(state, board, i);
        const unsigned code = source & 0x1F;
        bool level = code == 0 ? (values >> i) & 1 : (lines >> (code - 1)) & 1;
        if (source & kInvert)
            level = !level;
        if (level)
            levels |= 1u << i;
    }
    return levels;
}

uint32_t rs232_configuration(const MachineState *state, int board, unsigned port) {
    return get(state, board, port, kFConfig) & ~kWrittenMark;
}

bool rs232_enabled(const MachineState *state, int board, unsigned port) {
    const uint32_t word = rs232_configuration(state, board, port);
    return (word & kPortEnabled) && !(word & kPortClosed);
}

// Bytes are appended at the ring's tail until the FIFO is full, and the count taken is returned. A
// port that is not enabled takes none.
size_t rs232_receive(MachineState *state, int board, unsigned port, const std::string &bytes) {
    if (!rs232_enabled(state, board, port))
        return 0;
    const uint32_t head = get(state, board, port, kFRxHead);
    uint32_t count = get(state, board, port, kFRxCount);
    size_t taken = 0;
    for (; taken < bytes.size() && count < kReceiveFifo; ++taken, ++count)
        put(state, board, port, kFRx + (head + count) % kReceiveFifo,
            static_cast<uint8_t>(bytes[taken]));
    put(state, board, port, kFRxCount, count);
    return taken;
}

unsigned rs232_received_waiting(const MachineState *state, int board, unsigned port) {
    return get(state, board, port, kFRxCount);
}

// Returns every queued sent byte, oldest first, and empties the transmit FIFO.
std::string rs232_take_sent(MachineState *state, int board, unsigned port) {
    const uint32_t head = get(state, board, port, kFTxHead);
    const uint32_t count = get(state, board, port, kFTxCount);
    std::string out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(
            static_cast<char>(get(state, board, port, kFTx + (head + i) % kTransmitFifo)));
    put(state, board, port, kFTxHead, (head + count) % kTransmitFifo);
    put(state, board, port, kFTxCount, 0);
    return out;
}

// For example, port 1 gives 0x0B000000.
uint32_t rs232_receive_register(unsigned port) { return port_register(kReceive, port); }

} // namespace keltsim::serial
