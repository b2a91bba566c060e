// Test-side builder of the twelve hardware models: entities, modules, attached boards, schedulers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "board_models.h"
#include "i2c/keltsim_i2c.h"
#include "keltsim.h"

// Every hardware model the controller family has, as a test puts it into a virtual machine.
// Eight of them are boards with a device file of their own (Machine::add_board); the other four
// sit behind a controller and are described through the controller's registers:
//   - the Power-over-Ethernet boards behind KELT2 and KELT5 (attachment register 0x18000000,
//     select 1, whole word 8) and behind DRC0 (one byte per sync port: bits 0-7 'SyncA',
//     bits 8-15 'SyncB'; 0xFF nothing, 8 a PoE board), each with its microcontroller on the
//     controller's full I2C master (I2cSim);
//   - KELT4 behind DRC0 (bit 3 of the FPGA feature word, 0x12000000 select 8).
// The Camera Link add-in boards are boards of their own that need their controller (KELT2 or
// KELT5, hardware index 0) beside them.
//
// The register maps differ between the models (the same address means different things); the
// sim keeps them in one table, the rows of board_models.cpp (module slots, attachment kind,
// routing-word layout):
//   module-ID registers  ((slot + 4) << 28) | 0x1200000, select 1, bits 0-3: KELT2 and KELT5
//                        slots 0-2, DRC0 slots 0-4; DRN2 has one position at slot 1's address;
//   routing word         0x15000000, select 1: KELT2 two-bit fields, DRC0 three-bit fields;
//                        KELT5 has none;
//   I/O scheduler info   0xB4000000, select 1, bits 8-11 the number of schedulers: KELT2,
//                        KELT5, DRC0, DRN2 (with FPGA feature bit 2).
//
// ModelBoards adds the entity view (which board and position a hardware model lives on) and the
// model checks to Machine; every register change goes through Machine's one implementation.
//
// Thread safety: as Machine and I2cSim (every call is a machine request).

namespace keltsim {

// The hardware models that a library drives.
enum class Entity : uint8_t {
    Kelt,
    Kelt2,
    Kelt2PoE,
    Kelt2Cl,
    Kelt4,
    Kelt5,
    Kelt5PoE,
    Kelt5Cl,
    PcieCl,
    PciePoE,
    Drc0,
    Drn2,
};
const char *entity_name(Entity entity);

// Registers the library writes that the tests read back.
constexpr uint32_t kRoutingWordRegister = kRoutingRegister; // select 1

// Where an entity lives: the board whose device file reaches it, and for the boards behind a
// controller their position (PoE: 0 'SyncA' / 1 'SyncB' on DRC0, else 0).
struct EntityPlace {
    int board = -1;
    std::optional<unsigned> position; // set for sub-hardware
};

// Routing (board_models.h): the functions of the slots as a routing word tells them to the FPGA.

class ModelBoards {
public:
    ModelBoards(Machine &machine, I2cSim &i2c) : machine_(machine), i2c_(i2c) {}

    // Puts an entity into the machine with what it needs: its own board, or for sub-hardware the
    // parent given (a new parent board when parent is -1); a Camera Link add-in board gets its
    // controller as board of its own first unless one is there. Returns where it lives.
    EntityPlace add(Entity entity, int parent = -1, unsigned position = 0);

    // The number of I/O-module slots of a board's model (DRN2: its one position counts as 1).
    unsigned slots(int board) const;
    // Machine::set_module in the numbering of the board's model: slot counts the model's module
    // positions (DRN2: position 0, at slot 1's register); value is the module-ID register's whole
    // value (bits 0-3 are the id). Throws std::invalid_argument for a slot the model does not have.
    void set_module(int board, unsigned slot, IoModule module) {
        set_module_value(board, slot, static_cast<uint32_t>(module));
    }
    void set_module_value(int board, unsigned slot, uint32_t value);

    // Machine::attach_poe for a PoE board behind a KELT2/KELT5 (position 0) or on a DRC0 sync port
    // (0 or 1), together with its microcontroller (power-on state). Throws std::invalid_argument
    // for other models and positions.
    void attach_poe(int board, unsigned position = 0);

    // The last routing word the library wrote, decoded by the board's model (KELT2: two-bit
    // fields, the second digital field only when decode_second_digital; DRC0: three-bit fields).
    uint32_t routing_word(int board) const;
    // keltsim::decode_routing by the model's layout; throws std::invalid_argument for a model
    // without a routing word.
    static Routing decode_routing(Model model, uint32_t word, bool decode_second_digital = true);

private:
    Model model_of(int board) const;
    int find_board(Model model) const;

    Machine &machine_;
    I2cSim &i2c_;
};

} // namespace keltsim
