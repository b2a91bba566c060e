// C interface of the test API: thin wrappers over keltsim::Machine::local().
#include "keltsim_c.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "c_api.h"
#include "i2c/keltsim_i2c.h"
#include "keltsim.h"
#include "machine_ops.h"

namespace {

// Error text for keltsim_last_error, kept per thread so that one thread's failure does not
// overwrite another's message; every wrapper below hands it to c_api::guarded.
thread_local std::string t_error = "no error";

// Binds the calling thread's t_error to c_api::guarded, so no entry point has to name it. The
// callable's int result (0 or a count) is what the wrappers give back.
template <typename F> int guarded(F &&f) {
    return keltsim::c_api::guarded(t_error, std::forward<F>(f));
}

using keltsim::c_api::copy_out;

// Machine::local builds the process machine on first use and can throw, so each use below sits
// inside a guarded lambda.
keltsim::Machine &local() { return keltsim::Machine::local(); }

} // namespace

extern "C" {

// The pointer refers into the calling thread's string, so a later failing call on the same thread
// can change or replace the text it points to.
const char *keltsim_last_error(void) { return t_error.c_str(); }

const char *keltsim_dir(void) {
    // Stays "" when setting up the process machine throws, which is the header's "none could be
    // set up" case.
    const char *dir = "";
    guarded([&] {
        dir = local().dir().c_str(); // the process machine lives until exit
        return 0;
    });
    return dir;
}

int keltsim_reset(void) {
    return guarded([] {
        local().reset();
        return 0;
    });
}

int keltsim_add_board(const char *description) {
    return guarded([&] {
        // The "board " prefix turns the description into one machine.conf line. A null description
        // gives "board ", which splits to the single word "board", and parse_config rejects that
        // line because it lacks a model.
        auto boards =
            keltsim::parse_config(std::string("board ") + (description ? description : ""));
        // Text holding a newline can yield two board lines, or none when it is only a comment. For
        // example, "kelt2\nboard kelt2" parses to two specs, and both cases are refused here.
        if (boards.size() != 1)
            throw std::runtime_error("keltsim: expected one board description");
        return local().add_board(boards[0]);
    });
}

int keltsim_unplug(int board) {
    return guarded([&] {
        local().unplug(board);
        return 0;
    });
}

int keltsim_plug(int board) {
    return guarded([&] {
        local().plug(board);
        return 0;
    });
}

int keltsim_set_driver_unloaded(int unloaded) {
    return guarded([&] {
        local().set_driver_unloaded(unloaded != 0);
        return 0;
    });
}

int keltsim_set_register(int board, uint32_t address, uint32_t select, uint32_t value) {
    return guarded([&] {
        local().set_register(board, address, select, value);
        return 0;
    });
}

int keltsim_add_strobe_led(int board, unsigned channel, int32_t gain_milli, int32_t offset_code,
                           int32_t limit_ma, int32_t noise_ma) {
    return guarded([&] {
        keltsim::I2cSim::LedModel model;
        // The gain arrives scaled by 1000 to stay an integer: gain_milli 1500 becomes 1.5 mA per
        // DAC code.
        model.gain_ma_per_code = gain_milli / 1000.0;
        model.offset_code = offset_code;
        model.limit_ma = limit_ma;
        model.noise_ma = noise_ma;
        // A new I2cSim is built over the process machine on each call; it is not kept between
        // calls.
        keltsim::I2cSim(local()).add_strobe_led(board, channel, model);
        return 0;
    });
}

int keltsim_strobe_dac_code(int board, unsigned channel, uint32_t *code) {
    return guarded([&] {
        // The pointer is checked before the register is looked up, so a null pointer fails without
        // touching the machine.
        if (code == nullptr)
            throw std::runtime_error("keltsim: null code pointer");
        *code = keltsim::I2cSim(local()).led_dac_code(board, channel);
        return 0;
    });
}

int keltsim_get_register(int board, uint32_t address, uint32_t select, uint32_t *value) {
    return guarded([&] {
        if (value == nullptr)
            throw std::runtime_error("keltsim: null value pointer");
        *value = local().get_register(board, address, select);
        return 0;
    });
}

int keltsim_set_blocking(int board, uint32_t address, int blocking) {
    return guarded([&] {
        local().set_blocking(board, address, blocking != 0);
        return 0;
    });
}

int keltsim_post_event(int board, uint32_t address, uint32_t value) {
    return guarded([&] {
        local().post_event(board, address, value);
        return 0;
    });
}

int keltsim_inject(const char *op, int is_errno, long value, int board, int ioctl_nr,
                   uint32_t times) {
    return guarded([&] {
        // Only these four names are accepted, and they are compared exactly and case-sensitively.
        // Machine::inject also takes Op::List, but this entry point cannot reach it, and any other
        // name falls through to the throw below.
        static const std::pair<const char *, keltsim::Op> kOps[] = {{"open", keltsim::Op::Open},
                                                                    {"write", keltsim::Op::Write},
                                                                    {"read", keltsim::Op::Read},
                                                                    {"ioctl", keltsim::Op::Ioctl}};
        for (const auto &[name, kind] : kOps) {
            if (op != nullptr && std::strcmp(op, name) == 0) {
                // A nonzero is_errno makes value an errno, narrowed to int; otherwise the whole
                // long is the result the call answers.
                keltsim::Fault f = is_errno
                                       ? keltsim::Fault::error(kind, static_cast<int>(value), times)
                                       : keltsim::Fault::result(kind, value, times);
                local().inject(f.on_board(board).on_ioctl(ioctl_nr));
                return 0;
            }
        }
        throw std::runtime_error("keltsim: faults apply to open, write, read and ioctl only");
    });
}

int keltsim_clear_faults(void) {
    return guarded([] {
        local().clear_faults();
        return 0;
    });
}

int keltsim_pending_reads(void) {
    // Counting goes through pending_reads, which also drops records whose reader process has died,
    // so a killed reader is never counted.
    return guarded([] { return static_cast<int>(local().pending_reads().size()); });
}

int keltsim_wait_for_pending_reads(unsigned n, unsigned timeout_ms) {
    return guarded([&] {
        // Polls until n blocked reads are seen or the timeout passes; a timeout becomes a thrown
        // error, so the caller sees a failure rather than a count.
        if (local().wait_for_pending_reads(n, std::chrono::milliseconds(timeout_ms)))
            return 0;
        throw std::runtime_error("keltsim: fewer reads than expected are pending");
    });
}

uint64_t keltsim_log_mark(void) {
    // If the machine cannot be reached this stays 0, the same mark that an empty log gives.
    uint64_t mark = 0;
    guarded([&] {
        mark = local().log_mark();
        return 0;
    });
    return mark;
}

size_t keltsim_log_text(uint64_t since, char *buf, size_t size) {
    // If reading the log throws, text stays empty, and that empty text is what copy_out receives.
    std::string text;
    guarded([&] {
        for (const auto &e : local().log(since))
            text += keltsim::to_string(e) + "\n";
        return 0;
    });
    return copy_out(text, buf, size);
}

size_t keltsim_registry_shm_name(char *buf, size_t size) {
    std::string name;
    guarded([&] {
        // As with the log text, a failure leaves name empty before it is copied out.
        name = local().registry_shm_name();
        return 0;
    });
    return copy_out(name, buf, size);
}

size_t keltsim_registry_sem_name(char *buf, size_t size) {
    std::string name;
    guarded([&] {
        name = local().registry_sem_name();
        return 0;
    });
    return copy_out(name, buf, size);
}

} // extern "C"
