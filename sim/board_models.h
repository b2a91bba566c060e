// Board models of the virtual controller: identities, reset registers and register handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keltsim.h"

namespace keltsim {

struct MachineState;

// One register access as the FPGA model sees it. The machine lock is held.
struct Access {
    MachineState *state;
    int board;
    uint32_t address;
    uint32_t select;
    uint32_t value; // write: the value written
    int device_id;  // read: the requesting device ID; write: -1
};

enum class ReadAnswer {
    Value, // the read completes with *value
    Wait,  // the read stays blocked; it is asked again after every change of the machine
};

// A register behaviour of a board model. A handler matches when (address & mask) == match.
// Handlers run with the machine lock held, in any process of the machine: they keep all state in
// the machine (registers, events), never in process memory.
struct RegisterHandler {
    uint32_t match;
    uint32_t mask;
    // Write packet. Returns true when it handled the write (nothing is stored), false to store the
    // value at (address, select) as a plain register. Null: plain register.
    bool (*write)(Access &access);
    // Read request. Null: plain register (or a blocking one, see Machine::set_blocking).
    ReadAnswer (*read)(Access &access, uint32_t *value);
};

// A group of handlers, usually one device behind the FPGA (an I2C master, a unit); a model lists
// the groups it carries, searched in order, the first matching handler wins.
struct HandlerTable {
    const RegisterHandler *handlers;
    size_t count;
};

// A register value a board holds after it is added.
struct RegisterPreset {
    uint32_t address;
    uint32_t select;
    uint32_t value;
};

// How a controller reports the boards attached behind it (attachment register, select 1).
enum class Attachment : uint8_t {
    None,      // nothing can be attached
    WholeWord, // one position: the whole word (0 nothing, 8 a PoE board)
    TwoPorts,  // one byte per sync port: bits 0-7 'SyncA', bits 8-15 'SyncB' (0xFF nothing)
};

// How the routing word (which slot feeds which function) is laid out.
enum class RoutingFields : uint8_t {
    None,     // the model has no routing word
    TwoBit,   // bits 0-1 first digital I/O, 2-3 and 4-5 trigger/strobe, 8-9 second digital
    ThreeBit, // bits 0-2 and 3-5 digital I/O, 8-10 ... 20-22 the five trigger/strobe modules
};

// Registers every controller model reports its make-up in (select 1).
constexpr uint32_t kModuleIdRegister0 = 0x41200000;   // slot j: + (j << 28); bits 0-3 module id
constexpr uint32_t kAttachmentRegister = 0x18000000;  // see Attachment
constexpr uint32_t kRoutingRegister = 0x15000000;     // see RoutingFields
constexpr uint32_t kIoSchedulerRegister = 0xB4000000; // bits 8-11 the number of I/O schedulers
constexpr uint32_t kMakeUpSelect = 1;

constexpr uint32_t kAttachedPoe = 8;        // attachment value of a PoE board
constexpr uint32_t kEmptyPort = 0xFF;       // attachment byte of an empty sync port
constexpr uint32_t kKelt4Feature = 1u << 3; // FPGA feature bit: a KELT4 behind a DRC0

// Module-ID register of register slot j (0-4).
constexpr uint32_t module_id_register(unsigned slot) { return kModuleIdRegister0 + (slot << 28); }

// Everything the sim knows of one board model: one row per model in board_models.cpp.
struct ModelInfo {
    Model model;
    const char *name;
    unsigned packet_words;
    uint32_t fpga_version; // passes the model's version rules
    uint32_t fpga_features;
    const RegisterPreset *presets; // beyond the slots and the attachment register
    size_t preset_count;
    const HandlerTable *handler_tables;
    size_t handler_table_count;
    unsigned module_slots; // I/O-module positions (their module-ID registers read empty at first)
    unsigned first_slot;   // register slot of position 0 (DRN2's one position sits at slot 1)
    Attachment attachment;
    RoutingFields routing;
};

// The model's description; null for a value outside the enum.
const ModelInfo *find_model(Model model);
// The model of a board in use (null when its record names no known model). Caller holds the
// machine lock.
const ModelInfo *board_model(const MachineState *state, int board);

// The slots a routing word names; -1 where a field is all ones (no module) or the model has no
// such field.
struct Routing {
    int digital[2] = {-1, -1}; // slots of the first and second digital I/O module
    int trigger_strobe[5] = {-1, -1, -1, -1, -1}; // slots of the camera-trigger/strobe modules
};
// Decodes a routing word by its layout (None: nothing is routed). KELT2's second digital field
// is decoded only when decode_second_digital.
Routing decode_routing(RoutingFields fields, uint32_t word, bool decode_second_digital = true);
const ModelInfo *find_model(const char *name);
const ModelInfo *all_models(size_t *count);

} // namespace keltsim
