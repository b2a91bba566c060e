// C interface of the virtual PoE microcontrollers over keltsim::I2cSim of the process's machine.
#include "keltsim_i2c_c.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "c_api.h"
#include "keltsim_i2c.h"

namespace {

thread_local std::string t_error;

keltsim::I2cSim &i2c() {
    // Kept for the life of the process, as its machine is: destroyed at exit, it would unmap
    // the state while another thread may still be inside a call and own the state's robust
    // mutex, which would then stay owned by a dead thread for every later process.
    static keltsim::I2cSim *const sim = new keltsim::I2cSim(keltsim::Machine::local());
    return *sim;
}

// Runs call; -1 with its failure text when it throws (the text is cleared first).
template <class Call> int guarded(Call call) {
    t_error.clear();
    return keltsim::c_api::guarded(t_error, call);
}

uint8_t byte_argument(unsigned value, const char *what) {
    if (value > 0xFF)
        throw std::invalid_argument(std::string("keltsim i2c: ") + what + " is one byte");
    return static_cast<uint8_t>(value);
}

} // namespace

extern "C" {

const char *keltsim_i2c_last_error(void) { return t_error.c_str(); }

int keltsim_mcu_u32(int board, unsigned position, uint32_t address, uint32_t *value) {
    return guarded([&] {
        if (value == nullptr)
            throw std::invalid_argument("keltsim i2c: null pointer");
        *value = i2c().mcu_u32(board, position, address);
        return 0;
    });
}

int keltsim_set_mcu_u32(int board, unsigned position, uint32_t address, uint32_t value) {
    return guarded([&] {
        i2c().set_mcu_u32(board, position, address, value);
        return 0;
    });
}

int keltsim_mcu_action_applied(int board, unsigned position, unsigned command) {
    return guarded([&] { return i2c().mcu_action_applied(board, position, command) ? 1 : 0; });
}

int keltsim_set_poe_port(int board, unsigned position, unsigned port, unsigned state,
                         unsigned power_class, uint32_t error_flags) {
    return guarded([&] {
        i2c().set_poe_port(board, position, port, byte_argument(state, "the state"),
                           byte_argument(power_class, "the power class"), error_flags);
        return 0;
    });
}

int keltsim_add_i2c_slave(int board, unsigned address) {
    return guarded([&] {
        i2c().add_register_slave(board, keltsim::I2cBus::full(),
                                 byte_argument(address, "the address"));
        return 0;
    });
}

int keltsim_set_i2c_slave_bytes(int board, unsigned address, unsigned reg, const uint8_t *bytes,
                                size_t count) {
    return guarded([&] {
        if (bytes == nullptr && count > 0)
            throw std::invalid_argument("keltsim i2c: null pointer");
        i2c().set_slave_bytes(board, keltsim::I2cBus::full(), byte_argument(address, "the address"),
                              byte_argument(reg, "the register"),
                              std::vector<uint8_t>(bytes, bytes + count));
        return 0;
    });
}

} // extern "C"
