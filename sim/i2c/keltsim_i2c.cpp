// Test-side API of the virtual I2C buses over the machine's shared I2C state.
#include "keltsim_i2c.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

#include "i2c_state.h"
#include "mcu_boot_loader_image.h"
#include "tiva_mcu.h"

namespace keltsim {

using namespace i2c;

// Holds the mapping and the table lookups. Every member except the static checks expects the
// caller to hold I2cLock.
struct I2cSim::Impl {
    I2cMapping mapping_;

    I2cState *s() const { return mapping_.state(); }

    static void check_board(int board) {
        if (board < 0 || board >= kBoards)
            throw std::invalid_argument("keltsim i2c: bad board");
    }
    // Only an upper bound is needed because index is unsigned. Indexes 0-15 are simple channels
    // and 16 is the full master.
    static void check_bus(I2cBus bus) {
        if (bus.index >= kBuses)
            throw std::invalid_argument("keltsim i2c: bad bus");
    }

    // Finds only Register slaves. A microcontroller or EEPROM slave at the same board, bus and
    // address is not returned, so this throws for it.
    SlaveRecord &slave(int board, I2cBus bus, uint8_t address) const {
        for (SlaveRecord &r : s()->slaves) {
            if (r.kind == SlaveKind::Register && r.board == board && r.bus == bus.index &&
                r.address == address)
                return r;
        }
        throw std::invalid_argument("keltsim i2c: no register slave at that address");
    }

    McuRecord &mcu(int board, unsigned position) const {
        for (McuRecord &m : s()->mcus) {
            if (m.used && m.board == board && m.position == position)
                return m;
        }
        throw std::invalid_argument("keltsim i2c: no microcontroller at that board and position");
    }

    // Refuses an address already used on that board and bus by a slave of any kind, then takes the
    // first free slot. The record comes back with kind None, so the caller must set kind before
    // releasing the lock. Otherwise the slot still counts as free and the next call can hand it
    // out again.
    SlaveRecord &new_slave(int board, I2cBus bus, uint8_t address) const {
        check_board(board);
        check_bus(bus);
        if (address > 0x7F)
            throw std::invalid_argument("keltsim i2c: address is 7 bits");
        for (SlaveRecord &r : s()->slaves) {
            if (r.kind != SlaveKind::None && r.board == board && r.bus == bus.index &&
                r.address == address)
                throw std::invalid_argument("keltsim i2c: address taken on that bus");
        }
        for (SlaveRecord &r : s()->slaves) {
            if (r.kind == SlaveKind::None) {
                // Clears memory, pointer and EEPROM fields left by an earlier occupant of the
                // slot.
                r = SlaveRecord{};
                r.mcu = -1;
                r.board = static_cast<uint8_t>(board);
                r.bus = bus.index;
                r.address = address;
                return r;
            }
        }
        throw std::runtime_error("keltsim i2c: slave table full");
    }

    void add_fault(FaultKind kind, int board, I2cBus bus, uint8_t address, uint32_t after,
                   unsigned times) const {
        check_board(board);
        check_bus(bus);
        // A zero count adds nothing and does not use up a table entry. kForever is stored
        // unchanged in remaining, which marks a fault that lasts for ever.
        if (times == 0)
            return;
        for (FaultRecord &f : s()->faults) {
            if (f.kind == FaultKind::None) {
                f = FaultRecord{kind, static_cast<uint8_t>(board), bus.index, address, after,
                                times};
                return;
            }
        }
        throw std::runtime_error("keltsim i2c: fault table full");
    }
};

// Prints address and argument in hex and status in decimal.
std::string to_string(const McuFrame &frame) {
    std::ostringstream out;
    out << "frame command=" << unsigned{frame.command} << " length=" << unsigned{frame.length}
        << (frame.valid ? "" : " (invalid)") << std::hex << " address=0x" << frame.address
        << " argument=0x" << frame.argument << std::dec << " status=" << frame.status;
    return out.str();
}

// kNames is indexed by the numeric kind, so its order must follow McuEvent::Kind.
std::string to_string(const McuEvent &event) {
    static const char *const kNames[] = {"power on",
                                         "restart",
                                         "erase",
                                         "program",
                                         "booted",
                                         "in boot loader",
                                         "no boot loader (stopped)"};
    std::ostringstream out;
    out << kNames[static_cast<int>(event.kind)];
    switch (event.kind) {
    case McuEvent::Kind::Erase:
    case McuEvent::Kind::Program:
        out << " block 0x" << std::hex << event.argument;
        break;
    case McuEvent::Kind::Booted:
        out << " firmware version " << event.argument;
        break;
    case McuEvent::Kind::InBootLoader:
        // Shows the boot loader's version constant, not event.argument.
        out << " (version " << kMcuBootLoaderVersion << ")";
        break;
    default:
        break;
    }
    return out.str();
}

// attach throws std::runtime_error when the machine's state file cannot be mapped or is not an I2C
// state file.
I2cSim::I2cSim(const Machine &machine) : impl_(std::make_unique<Impl>()) {
    impl_->mapping_ = I2cMapping::attach(machine.dir());
}
I2cSim::~I2cSim() = default;
I2cSim::I2cSim(I2cSim &&) noexcept = default;
I2cSim &I2cSim::operator=(I2cSim &&) noexcept = default;

void I2cSim::reset() {
    I2cLock lock(impl_->s());
    clear_i2c_state(impl_->s());
}

// The kind is set while the lock from this call is still held, which keeps the slot claimed (see
// new_slave).
void I2cSim::add_register_slave(int board, I2cBus bus, uint8_t address) {
    I2cLock lock(impl_->s());
    impl_->new_slave(board, bus, address).kind = SlaveKind::Register;
}

// Register addresses wrap at 256. reg 0xFE with three bytes writes registers 0xFE, 0xFF and 0x00.
void I2cSim::set_slave_bytes(int board, I2cBus bus, uint8_t address, uint8_t reg,
                             const std::vector<uint8_t> &bytes) {
    I2cLock lock(impl_->s());
    SlaveRecord &r = impl_->slave(board, bus, address);
    for (size_t i = 0; i < bytes.size(); ++i)
        r.memory[(reg + i) & 0xFF] = bytes[i];
}

// Uses the same wrap-around as set_slave_bytes. count may exceed 256, in which case registers
// repeat.
std::vector<uint8_t> I2cSim::slave_bytes(int board, I2cBus bus, uint8_t address, uint8_t reg,
                                         size_t count) const {
    I2cLock lock(impl_->s());
    const SlaveRecord &r = impl_->slave(board, bus, address);
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = r.memory[(reg + i) & 0xFF];
    return bytes;
}

uint8_t I2cSim::slave_pointer(int board, I2cBus bus, uint8_t address) const {
    I2cLock lock(impl_->s());
    return impl_->slave(board, bus, address).pointer;
}

// The first unused record is chosen. new_slave runs before mcu_power_on, so a bad board or a taken
// address throws with the record still unused. slave.mcu links the bus slave at kMcuBaseAddress +
// position to the record.
void I2cSim::add_mcu(int board, unsigned position) {
    I2cLock lock(impl_->s());
    if (position > 1)
        throw std::invalid_argument("keltsim i2c: position is 0 or 1");
    for (int i = 0; i < kMcus; ++i) {
        McuRecord &m = impl_->s()->mcus[i];
        if (m.used)
            continue;
        SlaveRecord &slave = impl_->new_slave(board, I2cBus::full(),
                                              static_cast<uint8_t>(kMcuBaseAddress + position));
        slave.kind = SlaveKind::Mcu;
        slave.mcu = i;
        mcu_power_on(&m, board, static_cast<int>(position));
        return;
    }
    throw std::runtime_error("keltsim i2c: microcontroller table full");
}

// Addresses wrap at 16 bits. 0xFFFE with four bytes writes 0xFFFE, 0xFFFF, 0x0000 and 0x0001.
void I2cSim::set_mcu_memory(int board, unsigned position, uint32_t address,
                            const std::vector<uint8_t> &bytes) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    for (size_t i = 0; i < bytes.size(); ++i)
        m.ram[(address + i) & (kMcuRamBytes - 1)] = bytes[i];
}

std::vector<uint8_t> I2cSim::mcu_memory(int board, unsigned position, uint32_t address,
                                        size_t count) const {
    I2cLock lock(impl_->s());
    const McuRecord &m = impl_->mcu(board, position);
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = m.ram[(address + i) & (kMcuRamBytes - 1)];
    return bytes;
}

// Stores little-endian: 0x12345678 becomes bytes 78 56 34 12 starting at address.
void I2cSim::set_mcu_u32(int board, unsigned position, uint32_t address, uint32_t value) {
    set_mcu_memory(board, position, address,
                   {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                    static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

// Rebuilds the little-endian value written by set_mcu_u32. The lock is held only inside
// mcu_memory.
uint32_t I2cSim::mcu_u32(int board, unsigned position, uint32_t address) const {
    const std::vector<uint8_t> b = mcu_memory(board, position, address, 4);
    return b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Port p's block starts at kMcuPoePorts + 0x100 * p. The error flags fill bytes 0-3, byte 4 is
// left untouched, and state and power class go to bytes 5 and 6. The two writes take the lock
// separately.
void I2cSim::set_poe_port(int board, unsigned position, unsigned port, uint8_t state,
                          uint8_t power_class, uint32_t error_flags) {
    constexpr uint32_t kPortBytes = 0x100;
    constexpr uint32_t kStateByte = 5; // then the power class
    if (port >= i2c::kMcuPoePortCount)
        throw std::invalid_argument("PoE port " + std::to_string(port) + " does not exist (0-" +
                                    std::to_string(i2c::kMcuPoePortCount - 1) + ")");
    const uint32_t block = i2c::kMcuPoePorts + kPortBytes * port;
    set_mcu_u32(board, position, block, error_flags);
    set_mcu_memory(board, position, block + kStateByte, {state, power_class});
}

void I2cSim::set_mcu_version(int board, unsigned position, const std::string &text) {
    I2cLock lock(impl_->s());
    mcu_set_version_text(&impl_->mcu(board, position), text.c_str());
}

// address is checked before the subtraction, so kMcuFlashBytes - address cannot wrap. address
// 0xFFFF0 with 0x20 bytes leaves room for 0x10 and throws. An empty vector at address
// kMcuFlashBytes copies nothing.
void I2cSim::set_mcu_flash(int board, unsigned position, uint32_t address,
                           const std::vector<uint8_t> &bytes) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    if (address > kMcuFlashBytes || bytes.size() > kMcuFlashBytes - address)
        throw std::invalid_argument("keltsim i2c: flash range");
    std::copy(bytes.begin(), bytes.end(), m.flash + address);
}

// Uses the same range rule as set_mcu_flash. count 0 returns an empty vector.
std::vector<uint8_t> I2cSim::mcu_flash(int board, unsigned position, uint32_t address,
                                       size_t count) const {
    I2cLock lock(impl_->s());
    const McuRecord &m = impl_->mcu(board, position);
    if (address > kMcuFlashBytes || count > kMcuFlashBytes - address)
        throw std::invalid_argument("keltsim i2c: flash range");
    return std::vector<uint8_t>(m.flash + address, m.flash + address + count);
}

void I2cSim::set_mcu_busy_reads(int board, unsigned position, uint32_t reads) {
    I2cLock lock(impl_->s());
    impl_->mcu(board, position).busy_reads = reads;
}

void I2cSim::set_mcu_stuck(int board, unsigned position, bool stuck) {
    I2cLock lock(impl_->s());
    impl_->mcu(board, position).stuck = stuck ? 1 : 0;
}

void I2cSim::set_mcu_forced_status(int board, unsigned position, uint32_t status) {
    I2cLock lock(impl_->s());
    impl_->mcu(board, position).forced_status = status;
}

// Replaces any earlier wrong-sync setting rather than adding to it. times 0 turns it off.
void I2cSim::inject_wrong_sync(int board, unsigned position, uint8_t byte, unsigned times) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    m.sync_byte = byte;
    m.sync_faults = times;
}

// frames is a ring indexed by frame_count modulo 128. With frame_count 200, kept is 128 and i runs
// from 72 to 199. That reads slots 72-127 and then 0-71, oldest first.
std::vector<McuFrame> I2cSim::mcu_frames(int board, unsigned position) const {
    I2cLock lock(impl_->s());
    const McuRecord &m = impl_->mcu(board, position);
    const uint32_t kept = std::min<uint32_t>(m.frame_count, kFrameLog);
    std::vector<McuFrame> frames;
    for (uint32_t i = m.frame_count - kept; i < m.frame_count; ++i) {
        const FrameRecord &r = m.frames[i % kFrameLog];
        frames.push_back(
            McuFrame{r.command, r.length, r.valid != 0, r.address, r.argument, r.status});
    }
    return frames;
}

// The log entries are not erased, only hidden by the count. pending_frame -1 detaches a running
// command from its log slot.
void I2cSim::clear_mcu_frames(int board, unsigned position) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    m.frame_count = 0;
    m.pending_frame = -1;
}

// The range check comes first, so a command of kMcuActionCount or more returns false without a
// lookup. It does not throw even when no microcontroller exists there.
bool I2cSim::mcu_action_applied(int board, unsigned position, unsigned command) const {
    I2cLock lock(impl_->s());
    return command < kMcuActionCount && impl_->mcu(board, position).applied[command] != 0;
}

unsigned I2cSim::mcu_restarts(int board, unsigned position) const {
    I2cLock lock(impl_->s());
    return impl_->mcu(board, position).restarts;
}

std::vector<uint8_t> I2cSim::boot_loader_image() { return mcu_boot_loader_image(); }

// Reads six bytes and cuts at the first NUL. A text with no NUL returns all six bytes.
std::string I2cSim::mcu_running_version(int board, unsigned position) const {
    const std::vector<uint8_t> text = mcu_memory(board, position, kMcuVersionText, 6);
    return std::string(text.begin(), std::find(text.begin(), text.end(), 0));
}

bool I2cSim::mcu_answers(int board, unsigned position) const {
    I2cLock lock(impl_->s());
    const McuRecord &m = impl_->mcu(board, position);
    return !m.powered_off && !m.halted;
}

// Clears the power-failure fault (powered_off and commands_left) before booting, so the PowerOn
// boot flow runs on a powered record.
void I2cSim::power_cycle_mcu(int board, unsigned position) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    m.powered_off = 0;
    m.commands_left = 0;
    mcu_boot(&m, McuEventKind::PowerOn);
}

// Uses the same ring reading as mcu_frames, over the newest 256 events.
std::vector<McuEvent> I2cSim::mcu_events(int board, unsigned position) const {
    I2cLock lock(impl_->s());
    const McuRecord &m = impl_->mcu(board, position);
    const uint32_t kept = std::min<uint32_t>(m.event_count, kMcuEventLog);
    std::vector<McuEvent> events;
    for (uint32_t i = m.event_count - kept; i < m.event_count; ++i) {
        const McuEventRecord &r = m.events[i % kMcuEventLog];
        events.push_back(McuEvent{static_cast<McuEvent::Kind>(r.kind), r.argument});
    }
    return events;
}

void I2cSim::clear_mcu_events(int board, unsigned position) {
    I2cLock lock(impl_->s());
    impl_->mcu(board, position).event_count = 0;
}

// Only one failing command is kept per microcontroller, so a new call replaces the previous fault.
void I2cSim::fail_mcu_command(int board, unsigned position, uint8_t command, unsigned times,
                              unsigned skip, uint32_t block) {
    I2cLock lock(impl_->s());
    McuRecord &m = impl_->mcu(board, position);
    m.fail_command = command;
    m.fail_times = times;
    m.fail_skip = skip;
    m.fail_block = block;
}

void I2cSim::nack_address(int board, I2cBus bus, uint8_t address, unsigned times) {
    I2cLock lock(impl_->s());
    impl_->add_fault(FaultKind::NackAddress, board, bus, address, 0, times);
}

void I2cSim::nack_data(int board, I2cBus bus, uint8_t address, unsigned byte_index,
                       unsigned times) {
    I2cLock lock(impl_->s());
    impl_->add_fault(FaultKind::NackData, board, bus, address, byte_index, times);
}

namespace {
// Channel must be below 16. The full master (index 16) has no LED record.
i2c::LedRecord &led_of(i2c::I2cState *s, int board, unsigned channel) {
    if (board < 0 || board >= i2c::kBoards || channel >= static_cast<unsigned>(i2c::kSimpleBuses))
        throw std::out_of_range("keltsim i2c: no such strobe channel");
    return s->leds[board][channel];
}

// Converts to fixed point by truncation toward zero. 10.0 mA per code becomes gain_micro 10000 and
// 0.0005 mA per code squared becomes curve_micro 500. Values below one micro unit become 0.
void apply_model(i2c::LedRecord &led, const I2cSim::LedModel &model) {
    led.gain_micro = static_cast<int32_t>(model.gain_ma_per_code * 1000.0);
    led.offset_code = model.offset_code;
    led.limit_ma = model.limit_ma;
    led.noise_ma = model.noise_ma;
    led.curve_micro = static_cast<int32_t>(model.curve_ma_per_code2 * 1000000.0);
}
} // namespace

// Reinitialising the record also clears dac_code, counters and spikes. The noise generator gets a
// fixed seed that differs per channel (0x5EED + channel).
void I2cSim::add_strobe_led(int board, unsigned channel, const LedModel &model) {
    I2cLock lock(impl_->s());
    i2c::LedRecord &led = led_of(impl_->s(), board, channel);
    led = i2c::LedRecord{};
    led.present = 1;
    led.rng = 0x5EEDu + channel;
    apply_model(led, model);
}

// Changes only the model fields. present, dac_code, counters, spikes and rng stay as they are.
void I2cSim::set_strobe_led(int board, unsigned channel, const LedModel &model) {
    I2cLock lock(impl_->s());
    apply_model(led_of(impl_->s(), board, channel), model);
}

// There is no duplicate check, so the same code added twice takes two entries.
void I2cSim::spike_strobe_led(int board, unsigned channel, uint32_t dac_code, int32_t ma) {
    I2cLock lock(impl_->s());
    i2c::LedRecord &led = led_of(impl_->s(), board, channel);
    if (led.spikes == static_cast<uint32_t>(i2c::kLedSpikes))
        throw std::out_of_range("keltsim i2c: no room for another spike on this strobe channel");
    led.spike_code[led.spikes] = dac_code;
    led.spike_ma[led.spikes] = ma;
    ++led.spikes;
}

uint32_t I2cSim::led_dac_code(int board, unsigned channel) const {
    I2cLock lock(impl_->s());
    return led_of(impl_->s(), board, channel).dac_code;
}

uint32_t I2cSim::led_measurements(int board, unsigned channel) const {
    I2cLock lock(impl_->s());
    return led_of(impl_->s(), board, channel).measurements;
}

// board and bus are checked before the lock is taken. The flag applies to every step on that bus
// until cleared.
void I2cSim::stall(int board, I2cBus bus, bool stalled) {
    Impl::check_board(board);
    Impl::check_bus(bus);
    I2cLock lock(impl_->s());
    impl_->s()->buses[board][bus.index].stalled = stalled ? 1 : 0;
}

// Clears the fault table, stalls, wrong sync bytes, stuck and forced status. It does not clear
// fail_mcu_command settings, busy_reads, LED spikes or the power-failure fields.
void I2cSim::clear_faults() {
    I2cLock lock(impl_->s());
    for (FaultRecord &f : impl_->s()->faults)
        f = FaultRecord{};
    for (auto &board : impl_->s()->buses) {
        for (BusRecord &b : board)
            b.stalled = 0;
    }
    for (McuRecord &m : impl_->s()->mcus) {
        m.sync_faults = 0;
        m.stuck = 0;
        m.forced_status = 0;
    }
}

// A slave index of -1 gives address -1. The phase cast relies on I2cPhase and Phase listing Idle,
// Started and Addressed in the same order.
I2cBusState I2cSim::bus_state(int board, I2cBus bus) const {
    Impl::check_board(board);
    Impl::check_bus(bus);
    I2cLock lock(impl_->s());
    const BusRecord &b = impl_->s()->buses[board][bus.index];
    I2cBusState out;
    out.phase = static_cast<I2cPhase>(b.phase);
    out.slave_address = b.slave >= 0 ? impl_->s()->slaves[b.slave].address : -1;
    out.read = b.read != 0;
    out.data_bytes = b.data_bytes;
    out.steps = b.steps;
    out.last_delay = b.last_delay;
    return out;
}

} // namespace keltsim
