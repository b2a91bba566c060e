// The hardware models as a test puts them into a virtual machine, and their register maps.
#include "models/model_boards.h"

#include <stdexcept>

namespace keltsim {

namespace {

// Per board model: its I/O-module slots, its attachment register and its routing word.
enum class Attachment : uint8_t { None, WholeWord, TwoPorts };
enum class RoutingFields : uint8_t { None, TwoBit, ThreeBit };

struct BoardMap {
  Model model;
  unsigned slots;
  unsigned first_slot;  // DRN2's one position sits at slot 1's register
  Attachment attachment;
  RoutingFields routing;
};

constexpr BoardMap kBoardMaps[] = {
    {Model::Kelt, 0, 0, Attachment::None, RoutingFields::None},
    {Model::Kelt2, 3, 0, Attachment::WholeWord, RoutingFields::TwoBit},
    {Model::Kelt5, 3, 0, Attachment::WholeWord, RoutingFields::None},
    {Model::Drc0, 5, 0, Attachment::TwoPorts, RoutingFields::ThreeBit},
    {Model::Drn2, 1, 1, Attachment::None, RoutingFields::None},
    {Model::Kelt2Cl, 0, 0, Attachment::None, RoutingFields::None},
    {Model::Kelt5Cl, 0, 0, Attachment::None, RoutingFields::None},
    {Model::PcieCl, 0, 0, Attachment::None, RoutingFields::None},
};

const BoardMap& map_of(Model model) {
  for (const BoardMap& map : kBoardMaps) {
    if (map.model == model) return map;
  }
  throw std::invalid_argument(std::string("keltsim models: no register map for ") +
                              model_name(model));
}

// How each entity is reached: a board of its own, or behind a parent model.
struct EntityRow {
  Entity entity;
  const char* name;
  Model board;       // its own board, or the parent's model
  bool sub_hardware;
  bool needs_controller;  // Camera Link add-in boards: their controller at index 0
  Model controller;
};

constexpr EntityRow kEntities[] = {
    {Entity::Kelt, "KELT", Model::Kelt, false, false, Model::Kelt},
    {Entity::Kelt2, "KELT2", Model::Kelt2, false, false, Model::Kelt2},
    {Entity::Kelt2PoE, "KELT2_POETOE", Model::Kelt2, true, false, Model::Kelt2},
    {Entity::Kelt2Cl, "KELT2_CL", Model::Kelt2Cl, false, true, Model::Kelt2},
    {Entity::Kelt4, "KELT4", Model::Drc0, true, false, Model::Drc0},
    {Entity::Kelt5, "KELT5", Model::Kelt5, false, false, Model::Kelt5},
    {Entity::Kelt5PoE, "KELT5_POETOE", Model::Kelt5, true, false, Model::Kelt5},
    {Entity::Kelt5Cl, "KELT5_CL", Model::Kelt5Cl, false, true, Model::Kelt5},
    {Entity::PcieCl, "PCIE_CL", Model::PcieCl, false, false, Model::PcieCl},
    {Entity::PciePoE, "PCIE_POETOE", Model::Drc0, true, false, Model::Drc0},
    {Entity::Drc0, "DRC0", Model::Drc0, false, false, Model::Drc0},
    {Entity::Drn2, "DRN2", Model::Drn2, false, false, Model::Drn2},
};

const EntityRow& row_of(Entity entity) {
  for (const EntityRow& row : kEntities) {
    if (row.entity == entity) return row;
  }
  throw std::invalid_argument("keltsim models: unknown entity");
}

constexpr uint32_t kModuleIdRegister0 = 0x41200000;  // slot j: + (j << 28), select 1

}  // namespace

const char* entity_name(Entity entity) { return row_of(entity).name; }

Model ModelBoards::model_of(int board) const { return machine_.board(board).model; }

int ModelBoards::find_board(Model model) const {
  for (int b = 0; b < machine_.board_count(); ++b) {
    if (machine_.board(b).model == model) return b;
  }
  return -1;
}

EntityPlace ModelBoards::add(Entity entity, int parent, unsigned position) {
  const EntityRow& row = row_of(entity);
  EntityPlace place;
  if (row.sub_hardware) {
    place.board = parent >= 0 ? parent : machine_.add_board(row.board);
    if (model_of(place.board) != row.board)
      throw std::invalid_argument(std::string("keltsim models: ") + row.name + " sits behind a " +
                                  model_name(row.board));
    if (entity == Entity::Kelt4) {
      machine_.attach_kelt4(place.board);
      position = 0;
    } else {
      attach_poe(place.board, position);
    }
    place.position = position;
    return place;
  }
  if (row.needs_controller && find_board(row.controller) < 0) machine_.add_board(row.controller);
  place.board = machine_.add_board(row.board);
  return place;
}

unsigned ModelBoards::slots(int board) const { return map_of(model_of(board)).slots; }

void ModelBoards::set_module_value(int board, unsigned slot, uint32_t value) {
  const BoardMap& map = map_of(model_of(board));
  if (slot >= map.slots)
    throw std::invalid_argument(std::string("keltsim models: ") + model_name(map.model) +
                                " has no slot " + std::to_string(slot));
  machine_.set_register(board, kModuleIdRegister0 + ((map.first_slot + slot) << 28), 1, value);
}

void ModelBoards::attach_poe(int board, unsigned position) {
  const BoardMap& map = map_of(model_of(board));
  const bool fits = (map.attachment == Attachment::WholeWord && position == 0) ||
                    (map.attachment == Attachment::TwoPorts && position < 2);
  if (!fits)
    throw std::invalid_argument(std::string("keltsim models: no PoE position ") +
                                std::to_string(position) + " on a " + model_name(map.model));
  machine_.attach_poe(board, position);
  i2c_.add_mcu(board, position);
}

uint32_t ModelBoards::routing_word(int board) const {
  if (map_of(model_of(board)).routing == RoutingFields::None)
    throw std::invalid_argument("keltsim models: this board has no routing word");
  return machine_.get_register(board, kRoutingWordRegister, 1);
}

Routing ModelBoards::decode_routing(Model model, uint32_t word, bool decode_second_digital) {
  Routing routing;
  const RoutingFields fields = map_of(model).routing;
  if (fields == RoutingFields::TwoBit) {
    // Bits 0-1 first digital I/O, 2-3 and 4-5 the trigger/strobe modules, 8-9 second digital.
    const auto slot = [word](unsigned shift) {
      const uint32_t v = (word >> shift) & 3;
      return v == 3 ? -1 : static_cast<int>(v);
    };
    routing.digital[0] = slot(0);
    routing.trigger_strobe[0] = slot(2);
    routing.trigger_strobe[1] = slot(4);
    if (decode_second_digital) routing.digital[1] = slot(8);
  } else if (fields == RoutingFields::ThreeBit) {
    // Bits 0-2 and 3-5 digital I/O, 8-10 ... 20-22 the five trigger/strobe modules.
    const auto slot = [word](unsigned shift) {
      const uint32_t v = (word >> shift) & 7;
      return v == 7 ? -1 : static_cast<int>(v);
    };
    routing.digital[0] = slot(0);
    routing.digital[1] = slot(3);
    for (unsigned m = 0; m < 5; ++m) routing.trigger_strobe[m] = slot(8 + 3 * m);
  } else {
    throw std::invalid_argument(std::string("keltsim models: a ") + model_name(model) +
                                " has no routing word");
  }
  return routing;
}

}  // namespace keltsim
