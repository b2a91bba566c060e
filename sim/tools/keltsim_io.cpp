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
#include "tool_support.h"
#include "units/keltsim_io.h"

namespace {

const char kUsage[] =
    "usage: keltsim_io COMMAND DIR ...\n"
    "  inputs DIR BOARD UNIT LEVELS [--when-waiting MS]\n"
    "        drive the eight inputs of a digital input unit (LEVELS 0x00-0xFF); with\n"
    "        --when-waiting, first wait up to MS ms for a thread waiting for its events\n"
    "  signal DIR BOARD SOURCE 0|1     drive a multiplexer source (strobe, SYNC, ...)\n"
    "  outputs DIR BOARD UNIT          levels at the pins of a digital output unit\n"
    "  lines DIR BOARD                 levels of multiplexer lines 0-31\n"
    "BOARD is the board's index as `keltsim show DIR` lists it; UNIT the unit's index on it.\n"
    "Numbers may be written 0x....\n";

using keltsim::tools::parse_board;
using keltsim::tools::parse_number;
using keltsim::tools::UsageError;

// Rejects a missing or unknown command before the machine in DIR is opened. Argument counts are
// checked per command only afterwards, and any count mismatch ends in the final "wrong arguments"
// UsageError.
int run(const std::vector<std::string> &a) {
    if (keltsim::tools::is_help(a)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (a.size() < 2)
        throw UsageError(a.empty() ? "no command given" : "no DIR given");
    const std::string &cmd = a[0];
    if (cmd != "inputs" && cmd != "signal" && cmd != "outputs" && cmd != "lines")
        throw UsageError("unknown command \"" + cmd +
                         "\"; the commands are inputs, signal, outputs and lines");
    keltsim::Machine machine = keltsim::tools::open_machine(a[1]);
    keltsim::IoSim io(machine);
    // Holds the arguments after DIR. For "inputs DIR 0 1 0x0F --when-waiting 500" it is {"0", "1",
    // "0x0F", "--when-waiting", "500"}; the option is recognised only in that fourth position.
    const std::vector<std::string> rest(a.begin() + 2, a.end());
    if (cmd == "inputs" &&
        (rest.size() == 3 || (rest.size() == 5 && rest[3] == "--when-waiting"))) {
        const int board = parse_board(rest[0]);
        const unsigned unit = parse_number(rest[1], "UNIT");
        // LEVELS is parsed with a limit of 0xFF, one bit per input, before the cast to uint8_t.
        const uint8_t levels = static_cast<uint8_t>(parse_number(rest[2], "LEVELS", 0xFF));
        // With --when-waiting, the inputs are driven only after a waiting thread was seen. On a
        // timeout nothing is driven and the tool exits 1.
        if (rest.size() == 5 &&
            !io.wait_for_input_waiter(board, unit,
                                      std::chrono::milliseconds(parse_number(rest[4], "MS")))) {
            std::fprintf(stderr, "keltsim_io: nobody waited for events of unit %u\n", unit);
            return 1;
        }
        io.set_inputs(board, unit, levels);
    } else if (cmd == "signal" && rest.size() == 3) {
        // LEVEL is parsed with a limit of 1, and a nonzero value drives the source high.
        io.set_signal(parse_board(rest[0]), parse_number(rest[1], "SOURCE"),
                      parse_number(rest[2], "LEVEL", 1) != 0);
    } else if (cmd == "outputs" && rest.size() == 2) {
        // Output levels are printed as two hex digits, e.g. 0x05.
        std::printf("0x%02X\n", io.outputs(parse_board(rest[0]), parse_number(rest[1], "UNIT")));
    } else if (cmd == "lines" && rest.size() == 1) {
        std::printf("0x%08X\n", io.lines(parse_board(rest[0])));
    } else {
        throw UsageError(cmd + ": wrong arguments");
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    return keltsim::tools::run_tool("keltsim_io", kUsage, argc, argv, run);
}
