// Operations on a machine's state shared by the API, the state loader and the tool.
#pragma once

#include <string>
#include <vector>

#include "keltsim.h"

namespace keltsim {

struct MachineState;

// Adds a board to the machine in dir (state and sysfs entry); returns its index. Throws
// std::runtime_error when the machine is full, the entry name is taken or invalid.
int add_board_to(MachineState *state, const std::string &dir, const BoardSpec &spec);

// machine.conf: one board a line, "board <model> [key=value ...]" with the keys entry, code,
// words, driver, driver_date, fpga, fpga_date, features (numbers decimal or 0x hex, values with
// blanks in double quotes); '#' starts a comment. Throws std::runtime_error naming the line.
std::vector<BoardSpec> parse_config(const std::string &text);
std::string format_config(const std::vector<BoardSpec> &boards);
// Adds the boards of dir/machine.conf (none when the file is missing).
void apply_config_file(MachineState *state, const std::string &dir);
// Writes dir/machine.conf from the boards of the state (for people and the tool).
void write_config_file(const MachineState *state, const std::string &dir);

} // namespace keltsim
