// Register file and dispatch of register accesses to the board models' handlers.
#include "fpga.h"

#include <cstdio>

#include "machine_state.h"
#include "units/watchdog_model.h"

namespace keltsim {

namespace {

// Packs address into the high 32 bits, select from bit 8 up and board into the low bits, then
// mixes with shifts and a multiply so nearby keys spread over the table. Overlapping fields can
// make different keys hash alike, but that only lengthens a probe chain, since probe compares all
// three fields. The mask keeps the index below kStateRegisters.
uint32_t hash_key(int board, uint32_t address, uint32_t select) {
    uint64_t k = (static_cast<uint64_t>(address) << 32) ^ (static_cast<uint64_t>(select) << 8) ^
                 static_cast<uint64_t>(board);
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    return static_cast<uint32_t>(k) & (kStateRegisters - 1);
}

// Slot of the register, or of the empty slot where it would go (null when the table is full).
// Registers are never removed (only all at once), so probing stops at the first empty slot.
RegisterRecord *probe(MachineState *state, int board, uint32_t address, uint32_t select) {
    // Linear probing: starts at the hashed slot and steps one slot forward, wrapping through the
    // same mask, until it finds the key or an unused slot.
    uint32_t i = hash_key(board, address, select);
    for (int n = 0; n < kStateRegisters; ++n) {
        RegisterRecord &r = state->registers[i];
        if (!r.used || (r.board == board && r.address == address && r.select == select))
            return &r;
        i = (i + 1) & (kStateRegisters - 1);
    }
    // Every slot was visited and each holds another key, so the table is full.
    return nullptr;
}

// Tables are searched in the model's order and entries in table order, and the first entry whose
// masked address equals its match wins, so an earlier, broader entry hides a later, narrower one.
// For example, mask 0xFF00 with match 0x1200 takes every address from 0x1200 to 0x12FF.
const RegisterHandler *find_handler(const MachineState *state, int board, uint32_t address) {
    const ModelInfo *model = board_model(state, board);
    if (model == nullptr)
        return nullptr;
    for (size_t t = 0; t < model->handler_table_count; ++t) {
        const HandlerTable &table = model->handler_tables[t];
        for (size_t i = 0; i < table.count; ++i) {
            const RegisterHandler &h = table.handlers[i];
            if ((address & h.mask) == h.match)
                return &h;
        }
    }
    return nullptr;
}

// Registers that describe the board rather than hold its state (they survive a cold reset).
bool describes_board(const ModelInfo *model, uint32_t address, uint32_t select) {
    // The FPGA identification register describes the board at any select; the others count only at
    // kMakeUpSelect.
    if (address == kFpgaIdAddress)
        return true;
    if (select != kMakeUpSelect || model == nullptr)
        return false;
    if (address == kIoSchedulerRegister ||
        (model->attachment != Attachment::None && address == kAttachmentRegister) ||
        (model->routing != RoutingFields::None && address == kRoutingRegister))
        return true;
    // One module-ID register for each module slot the model has, numbered from its first slot.
    for (unsigned j = 0; j < model->module_slots; ++j)
        if (address == module_id_register(model->first_slot + j))
            return true;
    return false;
}

} // namespace

void log_event(MachineState *state, int board, const char *text) {
    LogRecord *r = begin_log_record(state, static_cast<uint8_t>(Op::Event), board);
    // snprintf cuts a text longer than the record's name field and always ends it with a NUL.
    std::snprintf(r->name, sizeof r->name, "%s", text);
}

void power_on_reset(MachineState *state, int board) {
    const ModelInfo *model = board_model(state, board);
    // A value of 0 is a register never written; the record stays, as the probe chains need it.
    for (RegisterRecord &r : state->registers)
        if (r.used && r.board == board && !describes_board(model, r.address, r.select))
            r.value = 0;
    // Presets are stored after the zeroing so they win over it; a preset whose store fails because
    // the table is full is dropped without notice.
    if (model != nullptr)
        for (size_t i = 0; i < model->preset_count; ++i)
            store_register(state, board, model->presets[i].address, model->presets[i].select,
                           model->presets[i].value);
    // Clearing a record frees its slot for post_event; the board's events cannot come back.
    for (EventRecord &e : state->events)
        if (e.used && e.board == board)
            e = EventRecord{};
}

uint32_t register_value(const MachineState *state, int board, uint32_t address, uint32_t select) {
    // probe only reads the table, so casting away const is needed only for its signature. A full
    // table (null) and an empty slot both read as 0, the same as a register written with 0.
    const RegisterRecord *r = probe(const_cast<MachineState *>(state), board, address, select);
    return (r != nullptr && r->used) ? r->value : 0;
}

bool store_register(MachineState *state, int board, uint32_t address, uint32_t select,
                    uint32_t value) {
    RegisterRecord *r = probe(state, board, address, select);
    if (r == nullptr)
        return false;
    // The key fields are written too because probe may have returned an unused slot; for a slot
    // that already holds this key they are rewritten unchanged.
    r->board = static_cast<uint8_t>(board);
    r->address = address;
    r->select = select;
    r->value = value;
    r->used = 1;
    return true;
}

bool is_blocking(const MachineState *state, int board, uint32_t address) {
    for (const BlockingRecord &b : state->blocking) {
        if (b.used && b.board == board && b.address == address)
            return true;
    }
    return false;
}

// One pass both finds an existing record and remembers the first free slot, so blocking an address
// twice keeps a single record.
bool set_blocking(MachineState *state, int board, uint32_t address, bool blocking) {
    BlockingRecord *free_slot = nullptr;
    for (BlockingRecord &b : state->blocking) {
        if (b.used && b.board == board && b.address == address) {
            if (!blocking)
                b = BlockingRecord{};
            return true;
        }
        if (!b.used && free_slot == nullptr)
            free_slot = &b;
    }
    // Unblocking an address that was never blocked succeeds with nothing to do.
    if (!blocking)
        return true;
    if (free_slot == nullptr)
        return false;
    free_slot->board = static_cast<uint8_t>(board);
    free_slot->address = address;
    free_slot->used = 1;
    return true;
}

bool post_event(MachineState *state, int board, uint32_t address, uint32_t value) {
    for (EventRecord &e : state->events) {
        if (!e.used) {
            e.board = static_cast<uint8_t>(board);
            e.address = address;
            e.value = value;
            // The sequence number, not the slot, orders events, because take_event frees slots
            // anywhere and a newer event can land in a lower slot. Events posted with seq 4 and 5
            // and later placed in slots 3 and 0 still come out as 4, then 5.
            e.seq = state->event_next++;
            e.used = 1;
            return true;
        }
    }
    return false;
}

// Scans every slot for the matching record with the smallest seq, which makes each (board,
// address) a FIFO queue.
bool take_event(MachineState *state, int board, uint32_t address, uint32_t *value) {
    EventRecord *oldest = nullptr;
    for (EventRecord &e : state->events) {
        if (e.used && e.board == board && e.address == address &&
            (oldest == nullptr || e.seq < oldest->seq)) {
            oldest = &e;
        }
    }
    if (oldest == nullptr)
        return false;
    *value = oldest->value;
    *oldest = EventRecord{};
    return true;
}

int count_events(const MachineState *state, int board, uint32_t address) {
    int n = 0;
    for (const EventRecord &e : state->events) {
        if (e.used && e.board == board && e.address == address)
            ++n;
    }
    return n;
}

void fpga_write(MachineState *state, int board, uint32_t address, uint32_t select, uint32_t value) {
    watchdog::expire_if_due(state, board);
    // A write handler returning true has handled the write itself; false or no write handler lets
    // the value be stored plainly. A failed store (full table) is not reported.
    if (const RegisterHandler *h = find_handler(state, board, address); h && h->write) {
        // A write has no device_id, so -1 is passed.
        Access access{state, board, address, select, value, -1};
        if (h->write(access))
            return;
    }
    store_register(state, board, address, select, value);
}

ReadAnswer fpga_read(MachineState *state, int board, uint32_t address, uint32_t select,
                     int device_id, uint32_t *value) {
    watchdog::expire_if_due(state, board);
    // A register a test made blocking answers from the event queue, whatever the model does.
    if (is_blocking(state, board, address)) {
        return take_event(state, board, address, value) ? ReadAnswer::Value : ReadAnswer::Wait;
    }
    // When a handler has a read function its answer is final, so the stored value is not read as a
    // fallback.
    if (const RegisterHandler *h = find_handler(state, board, address); h && h->read) {
        Access access{state, board, address, select, 0, device_id};
        return h->read(access, value);
    }
    *value = register_value(state, board, address, select);
    return ReadAnswer::Value;
}

} // namespace keltsim
