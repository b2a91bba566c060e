// keltsim_models: puts hardware models and I/O modules into an existing virtual machine.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "i2c/keltsim_i2c.h"
#include "keltsim.h"
#include "models/model_boards.h"
#include "tool_support.h"

namespace {

const char kUsage[] =
    "usage: keltsim_models COMMAND DIR [ARGS]\n"
    "  add DIR ENTITY [PARENT_BOARD [POSITION]]  put a hardware entity into the machine; boards\n"
    "                                            behind a controller go behind PARENT_BOARD\n"
    "  module DIR BOARD SLOT MODULE              MODULE: dio, trigger_strobe or empty\n"
    "  led DIR BOARD CHANNEL MA_PER_CODE CODE0   an LED on strobe CHANNEL: MA_PER_CODE mA per\n"
    "                                            DAC code above code CODE0\n"
    "  mcu DIR BOARD [POSITION]                  the PoE microcontroller behind BOARD: the\n"
    "                                            version it runs, whether it answers, and its\n"
    "                                            flash and boot events\n"
    "  mcu_power_cycle DIR BOARD [POSITION]      switches that microcontroller off and on: it\n"
    "                                            boots from its flash\n"
    "  poe DIR BOARD POSITION PORT STATE [CLASS [FLAGS]]\n"
    "                                            a port of that PoE board: STATE off,\n"
    "                                            searching, powered or off_maxpwr; power CLASS;\n"
    "                                            error FLAGS (1 NCSI, 2 class, 4 voltage, 8\n"
    "                                            current, 16 thermal)\n"
    "entities: kelt kelt2 kelt2_poe kelt2_cl kelt4 kelt5 kelt5_poe kelt5_cl pcie_cl pcie_poe\n"
    "          drc0 drn2\n"
    "BOARD and PARENT_BOARD are board indexes as `keltsim show DIR` lists them; SLOT counts from\n"
    "0. Example: a digital I/O module in slot 0 of board 0 (its unit 0):\n"
    "  keltsim_models module DIR 0 0 dio\n";

using keltsim::tools::UsageError;

// Pairs a command-line name with its entity. kEntities feeds both the lookup in entity_of and the
// list in its error message.
struct Named {
    const char *name;
    keltsim::Entity entity;
};
constexpr Named kEntities[] = {
    {"kelt", keltsim::Entity::Kelt},          {"kelt2", keltsim::Entity::Kelt2},
    {"kelt2_poe", keltsim::Entity::Kelt2PoE}, {"kelt2_cl", keltsim::Entity::Kelt2Cl},
    {"kelt4", keltsim::Entity::Kelt4},        {"kelt5", keltsim::Entity::Kelt5},
    {"kelt5_poe", keltsim::Entity::Kelt5PoE}, {"kelt5_cl", keltsim::Entity::Kelt5Cl},
    {"pcie_cl", keltsim::Entity::PcieCl},     {"pcie_poe", keltsim::Entity::PciePoE},
    {"drc0", keltsim::Entity::Drc0},          {"drn2", keltsim::Entity::Drn2},
};

// Linear, exact, case-sensitive search. On a miss it throws with every accepted name listed.
keltsim::Entity entity_of(const std::string &name) {
    for (const Named &n : kEntities) {
        if (name == n.name)
            return n.entity;
    }
    std::vector<std::string> names;
    for (const Named &n : kEntities)
        names.push_back(n.name);
    throw std::invalid_argument("unknown entity \"" + name + "\"; the entities are " +
                                keltsim::tools::list_of(names));
}

// Only the three spellings dio, trigger_strobe and empty are accepted; anything else throws.
keltsim::IoModule module_of(const std::string &name) {
    if (name == "dio")
        return keltsim::IoModule::DigitalIo;
    if (name == "trigger_strobe")
        return keltsim::IoModule::TriggerStrobe;
    if (name == "empty")
        return keltsim::IoModule::Empty;
    throw std::invalid_argument("unknown module \"" + name +
                                "\"; the modules are dio, trigger_strobe or empty");
}

// A state's index in kStates is the code passed on: off 0, searching 1, powered 2, off_maxpwr 3.
uint8_t poe_state_of(const std::string &name) {
    static const char *const kStates[] = {"off", "searching", "powered", "off_maxpwr"};
    for (uint8_t i = 0; i < 4; ++i)
        if (name == kStates[i])
            return i;
    throw std::invalid_argument("unknown PoE state \"" + name +
                                "\"; the states are off, searching, powered and off_maxpwr");
}

int run(const std::vector<std::string> &args) {
    using keltsim::tools::parse_board;
    using keltsim::tools::parse_number;
    if (keltsim::tools::is_help(args)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // An empty argument list fails here, before the command name is read.
    if (args.empty())
        throw UsageError("no command given");
    if (args[0] != "add" && args[0] != "module" && args[0] != "led" && args[0] != "mcu" &&
        args[0] != "mcu_power_cycle" && args[0] != "poe") {
        throw UsageError("unknown command \"" + args[0] +
                         "\"; the commands are add, module, led, mcu, mcu_power_cycle and poe");
    }
    // Every command needs DIR and at least one more argument, so fewer than three arguments fail
    // before the per-command checks.
    if (args.size() < 3)
        throw UsageError(args[0] + ": wrong arguments");
    // add accepts 3 to 5 arguments; a sixth argument sends it to the final error.
    if (args[0] == "add" && args.size() <= 5) {
        // Names and numbers first: nothing is opened for a mistyped command.
        const keltsim::Entity entity = entity_of(args[2]);
        // -1 stands for no parent board when PARENT_BOARD is omitted. POSITION defaults to 0.
        const int parent = args.size() > 3 ? parse_board(args[3]) : -1;
        const unsigned position = args.size() > 4 ? parse_number(args[4], "POSITION") : 0;
        keltsim::Machine machine = keltsim::tools::open_machine(args[1]);
        keltsim::I2cSim i2c(machine);
        keltsim::ModelBoards boards(machine, i2c);
        // place.position is optional and printed only when set, giving "NAME on board 1" or "NAME
        // on board 1, position 2".
        const keltsim::EntityPlace place = boards.add(entity, parent, position);
        std::printf("%s on board %d", keltsim::entity_name(entity), place.board);
        if (place.position)
            std::printf(", position %u", *place.position);
        std::printf("\n");
        return 0;
    }
    // module needs exactly BOARD, SLOT and MODULE after DIR, and all three are parsed before the
    // machine is opened.
    if (args[0] == "module" && args.size() == 5) {
        const int board = parse_board(args[2]);
        const unsigned slot = parse_number(args[3], "SLOT");
        const keltsim::IoModule module = module_of(args[4]);
        keltsim::Machine machine = keltsim::tools::open_machine(args[1]);
        keltsim::I2cSim i2c(machine);
        keltsim::ModelBoards boards(machine, i2c);
        boards.set_module(board, slot, module);
        return 0;
    }
    if (args[0] == "led" && args.size() == 6) {
        const int board = parse_board(args[2]);
        const unsigned channel = parse_number(args[3], "CHANNEL");
        // Gain and offset come from the command line, but the noise is fixed at 3 mA. CODE0 is
        // parsed as an unsigned number and then cast to int.
        keltsim::I2cSim::LedModel led;
        led.gain_ma_per_code = parse_number(args[4], "MA_PER_CODE");
        led.offset_code = static_cast<int>(parse_number(args[5], "CODE0"));
        led.noise_ma = 3;
        keltsim::Machine machine = keltsim::tools::open_machine(args[1]);
        // A temporary I2cSim serves this single call.
        keltsim::I2cSim(machine).add_strobe_led(board, channel, led);
        return 0;
    }
    // mcu and mcu_power_cycle share their parsing: 3 or 4 arguments, with POSITION defaulting to
    // 0. The power cycle prints nothing. The query prints the version, whether the microcontroller
    // answers, and one line for each event.
    if ((args[0] == "mcu" || args[0] == "mcu_power_cycle") && args.size() <= 4) {
        const int board = parse_board(args[2]);
        const unsigned position = args.size() > 3 ? parse_number(args[3], "POSITION") : 0;
        keltsim::Machine machine = keltsim::tools::open_machine(args[1]);
        keltsim::I2cSim i2c(machine);
        if (args[0] == "mcu_power_cycle") {
            i2c.power_cycle_mcu(board, position);
            return 0;
        }
        std::printf("version %s\n", i2c.mcu_running_version(board, position).c_str());
        std::printf("answers %s\n", i2c.mcu_answers(board, position) ? "yes" : "no");
        for (const keltsim::McuEvent &event : i2c.mcu_events(board, position))
            std::printf("event %s\n", keltsim::to_string(event).c_str());
        return 0;
    }
    // poe takes 6 to 8 arguments. CLASS and FLAGS default to 0 when omitted.
    if (args[0] == "poe" && args.size() >= 6 && args.size() <= 8) {
        const int board = parse_board(args[2]);
        const unsigned position = parse_number(args[3], "POSITION");
        const unsigned port = parse_number(args[4], "PORT");
        const uint8_t state = poe_state_of(args[5]);
        const unsigned power_class = args.size() > 6 ? parse_number(args[6], "CLASS") : 0;
        const unsigned flags = args.size() > 7 ? parse_number(args[7], "FLAGS") : 0;
        // CLASS is checked against 255 because it is narrowed to uint8_t in the call below.
        if (power_class > 0xFF)
            throw std::invalid_argument("CLASS must be a number from 0 to 255");
        keltsim::Machine machine = keltsim::tools::open_machine(args[1]);
        keltsim::I2cSim(machine).set_poe_port(board, position, port, state,
                                              static_cast<uint8_t>(power_class), flags);
        return 0;
    }
    // Reached for a known command whose argument count its branch does not accept, e.g. "module
    // DIR 0 0" with MODULE missing.
    throw UsageError(args[0] + ": wrong arguments");
}

} // namespace

int main(int argc, char **argv) {
    return keltsim::tools::run_tool("keltsim_models", kUsage, argc, argv, run);
}
