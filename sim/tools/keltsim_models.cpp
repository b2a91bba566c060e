// keltsim_models: puts hardware models and I/O modules into an existing virtual machine.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "i2c/keltsim_i2c.h"
#include "keltsim.h"
#include "models/model_boards.h"

namespace {

const char kUsage[] =
    "usage: keltsim_models COMMAND DIR [ARGS]\n"
    "  add DIR ENTITY [PARENT_BOARD [POSITION]]  put a hardware entity into the machine; boards\n"
    "                                            behind a controller go behind PARENT_BOARD\n"
    "  module DIR BOARD SLOT MODULE              MODULE: dio, trigger_strobe or empty\n"
    "entities: kelt kelt2 kelt2_poe kelt2_cl kelt4 kelt5 kelt5_poe kelt5_cl pcie_cl pcie_poe\n"
    "          drc0 drn2\n";

struct Named {
  const char* name;
  keltsim::Entity entity;
};
constexpr Named kEntities[] = {
    {"kelt", keltsim::Entity::Kelt},        {"kelt2", keltsim::Entity::Kelt2},
    {"kelt2_poe", keltsim::Entity::Kelt2PoE}, {"kelt2_cl", keltsim::Entity::Kelt2Cl},
    {"kelt4", keltsim::Entity::Kelt4},      {"kelt5", keltsim::Entity::Kelt5},
    {"kelt5_poe", keltsim::Entity::Kelt5PoE}, {"kelt5_cl", keltsim::Entity::Kelt5Cl},
    {"pcie_cl", keltsim::Entity::PcieCl},    {"pcie_poe", keltsim::Entity::PciePoE},
    {"drc0", keltsim::Entity::Drc0},        {"drn2", keltsim::Entity::Drn2},
};

keltsim::Entity entity_of(const std::string& name) {
  for (const Named& n : kEntities) {
    if (name == n.name) return n.entity;
  }
  throw std::invalid_argument("unknown entity " + name);
}

keltsim::IoModule module_of(const std::string& name) {
  if (name == "dio") return keltsim::IoModule::DigitalIo;
  if (name == "trigger_strobe") return keltsim::IoModule::TriggerStrobe;
  if (name == "empty") return keltsim::IoModule::Empty;
  throw std::invalid_argument("unknown module " + name);
}

unsigned number(const std::string& text) {
  size_t used = 0;
  const unsigned long v = std::stoul(text, &used, 0);
  if (used != text.size()) throw std::invalid_argument("bad number " + text);
  return static_cast<unsigned>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    keltsim::Machine machine = keltsim::Machine::open(args[1]);
    keltsim::I2cSim i2c(machine);
    keltsim::ModelBoards boards(machine, i2c);
    if (args[0] == "add" && args.size() <= 5) {
      const int parent = args.size() > 3 ? static_cast<int>(number(args[3])) : -1;
      const unsigned position = args.size() > 4 ? number(args[4]) : 0;
      const keltsim::EntityPlace place = boards.add(entity_of(args[2]), parent, position);
      std::printf("%s on board %d", keltsim::entity_name(entity_of(args[2])), place.board);
      if (place.position) std::printf(", position %u", *place.position);
      std::printf("\n");
      return 0;
    }
    if (args[0] == "module" && args.size() == 5) {
      boards.set_module(static_cast<int>(number(args[2])), number(args[3]), module_of(args[4]));
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "keltsim_models: %s\n", e.what());
    return 1;
  }
}
