// keltsim_io: drives the digital inputs and shows the outputs and multiplexer lines of a virtual
// controller while a program uses it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "keltsim.h"
#include "units/keltsim_io.h"

namespace {

const char kUsage[] =
    "usage: keltsim_io DIR COMMAND ...\n"
    "  inputs DIR BOARD UNIT LEVELS [--when-waiting MS]\n"
    "        drive the eight inputs of a digital input unit (LEVELS 0x00-0xFF); with\n"
    "        --when-waiting, first wait up to MS ms for a thread waiting for its events\n"
    "  signal DIR BOARD SOURCE 0|1     drive a multiplexer source (strobe, SYNC, ...)\n"
    "  outputs DIR BOARD UNIT          levels at the pins of a digital output unit\n"
    "  lines DIR BOARD                 levels of multiplexer lines 0-31\n";

unsigned long number(const std::string &text) {
    size_t used = 0;
    const unsigned long value = std::stoul(text, &used, 0);
    if (used != text.size())
        throw std::invalid_argument("not a number: " + text);
    return value;
}

int run(const std::vector<std::string> &a) {
    if (a.size() < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string &cmd = a[0];
    keltsim::Machine machine = keltsim::Machine::open(a[1]);
    keltsim::IoSim io(machine);
    const std::vector<std::string> rest(a.begin() + 2, a.end());
    if (cmd == "inputs" &&
        (rest.size() == 3 || (rest.size() == 5 && rest[3] == "--when-waiting"))) {
        const int board = static_cast<int>(number(rest[0]));
        const unsigned unit = static_cast<unsigned>(number(rest[1]));
        if (rest.size() == 5 &&
            !io.wait_for_input_waiter(board, unit, std::chrono::milliseconds(number(rest[4])))) {
            std::fprintf(stderr, "keltsim_io: nobody waited for events of unit %u\n", unit);
            return 1;
        }
        io.set_inputs(board, unit, static_cast<uint8_t>(number(rest[2])));
    } else if (cmd == "signal" && rest.size() == 3) {
        io.set_signal(static_cast<int>(number(rest[0])), static_cast<unsigned>(number(rest[1])),
                      number(rest[2]) != 0);
    } else if (cmd == "outputs" && rest.size() == 2) {
        std::printf("0x%02X\n", io.outputs(static_cast<int>(number(rest[0])),
                                           static_cast<unsigned>(number(rest[1]))));
    } else if (cmd == "lines" && rest.size() == 1) {
        std::printf("0x%08X\n", io.lines(static_cast<int>(number(rest[0]))));
    } else {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "keltsim_io: %s\n", e.what());
        return 1;
    }
}
