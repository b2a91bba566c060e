// Register behaviour of the digital inputs, digital outputs and multiplexer of a controller.
#include "io_units.h"

#include <time.h>

#include "fpga.h"
#include "i2c/action_routing.h"
#include "machine_state.h"

namespace keltsim::units {

namespace {

// The FPGA's own state of these units lives in the register file under a select that no bus
// request uses, next to the register it belongs to.
constexpr uint32_t kPrivate = 0x5A000000;
// Connections of line n sit at kPrivate + n under kMuxConnect, below these two ranges; the timing
// fields below sit under kMuxTime, so their selects do not clash with line connections.
constexpr uint32_t kMuxLevelCache = kPrivate + 0x100; // + word 0-3: lines as last computed
constexpr uint32_t kMuxSignals = kPrivate + 0x200;    // + word 0-1: driven source levels
constexpr uint32_t kMuxLastEventHigh = kPrivate;
constexpr uint32_t kMuxLastEventLow = kPrivate + 1;
constexpr uint32_t kMuxEventsLost = kPrivate + 2;

constexpr uint32_t kPlainSelect = 1; // select of a two-argument register write
// A route word names the device in bits 20 and up with bits 31 and 0 set; device 3 routes with
// 0x80300001.
constexpr uint32_t kRouteBits = 0x80000001;
constexpr unsigned kRouteIdShift = 20;

// Multiplexer registers.
constexpr uint32_t kMuxConnect = 0x13000000;
constexpr uint32_t kMuxStateSelect = 0x80000000;
constexpr uint32_t kMuxRoute = 0xC1000000;
constexpr uint32_t kMuxMask = 0xC2000000;
constexpr uint32_t kMuxEvent = 0xC3000000;
constexpr uint32_t kMuxTime = 0xC4000000;
// An event's time field holds up to 28 bits of microseconds; bit 31 reports that events were lost.
constexpr uint32_t kMuxTimeBits = 0x0FFFFFFF;
constexpr uint32_t kMuxTimeLost = 0x80000000;

// Multiplexer source codes.
constexpr unsigned kSourceOff = 0;
constexpr unsigned kSourceOn = 1;
constexpr unsigned kDigitalGroup0 = 2;
constexpr unsigned kDigitalGroup1 = 34;

// Slot 0 answers at 0x40000000, slot 4 at 0x80000000.
constexpr uint32_t slot_base(unsigned slot) { return (slot + 4) << 28; }

Model model_of(const MachineState *state, int board) {
    return static_cast<Model>(state->boards[board].model);
}

// An unknown model has no slots, so no slot unit exists for it.
unsigned slot_count(Model model) {
    const ModelInfo *info = find_model(model);
    return info != nullptr ? info->module_slots : 0;
}

// Only an exact match of the route register's plain word counts; a negative device id is never
// routed.
bool routed_to(const MachineState *state, int board, uint32_t route_register, int device_id) {
    const uint32_t route = register_value(state, board, route_register, kPlainSelect);
    return device_id >= 0 &&
           route == ((static_cast<uint32_t>(device_id) << kRouteIdShift) | kRouteBits);
}

uint64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// --- Multiplexer ---------------------------------------------------------------------------------

// The slot or unit whose inputs feed digital group g; -1 when none does.
int digital_group_unit(const MachineState *state, int board, unsigned group) {
    // Models without module slots feed no group. Any group other than 0 uses the second digital
    // field of the routing word, and a slot beyond the model's slots feeds nothing.
    const ModelInfo *model = board_model(state, board);
    if (model == nullptr || model->module_slots == 0)
        return -1;
    // Without a routing word the groups are fixed: group g is unit g (KELT5, DRN2).
    if (model->routing == RoutingFields::None)
        return static_cast<int>(group);
    const Routing routing = decode_routing(
        model->routing, register_value(state, board, kRoutingRegister, kPlainSelect));
    const int slot = routing.digital[group == 0 ? 0 : 1];
    return slot < static_cast<int>(model->module_slots) ? slot : -1;
}

// Within a group, source - first is the input index. Driven signals are packed 32 to a word: word
// source / 32, bit source % 32.
bool source_level(const MachineState *state, int board, unsigned source) {
    if (source == kSourceOff)
        return false;
    if (source == kSourceOn)
        return true;
    for (unsigned group = 0; group < 2; ++group) {
        const unsigned first = group == 0 ? kDigitalGroup0 : kDigitalGroup1;
        if (source >= first && source < first + kInputsPerUnit) {
            const int unit = digital_group_unit(state, board, group);
            return unit >= 0 &&
                   ((input_levels(state, board, static_cast<unsigned>(unit)) >> (source - first)) &
                    1);
        }
    }
    const uint32_t word = register_value(state, board, kMuxConnect, kMuxSignals + source / 32);
    return (word >> (source % 32)) & 1;
}

// A full FIFO only sets the lost flag, leaving the last-event time unchanged. The first event
// reports 0 microseconds; longer gaps are capped at 0x0FFFFFFF.
void post_mux_event(MachineState *state, int board, uint32_t levels, uint32_t causes) {
    if (count_events(state, board, kMuxEvent) >= kEventFifoDepth) {
        store_register(state, board, kMuxTime, kMuxEventsLost, 1);
        return;
    }
    const uint64_t now = now_us();
    const uint64_t last =
        (static_cast<uint64_t>(register_value(state, board, kMuxTime, kMuxLastEventHigh)) << 32) |
        register_value(state, board, kMuxTime, kMuxLastEventLow);
    const uint64_t since = last == 0 ? 0 : now - last;
    store_register(state, board, kMuxTime, kMuxLastEventHigh, static_cast<uint32_t>(now >> 32));
    store_register(state, board, kMuxTime, kMuxLastEventLow, static_cast<uint32_t>(now));
    const uint32_t time_word = since > kMuxTimeBits ? kMuxTimeBits : static_cast<uint32_t>(since);
    // Level and cause words are paired with a time word in the second FIFO; mux_event_read takes
    // them together, so both are posted or neither.
    post_event(state, board, kMuxEvent, (levels & 0xFFFF) | (causes << 16));
    post_event(state, board, kMuxTime, time_word);
}

// Recomputes every line from its source; edges of lines 0-15 that the mask selects are events.
void update_mux(MachineState *state, int board) {
    if (!has_multiplexer(model_of(state, board)))
        return;
    uint32_t old_low = register_value(state, board, kMuxConnect, kMuxLevelCache);
    uint32_t levels[4] = {};
    for (unsigned line = 0; line < kMuxLines; ++line) {
        if (source_level(state, board, mux_connection(state, board, line)))
            levels[line / 32] |= 1u << (line % 32);
    }
    // The cache is stored before the action lines are told and the events posted, so anything
    // reading the levels from here on sees the new ones.
    for (unsigned w = 0; w < 4; ++w)
        store_register(state, board, kMuxConnect, kMuxLevelCache + w, levels[w]);
    i2c::action_lines_changed(state, board, old_low, levels[0]);
    const uint32_t mask = register_value(state, board, kMuxMask, kPlainSelect);
    const uint32_t rose = levels[0] & ~old_low & 0xFFFF & mask;
    const uint32_t fell = ~levels[0] & old_low & 0xFFFF & (mask >> 16);
    if ((rose | fell) != 0)
        post_mux_event(state, board, levels[0], rose | fell);
}

bool mux_connect_write(Access &a) {
    const unsigned line = (a.value >> 24) & 0x7F;
    if (line < kMuxLines) {
        store_register(a.state, a.board, kMuxConnect, kPrivate + line, a.value & 0x3F);
        update_mux(a.state, a.board);
    }
    return false; // also kept as the plain register: the last connection written
}

ReadAnswer mux_connect_read(Access &a, uint32_t *value) {
    *value = a.select == kMuxStateSelect ? mux_line_levels(a.state, a.board, 0)
                                         : register_value(a.state, a.board, a.address, a.select);
    return ReadAnswer::Value;
}

// Reads wait until the multiplexer is routed to this device and an event is queued. The paired
// time word, with bit 31 set if events were lost, is left in the plain register of kMuxTime and
// the lost flag is cleared.
ReadAnswer mux_event_read(Access &a, uint32_t *value) {
    if (!routed_to(a.state, a.board, kMuxRoute, a.device_id))
        return ReadAnswer::Wait;
    if (!take_event(a.state, a.board, kMuxEvent, value))
        return ReadAnswer::Wait;
    uint32_t time_word = 0;
    take_event(a.state, a.board, kMuxTime, &time_word);
    if (register_value(a.state, a.board, kMuxTime, kMuxEventsLost) != 0)
        time_word |= kMuxTimeLost;
    store_register(a.state, a.board, kMuxTime, kMuxEventsLost, 0);
    store_register(a.state, a.board, kMuxTime, kPlainSelect, time_word);
    return ReadAnswer::Value;
}

// --- Digital inputs ------------------------------------------------------------------------------

// The unit whose event register 3 is at address; -1 when none.
int input_unit_of_event_read(const MachineState *state, int board, uint32_t address) {
    // Scans units in order until input_unit_map reports no more for the model.
    InputUnitMap map{};
    for (unsigned unit = 0; input_unit_map(model_of(state, board), unit, &map); ++unit) {
        if (map.event_register(3) == address)
            return static_cast<int>(unit);
    }
    return -1;
}

// An address that is no unit's event register reads back its stored value; otherwise the read
// waits unless the unit's event register 1 routes to this device and an event is queued.
ReadAnswer input_event_read(Access &a, uint32_t *value) {
    InputUnitMap map{};
    const int unit = input_unit_of_event_read(a.state, a.board, a.address);
    if (unit < 0 ||
        !input_unit_map(model_of(a.state, a.board), static_cast<unsigned>(unit), &map)) {
        *value = register_value(a.state, a.board, a.address, a.select);
        return ReadAnswer::Value;
    }
    if (!routed_to(a.state, a.board, map.event_register(1), a.device_id))
        return ReadAnswer::Wait;
    return take_event(a.state, a.board, a.address, value) ? ReadAnswer::Value : ReadAnswer::Wait;
}

// --- Digital outputs -----------------------------------------------------------------------------

int output_unit_of(const MachineState *state, int board, uint32_t address, bool source) {
    // Address 0 never matches, so a unit without a source register (KELT) is never found by
    // source.
    OutputUnitMap map{};
    for (unsigned unit = 0; output_unit_map(model_of(state, board), unit, &map); ++unit) {
        if ((source ? map.source : map.data) == address && address != 0)
            return static_cast<int>(unit);
    }
    return -1;
}

// The upper half is a write mask for the lower half: with 0x00F0 stored and 0x000F000A written,
// (0x00F0 & ~0xF) | 0xA = 0x00FA.
bool output_data_write(Access &a) {
    if (output_unit_of(a.state, a.board, a.address, false) >= 0) {
        const uint32_t mask = a.value >> 16;
        const uint32_t old = register_value(a.state, a.board, a.address, kPrivate);
        store_register(a.state, a.board, a.address, kPrivate,
                       ((old & ~mask) | (a.value & mask)) & 0xFFFF);
    }
    return false; // the plain register keeps the last word written
}

// The output index is in bits 24-27; only the source code (bits 0-4) and the invert bit 16 are
// kept.
bool output_source_write(Access &a) {
    if (output_unit_of(a.state, a.board, a.address, true) >= 0) {
        const unsigned output = (a.value >> 24) & 0xF;
        store_register(a.state, a.board, a.address, kPrivate + output, a.value & 0x1001F);
    }
    return false;
}

// Writes to the identification register are interrupt commands (re-arm, clear); they never
// change what the register identifies.
bool identification_write(Access &) { return true; }

// --- Handler tables ------------------------------------------------------------------------------

constexpr uint32_t kExact = 0xFFFFFFFF;

} // namespace

// Each slot adds three handlers: input events, output data and output sources.
#define KELTSIM_SLOT_IO(j)                                                                         \
    {slot_base(j) | 0x2300000, kExact, nullptr, input_event_read},                                 \
        {slot_base(j) | 0x1000000, kExact, output_data_write, nullptr}, {                          \
        slot_base(j) | 0x1500000, kExact, output_source_write, nullptr                             \
    }
#define KELTSIM_MUX_IO                                                                             \
    {kMuxConnect, kExact, mux_connect_write, mux_connect_read},                                    \
        {kMuxEvent, kExact, nullptr, mux_event_read}, {                                            \
        kFpgaIdAddress, kExact, identification_write, nullptr                                      \
    }

const RegisterHandler kKeltIoHandlers[2] = {
    {0x23000000, kExact, nullptr, input_event_read},
    {0x10000000, kExact, output_data_write, nullptr},
};
// Three slots of three handlers plus three multiplexer handlers make 12; five slots make 18.
const RegisterHandler kThreeSlotIoHandlers[12] = {KELTSIM_SLOT_IO(0), KELTSIM_SLOT_IO(1),
                                                  KELTSIM_SLOT_IO(2), KELTSIM_MUX_IO};
const RegisterHandler kFiveSlotIoHandlers[18] = {KELTSIM_SLOT_IO(0), KELTSIM_SLOT_IO(1),
                                                 KELTSIM_SLOT_IO(2), KELTSIM_SLOT_IO(3),
                                                 KELTSIM_SLOT_IO(4), KELTSIM_MUX_IO};
// DRN2 has two units at fixed addresses, neither on the slot address pattern.
const RegisterHandler kDrn2IoHandlers[9] = {
    {0x43000000, kExact, nullptr, input_event_read},
    {0x52300000, kExact, nullptr, input_event_read},
    {0x14000000, kExact, output_data_write, nullptr},
    {0x15000000, kExact, output_source_write, nullptr},
    {0x51000000, kExact, output_data_write, nullptr},
    {0x51500000, kExact, output_source_write, nullptr},
    KELTSIM_MUX_IO,
};

#undef KELTSIM_SLOT_IO
#undef KELTSIM_MUX_IO

// Unit numbers are dense from 0; the first unit that returns false ends the scans in this file.
bool input_unit_map(Model model, unsigned unit, InputUnitMap *map) {
    if (model == Model::Kelt) {
        if (unit != 0)
            return false;
        *map = {0x11000000, 0x20000000, 24};
        return true;
    }
    if (model == Model::Drn2) {
        if (unit > 1)
            return false;
        *map = unit == 0 ? InputUnitMap{0x17000000, 0x40000000, 24}
                         : InputUnitMap{0x51100000, 0x52000000, 20};
        return true;
    }
    if (unit >= slot_count(model))
        return false;
    *map = {slot_base(unit) | 0x1100000, slot_base(unit) | 0x2000000, 20};
    return true;
}

// KELT's single output unit has no source register, marked by a source address of 0.
bool output_unit_map(Model model, unsigned unit, OutputUnitMap *map) {
    if (model == Model::Kelt) {
        if (unit != 0)
            return false;
        *map = {0x10000000, 0};
        return true;
    }
    if (model == Model::Drn2) {
        if (unit > 1)
            return false;
        *map = unit == 0 ? OutputUnitMap{0x14000000, 0x15000000}
                         : OutputUnitMap{0x51000000, 0x51500000};
        return true;
    }
    if (unit >= slot_count(model))
        return false;
    *map = {slot_base(unit) | 0x1000000, slot_base(unit) | 0x1500000};
    return true;
}

bool has_multiplexer(Model model) {
    return model == Model::Kelt2 || model == Model::Kelt5 || model == Model::Drc0 ||
           model == Model::Drn2;
}

// Unknown units are ignored. Per input, mask bit i alone selects both edges, bits i and 16 + i
// rising only, bit 16 + i alone falling only. The event word is levels | causes << 8; a full FIFO
// drops it without a lost flag.
void set_input_levels(MachineState *state, int board, unsigned unit, uint8_t levels) {
    InputUnitMap map{};
    if (!input_unit_map(model_of(state, board), unit, &map))
        return;
    const uint32_t old = register_value(state, board, map.input, 0) & 0xFF;
    store_register(state, board, map.input, 0, levels);
    const uint32_t mask = register_value(state, board, map.event_register(2), kPlainSelect);
    uint32_t causes = 0;
    for (unsigned i = 0; i < kInputsPerUnit; ++i) {
        const bool any = (mask >> i) & 1;
        const bool second = (mask >> (16 + i)) & 1;
        const bool was = (old >> i) & 1;
        const bool is = (levels >> i) & 1;
        if (was == is || (!any && !second))
            continue;
        // 1/0 both edges, 1/1 rising only, 0/1 falling only.
        if ((any && !second) || (any && second && is) || (!any && second && !is))
            causes |= 1u << i;
    }
    const uint32_t event_register = map.event_register(3);
    if (causes != 0 && count_events(state, board, event_register) < kEventFifoDepth)
        post_event(state, board, event_register, levels | (causes << 8));
    // Inputs may feed multiplexer sources, so the lines are recomputed after every change, even
    // without an event.
    update_mux(state, board);
}

uint8_t input_levels(const MachineState *state, int board, unsigned unit) {
    InputUnitMap map{};
    if (!input_unit_map(model_of(state, board), unit, &map))
        return 0;
    return static_cast<uint8_t>(register_value(state, board, map.input, 0));
}

// Codes at or beyond kMuxSources are ignored.
void set_mux_signal(MachineState *state, int board, unsigned source, bool level) {
    if (source >= kMuxSources)
        return;
    const uint32_t select = kMuxSignals + source / 32;
    uint32_t word = register_value(state, board, kMuxConnect, select);
    word = level ? (word | (1u << (source % 32))) : (word & ~(1u << (source % 32)));
    store_register(state, board, kMuxConnect, select, word);
    update_mux(state, board);
}

// An unwritten connection reads 0, the off source.
unsigned mux_connection(const MachineState *state, int board, unsigned line) {
    return register_value(state, board, kMuxConnect, kPrivate + line);
}

// Only lines not already off are written, and the lines are recomputed once at the end so any
// edges from the change are still reported.
void disconnect_mux_lines(MachineState *state, int board) {
    if (!has_multiplexer(model_of(state, board)))
        return;
    for (unsigned line = 0; line < kMuxLines; ++line)
        if (mux_connection(state, board, line) != kSourceOff)
            store_register(state, board, kMuxConnect, kPrivate + line, kSourceOff);
    update_mux(state, board);
}

uint32_t mux_line_levels(const MachineState *state, int board, unsigned word) {
    return word < 4 ? register_value(state, board, kMuxConnect, kMuxLevelCache + word) : 0;
}

uint16_t output_data(const MachineState *state, int board, unsigned unit) {
    OutputUnitMap map{};
    if (!output_unit_map(model_of(state, board), unit, &map))
        return 0;
    return static_cast<uint16_t>(register_value(state, board, map.data, kPrivate));
}

uint32_t output_source(const MachineState *state, int board, unsigned unit, unsigned output) {
    OutputUnitMap map{};
    if (!output_unit_map(model_of(state, board), unit, &map) || map.source == 0)
        return 0;
    return register_value(state, board, map.source, kPrivate + output);
}

uint8_t output_levels(const MachineState *state, int board, unsigned unit) {
    const uint16_t data = output_data(state, board, unit);
    uint8_t levels = 0;
    for (unsigned i = 0; i < kOutputsPerUnit; ++i) {
        const uint32_t source = output_source(state, board, unit, i);
        const unsigned code = source & 0x1F;
        bool level =
            code == 0 ? ((data >> i) & 1)
                      : ((mux_line_levels(state, board, (code - 1) / 32) >> ((code - 1) % 32)) & 1);
        if (source & 0x10000)
            level = !level;
        if (level)
            levels |= static_cast<uint8_t>(1u << i);
    }
    return levels;
}

} // namespace keltsim::units
