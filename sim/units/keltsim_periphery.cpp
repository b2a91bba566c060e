// Test-side API of the virtual schedulers, LEDs, display and serial lines.
#include "keltsim_periphery.h"

#include <stdexcept>
#include <thread>

#include "fpga.h"
#include "io_scheduler_model.h"
#include "led_model.h"
#include "machine_state.h"
#include "serial_model.h"
#include "status_display_model.h"

namespace keltsim {

namespace {

// A unit's presence on a model, as the model tables carry its handlers.
bool has_schedulers(Model m) {
    // These lists follow the models' handler tables. A model missing from one makes every call for
    // that unit throw std::invalid_argument.
    return m == Model::Kelt2 || m == Model::Kelt5 || m == Model::Drc0 || m == Model::Drn2;
}
bool has_leds(Model m) { return m == Model::Kelt || m == Model::Kelt2 || m == Model::Kelt5; }
bool has_display(Model m) { return m == Model::Drc0; }

} // namespace

// Like IoSim::Impl, it holds the attached shared-state mapping and the Machine. Its checks throw
// std::invalid_argument, naming what is missing. Callers run them under the machine lock before
// touching the state.
struct PeripherySim::Impl {
    StateMapping mapping;
    const Machine *machine;

    MachineState *s() const { return mapping.state(); }

    Model model(int board) const {
        if (board < 0 || board >= kStateBoards || !s()->boards[board].used)
            throw std::invalid_argument("keltsim: no board " + std::to_string(board));
        return static_cast<Model>(s()->boards[board].model);
    }
    void require(bool present, const char *what) const {
        if (!present)
            throw std::invalid_argument(std::string("keltsim: the board has no ") + what);
    }
    // Units run from 0 to io_scheduler::kMaxSchedulers - 1, and the message gives that range as 0
    // to 15.
    void scheduler(int board, unsigned unit) const {
        require(has_schedulers(model(board)), "I/O schedulers");
        if (unit >= io_scheduler::kMaxSchedulers)
            throw std::invalid_argument("keltsim: schedulers are 0 to 15");
    }
    void leds(int board, unsigned led) const {
        require(has_leds(model(board)), "status LEDs");
        if (led >= led::kLeds)
            throw std::invalid_argument("keltsim: LEDs are 0 to 5");
    }
    void display(int board, unsigned line) const {
        require(has_display(model(board)), "status display");
        if (line >= status_display::kLines)
            throw std::invalid_argument("keltsim: lines are 0 and 1");
    }
    void rs422(int board) const { require(serial::has_rs422(model(board)), "RS-422 lines"); }
    void rs232(int board, unsigned port) const {
        require(serial::has_rs232(model(board)), "RS-232 ports");
        if (port >= serial::kRs232Ports)
            throw std::invalid_argument("keltsim: ports are 0 and 1");
    }
};

PeripherySim::PeripherySim(const Machine &machine)
    : impl_(new Impl{StateMapping::attach(machine.dir()), &machine}) {}
PeripherySim::~PeripherySim() = default;
PeripherySim::PeripherySim(PeripherySim &&) noexcept = default;
PeripherySim &PeripherySim::operator=(PeripherySim &&) noexcept = default;

// --- I/O schedulers ------------------------------------------------------------------------------

void PeripherySim::set_scheduler_capability(int board, unsigned unit, uint32_t bits) {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    io_scheduler::set_capability(impl_->s(), board, unit, bits);
}

// Each advance is followed by wake_all so that reads blocked on scheduler state are woken to
// re-examine it. set_scheduler_capability does not wake anyone.
void PeripherySim::trigger(int board, unsigned unit, unsigned events) {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    io_scheduler::advance(impl_->s(), board, unit, io_scheduler::Counter::Trigger, events);
    wake_all(impl_->s());
}

void PeripherySim::move_encoder(int board, unsigned unit, int64_t steps) {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    io_scheduler::advance(impl_->s(), board, unit, io_scheduler::Counter::Encoder, steps);
    wake_all(impl_->s());
}

// The timer counter takes a signed step, so the microsecond count is converted to int64_t.
void PeripherySim::advance_timer(int board, unsigned unit, uint64_t microseconds) {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    io_scheduler::advance(impl_->s(), board, unit, io_scheduler::Counter::Timer,
                          static_cast<int64_t>(microseconds));
    wake_all(impl_->s());
}

// The pulses are copied into the public SchedulerPulse type while the lock is held, so the
// returned vector refers to nothing in the shared state.
std::vector<SchedulerPulse> PeripherySim::scheduler_pulses(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    std::vector<SchedulerPulse> out;
    for (const io_scheduler::Pulse &p : io_scheduler::pulses(impl_->s(), board, unit))
        out.push_back({p.position, p.outputs, p.timer_us, p.delay_us, p.on_time_us});
    return out;
}

unsigned PeripherySim::scheduler_fill_level(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    return io_scheduler::fill_level(impl_->s(), board, unit);
}

bool PeripherySim::scheduler_running(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    return io_scheduler::running(impl_->s(), board, unit);
}

uint32_t PeripherySim::scheduler_outputs(int board, unsigned unit) const {
    StateLock lock(impl_->s());
    impl_->scheduler(board, unit);
    return io_scheduler::output_levels(impl_->s(), board, unit);
}

// --- Status LEDs ---------------------------------------------------------------------------------

unsigned PeripherySim::led_mode(int board, unsigned led) const {
    StateLock lock(impl_->s());
    impl_->leds(board, led);
    return led::mode(impl_->s(), board, led);
}

// LED 0 is passed only to check that the board has LEDs at all; generators are 0 and 1.
LedGenerator PeripherySim::led_generator(int board, unsigned generator) const {
    StateLock lock(impl_->s());
    impl_->leds(board, 0);
    if (generator > 1)
        throw std::invalid_argument("keltsim: generators are 0 and 1");
    const led::Generator g = led::generator(impl_->s(), board, generator);
    return {g.pulses, g.on_ms, g.off_ms, g.pause_ms};
}

// The LED's state is evaluated at the given time t_ms.
bool PeripherySim::led_lit(int board, unsigned led, uint64_t t_ms) const {
    StateLock lock(impl_->s());
    impl_->leds(board, led);
    return led::lit(impl_->s(), board, led, t_ms);
}

// --- Status display ------------------------------------------------------------------------------

std::string PeripherySim::display_line(int board, unsigned line) const {
    StateLock lock(impl_->s());
    impl_->display(board, line);
    return status_display::text(impl_->s(), board, line);
}

std::string PeripherySim::display_codes(int board, unsigned line) const {
    StateLock lock(impl_->s());
    impl_->display(board, line);
    return status_display::codes(impl_->s(), board, line);
}

unsigned PeripherySim::display_auto_texts(int board) const {
    StateLock lock(impl_->s());
    impl_->display(board, 0);
    return status_display::auto_texts(impl_->s(), board);
}

bool PeripherySim::display_software_access(int board) const {
    StateLock lock(impl_->s());
    impl_->display(board, 0);
    return status_display::software_access(impl_->s(), board);
}

// --- RS-422 --------------------------------------------------------------------------------------

void PeripherySim::set_rs422_inputs(int board, uint32_t levels) {
    StateLock lock(impl_->s());
    impl_->rs422(board);
    serial::set_rs422_inputs(impl_->s(), board, levels);
    wake_all(impl_->s());
}

uint32_t PeripherySim::rs422_values(int board) const {
    StateLock lock(impl_->s());
    impl_->rs422(board);
    return serial::rs422_values(impl_->s(), board);
}

// Only outputs 0, 1 and 2 are accepted.
uint32_t PeripherySim::rs422_source(int board, unsigned output) const {
    StateLock lock(impl_->s());
    impl_->rs422(board);
    if (output >= 3)
        throw std::invalid_argument("keltsim: RS-422 outputs are 0 to 2");
    return serial::rs422_source(impl_->s(), board, output);
}

uint32_t PeripherySim::rs422_outputs(int board) const {
    StateLock lock(impl_->s());
    impl_->rs422(board);
    return serial::rs422_levels(impl_->s(), board);
}

// --- RS-232 --------------------------------------------------------------------------------------

uint32_t PeripherySim::rs232_configuration(int board, unsigned port) const {
    StateLock lock(impl_->s());
    impl_->rs232(board, port);
    return serial::rs232_configuration(impl_->s(), board, port);
}

// The test's bytes go to the board's receive side. The return value is the count the serial model
// took, which can be less than bytes.size().
size_t PeripherySim::rs232_send(int board, unsigned port, const std::string &bytes) {
    StateLock lock(impl_->s());
    impl_->rs232(board, port);
    const size_t taken = serial::rs232_receive(impl_->s(), board, port, bytes);
    wake_all(impl_->s());
    return taken;
}

unsigned PeripherySim::rs232_waiting(int board, unsigned port) const {
    StateLock lock(impl_->s());
    impl_->rs232(board, port);
    return serial::rs232_received_waiting(impl_->s(), board, port);
}

std::string PeripherySim::rs232_take_sent(int board, unsigned port) {
    StateLock lock(impl_->s());
    impl_->rs232(board, port);
    std::string sent = serial::rs232_take_sent(impl_->s(), board, port);
    wake_all(impl_->s()); // a transmitter waiting for room
    return sent;
}

// Takes once even with a zero timeout, then polls every 2 ms, each take locking on its own. For
// example, with n = 4, a first take of 3 bytes and a second of 2 returns 5 bytes. When the
// deadline passes first, fewer than n come back.
std::string PeripherySim::rs232_wait_sent(int board, unsigned port, size_t n,
                                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string sent = rs232_take_sent(board, port);
    while (sent.size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sent += rs232_take_sent(board, port);
    }
    return sent;
}

// Only the port check runs under the lock; the wait runs after it is released. Unlike the I/O
// waiters, any pending read of the receive register counts, with no mask condition.
bool PeripherySim::wait_for_rs232_reader(int board, unsigned port,
                                         std::chrono::milliseconds timeout) const {
    {
        StateLock lock(impl_->s());
        impl_->rs232(board, port);
    }
    return impl_->machine->wait_for_pending_reads(1, timeout, board,
                                                  serial::rs232_receive_register(port));
}

// Pending reads already cancelled are skipped, so the returned count holds only the reads ended by
// this call (0 when there are none). wake_all then lets the blocked readers see their flag.
int PeripherySim::cancel_rs232_reads(int board, unsigned port) {
    StateLock lock(impl_->s());
    impl_->rs232(board, port);
    int ended = 0;
    for (PendingRecord &p : impl_->s()->pending) {
        if (p.used && p.board == board && p.address == serial::rs232_receive_register(port) &&
            !p.cancelled) {
            p.cancelled = 1;
            ++ended;
        }
    }
    wake_all(impl_->s());
    return ended;
}

} // namespace keltsim
