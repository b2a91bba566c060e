// C interface of the virtual periphery units over keltsim::PeripherySim of the process's machine.
#include "keltsim_periphery_c.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "keltsim_periphery.h"

namespace {

thread_local std::string t_error;
// Sent bytes taken but not yet handed out (a caller's buffer was too small).
thread_local std::string t_sent;

keltsim::PeripherySim &periphery() {
    // Kept for the life of the process, as its machine is: destroyed at exit, it would unmap
    // the state while another thread may still be inside a call and own the state's robust
    // mutex, which would then stay owned by a dead thread for every later process.
    static keltsim::PeripherySim *const sim = new keltsim::PeripherySim(keltsim::Machine::local());
    return *sim;
}

template <class Call> int guarded(Call call) {
    try {
        t_error.clear();
        return call();
    } catch (const std::exception &e) {
        t_error = e.what();
    } catch (...) {
        t_error = "unknown failure";
    }
    return -1;
}

void require(const void *pointer) {
    if (pointer == nullptr)
        throw std::invalid_argument("keltsim: null pointer");
}

} // namespace

extern "C" {

const char *keltsim_periphery_last_error(void) { return t_error.c_str(); }

int keltsim_scheduler_trigger(int board, unsigned unit, unsigned events) {
    return guarded([&] {
        periphery().trigger(board, unit, events);
        return 0;
    });
}

int keltsim_scheduler_move_encoder(int board, unsigned unit, int64_t steps) {
    return guarded([&] {
        periphery().move_encoder(board, unit, steps);
        return 0;
    });
}

int keltsim_scheduler_advance_timer(int board, unsigned unit, uint64_t microseconds) {
    return guarded([&] {
        periphery().advance_timer(board, unit, microseconds);
        return 0;
    });
}

int keltsim_rs422_set_inputs(int board, uint32_t levels) {
    return guarded([&] {
        periphery().set_rs422_inputs(board, levels);
        return 0;
    });
}

int keltsim_display_line(int board, unsigned line, char *text, size_t size) {
    return guarded([&] {
        require(text);
        const std::string shown = periphery().display_line(board, line);
        if (size <= shown.size())
            throw std::invalid_argument("keltsim: the text buffer is too small");
        std::memcpy(text, shown.c_str(), shown.size() + 1);
        return 0;
    });
}

int keltsim_rs232_send(int board, unsigned port, const char *bytes, size_t length) {
    return guarded([&] {
        require(bytes);
        return static_cast<int>(periphery().rs232_send(board, port, std::string(bytes, length)));
    });
}

int keltsim_rs232_take_sent(int board, unsigned port, char *bytes, size_t size) {
    return guarded([&] {
        require(bytes);
        t_sent += periphery().rs232_take_sent(board, port);
        const size_t n = std::min(size, t_sent.size());
        std::memcpy(bytes, t_sent.data(), n);
        t_sent.erase(0, n);
        return static_cast<int>(n);
    });
}

int keltsim_rs232_wait_for_reader(int board, unsigned port, unsigned timeout_ms) {
    return guarded([&] {
        if (!periphery().wait_for_rs232_reader(board, port, std::chrono::milliseconds(timeout_ms)))
            throw std::runtime_error("keltsim: nobody waited for bytes of the port");
        return 0;
    });
}

int keltsim_rs232_cancel_reads(int board, unsigned port) {
    return guarded([&] { return periphery().cancel_rs232_reads(board, port); });
}

} // extern "C"
