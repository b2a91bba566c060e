// C interface of the virtual I/O units over keltsim::IoSim of the process's machine.
#include "keltsim_io_c.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

#include "c_api.h"
#include "keltsim_io.h"

namespace {

thread_local std::string t_error;

keltsim::IoSim &io() {
    // Kept for the life of the process, as its machine is: destroyed at exit, it would unmap
    // the state while another thread may still be inside a call and own the state's robust
    // mutex, which would then stay owned by a dead thread for every later process.
    static keltsim::IoSim *const sim = new keltsim::IoSim(keltsim::Machine::local());
    return *sim;
}

// Runs call; -1 with its failure text when it throws (the text is cleared first).
template <class Call> int guarded(Call call) {
    t_error.clear();
    return keltsim::c_api::guarded(t_error, call);
}

} // namespace

extern "C" {

const char *keltsim_io_last_error(void) { return t_error.c_str(); }

int keltsim_io_set_inputs(int board, unsigned unit, unsigned levels) {
    return guarded([&] {
        if (levels > 0xFF)
            throw std::invalid_argument("keltsim io: levels are 8 bits");
        io().set_inputs(board, unit, static_cast<uint8_t>(levels));
        return 0;
    });
}

int keltsim_io_inputs(int board, unsigned unit) {
    return guarded([&] { return static_cast<int>(io().inputs(board, unit)); });
}

int keltsim_io_outputs(int board, unsigned unit) {
    return guarded([&] { return static_cast<int>(io().outputs(board, unit)); });
}

int keltsim_io_set_signal(int board, unsigned source, int level) {
    return guarded([&] {
        io().set_signal(board, source, level != 0);
        return 0;
    });
}

int keltsim_io_lines(int board, uint32_t *lines) {
    return guarded([&] {
        if (lines == nullptr)
            throw std::invalid_argument("keltsim io: null pointer");
        *lines = io().lines(board);
        return 0;
    });
}

int keltsim_io_wait_for_input_waiter(int board, unsigned unit, unsigned timeout_ms) {
    return guarded([&] {
        if (!io().wait_for_input_waiter(board, unit, std::chrono::milliseconds(timeout_ms)))
            throw std::runtime_error("keltsim io: nobody waited for the unit's events");
        return 0;
    });
}

int keltsim_io_wait_for_mux_waiter(int board, unsigned timeout_ms) {
    return guarded([&] {
        if (!io().wait_for_mux_waiter(board, std::chrono::milliseconds(timeout_ms)))
            throw std::runtime_error("keltsim io: nobody waited for the multiplexer's events");
        return 0;
    });
}

} // extern "C"
