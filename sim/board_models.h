// Board models of the virtual controller: identities, reset registers and register handlers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "keltsim.h"

namespace keltsim {

struct MachineState;

// One register access as the FPGA model sees it. The machine lock is held.
struct Access {
  MachineState* state;
  int board;
  uint32_t address;
  uint32_t select;
  uint32_t value;   // write: the value written
  int device_id;    // read: the requesting device ID; write: -1
};

enum class ReadAnswer {
  Value,  // the read completes with *value
  Wait,   // the read stays blocked; it is asked again after every change of the machine
};

// A register behaviour of a board model. A handler matches when (address & mask) == match.
// Handlers run with the machine lock held, in any process of the machine: they keep all state in
// the machine (registers, events), never in process memory.
struct RegisterHandler {
  uint32_t match;
  uint32_t mask;
  // Write packet. Returns true when it handled the write (nothing is stored), false to store the
  // value at (address, select) as a plain register. Null: plain register.
  bool (*write)(Access& access);
  // Read request. Null: plain register (or a blocking one, see Machine::set_blocking).
  ReadAnswer (*read)(Access& access, uint32_t* value);
};

// A group of handlers, usually one device behind the FPGA (an I2C master, a unit); a model lists
// the groups it carries, searched in order, the first matching handler wins.
struct HandlerTable {
  const RegisterHandler* handlers;
  size_t count;
};

// A register value a board holds after it is added.
struct RegisterPreset {
  uint32_t address;
  uint32_t select;
  uint32_t value;
};

struct ModelInfo {
  Model model;
  const char* name;
  unsigned packet_words;
  uint32_t fpga_version;   // passes the model's version rules
  uint32_t fpga_features;
  const RegisterPreset* presets;
  size_t preset_count;
  const HandlerTable* handler_tables;
  size_t handler_table_count;
};

// The model's description; null for a value outside the enum.
const ModelInfo* find_model(Model model);
const ModelInfo* find_model(const char* name);
const ModelInfo* all_models(size_t* count);

}  // namespace keltsim
