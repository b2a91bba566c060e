// The hardware models as a test puts them into a virtual machine, and their register maps.
#include "models/model_boards.h"

#include <stdexcept>

namespace keltsim {

namespace {

// The register map of a board's model (slots, attachment, routing word: board_models.cpp).
const ModelInfo &map_of(Model model) {
    // find_model returns null for a model with no row in the table. That null becomes an exception
    // naming the model, so slots, set_module_value, attach_poe, routing_word and decode_routing
    // all fail the same way for such a model.
    const ModelInfo *info = find_model(model);
    if (info == nullptr)
        throw std::invalid_argument(std::string("keltsim models: no register map for ") +
                                    model_name(model));
    return *info;
}

// How each entity is reached: a board of its own, or behind a parent model.
struct EntityRow {
    Entity entity;
    const char *name;
    // For a board of its own this is the model of the board created; for sub-hardware it is the
    // model the parent board must have.
    Model board; // its own board, or the parent's model
    // Set for rows that live behind a parent board: add attaches them to that board instead of
    // creating a board for them.
    bool sub_hardware;
    bool needs_controller; // Camera Link add-in boards: their controller at index 0
    // Read only when needs_controller is set; the other rows repeat their own board model here.
    Model controller;
};

// Each Entity has exactly one row. For example, the PciePoE row names board Drc0, so add(PciePoE)
// with parent -1 creates a DRC0 board and attaches a PoE board to it at the given position.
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

// A linear search; an Entity value without a row throws instead of returning a default.
const EntityRow &row_of(Entity entity) {
    for (const EntityRow &row : kEntities) {
        if (row.entity == entity)
            return row;
    }
    throw std::invalid_argument("keltsim models: unknown entity");
}

} // namespace

const char *entity_name(Entity entity) { return row_of(entity).name; }

Model ModelBoards::model_of(int board) const { return machine_.board(board).model; }

// Returns the lowest-numbered board of that model, or -1 when the machine has none.
int ModelBoards::find_board(Model model) const {
    for (int b = 0; b < machine_.board_count(); ++b) {
        if (machine_.board(b).model == model)
            return b;
    }
    return -1;
}

EntityPlace ModelBoards::add(Entity entity, int parent, unsigned position) {
    const EntityRow &row = row_of(entity);
    EntityPlace place;
    if (row.sub_hardware) {
        // A negative parent creates a fresh board of the row's model. A given parent must already
        // have that model, which the next check enforces: for example, Kelt5PoE on a KELT2 board
        // throws.
        place.board = parent >= 0 ? parent : machine_.add_board(row.board);
        if (model_of(place.board) != row.board)
            throw std::invalid_argument(std::string("keltsim models: ") + row.name +
                                        " sits behind a " + model_name(row.board));
        // KELT4 is attached through the machine directly, and its position is forced to 0 whatever
        // the caller passed. The other sub-hardware rows are PoE boards, whose position attach_poe
        // checks and may reject.
        if (entity == Entity::Kelt4) {
            machine_.attach_kelt4(place.board);
            position = 0;
        } else {
            attach_poe(place.board, position);
        }
        place.position = position;
        return place;
    }
    // The controller is added only when no board of its model exists yet, so two Camera Link
    // add-ins share one controller. It is added before the add-in board, so on an empty machine it
    // takes index 0.
    if (row.needs_controller && find_board(row.controller) < 0)
        machine_.add_board(row.controller);
    // A board of its own leaves position unset in the returned place.
    place.board = machine_.add_board(row.board);
    return place;
}

unsigned ModelBoards::slots(int board) const { return map_of(model_of(board)).module_slots; }

void ModelBoards::set_module_value(int board, unsigned slot, uint32_t value) {
    const ModelInfo &map = map_of(model_of(board));
    if (slot >= map.module_slots)
        throw std::invalid_argument(std::string("keltsim models: ") + model_name(map.model) +
                                    " has no slot " + std::to_string(slot));
    // The slot is counted in the model's own numbering, and first_slot shifts it onto the
    // machine's slot numbering. The value is passed whole, unmasked, as an IoModule.
    machine_.set_module(board, map.first_slot + slot, static_cast<IoModule>(value));
}

void ModelBoards::attach_poe(int board, unsigned position) {
    const ModelInfo &map = map_of(model_of(board));
    // A WholeWord attachment fits only position 0, and TwoPorts fits 0 or 1. Any other attachment
    // kind fits nothing and throws.
    const bool fits = (map.attachment == Attachment::WholeWord && position == 0) ||
                      (map.attachment == Attachment::TwoPorts && position < 2);
    if (!fits)
        throw std::invalid_argument(std::string("keltsim models: no PoE position ") +
                                    std::to_string(position) + " on a " + model_name(map.model));
    // The machine attachment comes first, so the microcontroller is registered on the I2C sim only
    // if attaching succeeded, under the same board and position.
    machine_.attach_poe(board, position);
    i2c_.add_mcu(board, position);
}

uint32_t ModelBoards::routing_word(int board) const {
    // A model without a routing layout throws before any register is read.
    if (map_of(model_of(board)).routing == RoutingFields::None)
        throw std::invalid_argument("keltsim models: this board has no routing word");
    return machine_.get_register(board, kRoutingWordRegister, kMakeUpSelect);
}

// Static and keyed by model rather than board, so a test can decode a word of its own without a
// machine.
Routing ModelBoards::decode_routing(Model model, uint32_t word, bool decode_second_digital) {
    const RoutingFields fields = map_of(model).routing;
    if (fields == RoutingFields::None)
        throw std::invalid_argument(std::string("keltsim models: a ") + model_name(model) +
                                    " has no routing word");
    // Qualified, so this calls the free function with the model's field layout rather than
    // recursing.
    return keltsim::decode_routing(fields, word, decode_second_digital);
}

} // namespace keltsim
