// The boards' non-volatile memories: SPI NOR flash, KELT EEPROM mirror, DRN2 on-chip flash.
#include "storage_models.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "fpga.h"
#include "storage_state.h"

namespace keltsim::storage {

namespace {

// The board's storage record with its lock, or nothing (no machine file, board out of range).
class BoardAccess {
public:
    // The lock is taken only for a valid board, so every handler must test board() first. With no
    // state, or an index outside 0 to kBoards-1, no lock is held and board() stays null. The lock
    // is released when the object leaves scope.
    explicit BoardAccess(const Access &access) : state_(process_storage_state()) {
        if (state_ == nullptr || access.board < 0 || access.board >= kBoards)
            return;
        lock_.emplace(state_);
        board_ = &state_->boards[access.board];
        index_ = access.board;
    }
    BoardStorage *board() const { return board_; }
    StorageState *state() const { return state_; }
    int index() const { return index_; }

    // False when the power is (or has just been) cut: the request gets no answer.
    bool powered() const {
        // Each call spends one request of power_cut_after. With 2 left, two calls answer and the
        // third sets power_cut; from then on every call fails until reset_board clears the faults.
        // Call it only after board() is non-null, and once per request.
        StorageFaults &f = board_->faults;
        if (f.power_cut)
            return false;
        if (f.power_cut_after == kForever)
            return true;
        if (f.power_cut_after == 0) {
            f.power_cut = 1;
            return false;
        }
        --f.power_cut_after;
        return true;
    }

private:
    StorageState *state_;
    std::optional<StorageLock> lock_;
    BoardStorage *board_ = nullptr;
    int index_ = -1;
};

// Takes one silent program failure when one is pending.
bool silent_program(BoardStorage &b) {
    // silent_skip is spent before any silent failure. With silent_skip 2 and silent_programs 1,
    // two programs work, the third writes nothing and later ones work again. With kForever, every
    // program after the skips is silent.
    uint32_t &n = b.faults.silent_programs;
    if (n == 0)
        return false;
    if (b.faults.silent_skip > 0) {
        --b.faults.silent_skip;
        return false;
    }
    if (n != kForever)
        --n;
    return true;
}

// --- SPI NOR flash ----------------------------------------------------------------------------

bool spi_busy(const BoardStorage &b) { return b.faults.stuck_busy || b.spi.busy_left > 0; }

// Runs the command that chip select has just ended; the last byte the flash sent.
uint8_t spi_execute(BoardStorage &b, uint8_t *flash) {
    SpiRecord &spi = b.spi;
    const uint8_t *data = spi.data;
    // data_count keeps counting past the buffer, so it is clamped to the bytes actually kept.
    uint32_t count = std::min(spi.data_count, kSpiDataBytes);
    uint32_t address = spi.address;
    // In four-byte mode the command word's three bytes are the upper address bytes and the
    // first data byte the lowest.
    const bool addressed =
        spi.opcode == kOpRead || spi.opcode == kOpPageProgram || spi.opcode == kOpSectorErase;
    // Example: command word 0x02123456 in four-byte mode, followed by data 0x78 and 0xAA. This
    // gives 0x12345678, which the modulo below folds to 0x345678, and 0xAA becomes the first byte
    // programmed.
    if (spi.four_byte && addressed) {
        address = (address << 8) | (count > 0 ? data[0] : 0);
        if (count > 0) {
            ++data;
            --count;
        }
    }
    address %= kFlashBytes;

    // Status is answered even while busy and counts busy_left down. With program_polls 1, the
    // first read after a program shows bit 0 set and the second shows it clear. stuck_busy keeps
    // bit 0 set without spending the count.
    if (spi.opcode == kOpReadStatus) {
        const bool busy = spi_busy(b);
        if (!b.faults.stuck_busy && spi.busy_left > 0)
            --spi.busy_left;
        return static_cast<uint8_t>((busy ? 1 : 0) | (spi.write_enabled ? 2 : 0));
    }
    if (spi_busy(b))
        return 0xFF; // a flash at work ignores every other command

    switch (spi.opcode) {
    case kOpWriteEnable:
        spi.write_enabled = 1;
        break;
    case kOpWriteDisable:
        spi.write_enabled = 0;
        break;
    case kOpRead:
        return load(&flash[address]);
    // Program, erase and write-status each need the latch, clear it and start the busy count, so
    // each needs its own write enable. Without the latch they are ignored.
    case kOpPageProgram:
        if (!spi.write_enabled)
            break;
        spi.write_enabled = 0;
        spi.busy_left = b.program_polls;
        // A silent program still clears the latch and reports busy, but leaves the flash
        // untouched.
        if (silent_program(b))
            break;
        // Example: address 0xFE with four bytes writes 0xFE, 0xFF, 0x00 and 0x01 of the same page.
        // The AND keeps only bits set in both the old content and the data.
        for (uint32_t i = 0; i < count; ++i) {
            // Bytes beyond the page's end wrap to its start; programming only clears bits.
            const uint32_t a = (address & ~(kFlashPage - 1)) | ((address + i) & (kFlashPage - 1));
            store(&flash[a], load(&flash[a]) & data[i]);
        }
        break;
    case kOpSectorErase:
        if (!spi.write_enabled)
            break;
        spi.write_enabled = 0;
        spi.busy_left = b.erase_polls;
        // Erases the whole 64 KB sector holding the address; zero in the complemented array reads
        // as 0xFF. Erases have no silent fault.
        std::fill_n(&flash[address & ~(kFlashSector - 1)], kFlashSector, 0); // erased
        break;
    case kOpBulkErase:
        if (!spi.write_enabled)
            break;
        spi.write_enabled = 0;
        spi.busy_left = b.erase_polls;
        std::fill_n(flash, kFlashBytes, 0);
        break;
    case kOpWriteStatus:
        if (!spi.write_enabled)
            break;
        spi.write_enabled = 0;
        spi.busy_left = b.program_polls;
        break;
    case kOpEnter4Byte:
        spi.four_byte = 1;
        break;
    case kOpExit4Byte:
        spi.four_byte = 0;
        break;
    default:
        break;
    }
    // Busy commands and data-less commands answer 0xFF.
    return count > 0 ? data[count - 1] : 0xFF;
}

// A request of another thread while a command sequence is open is counted and logged: on the
// real SPI bus it would end up inside that sequence's command.
void note_requester(const Access &access, SpiRecord &spi) {
    // gettid separates the threads of one process as well as processes. Owner 0 means no sequence
    // is open, so the requester simply takes it.
    const auto self = static_cast<int32_t>(syscall(SYS_gettid));
    if (spi.owner != 0 && spi.owner != self) {
        ++spi.foreign_requests;
        log_event(access.state, access.board, "SPI request inside another thread's command");
    }
    spi.owner = self;
}

void release_if_done(const BoardStorage &b, SpiRecord &spi) {
    // After a program, the status reads still belong to the same owner until the busy count has
    // run out.
    if (!spi.selected && !spi.write_enabled && !spi_busy(b))
        spi.owner = 0;
}

} // namespace

bool spi_write(Access &access) {
    BoardAccess a(access);
    if (a.board() == nullptr || !a.powered())
        return true;
    SpiRecord &spi = a.board()->spi;
    note_requester(access, spi);
    // A reset drops chip select without running the command, so a half-sent command is discarded.
    if (access.address == kSpiReset) {
        spi.selected = 0;
        return false; // the value stays readable, as a plain register
    }
    const uint32_t select = access.select;
    // A new command word restarts the data count even if the previous command was never ended.
    if (select == 1) { // command word: chip select goes low
        spi.selected = 1;
        spi.opcode = static_cast<uint8_t>(access.value >> 24);
        spi.address = access.value & 0x00FFFFFF;
        spi.data_count = 0;
        return true;
    }
    // Data is taken only while chip select is low. Select 0x201 gives k = 3 and stores value bits
    // 31-24, 23-16 and 15-8 in that order.
    if ((select & 0xFF) == 1 && (select >> 8) < 4 && spi.selected) {
        const uint32_t k = (select >> 8) + 1;
        for (uint32_t j = 0; j < k; ++j) {
            if (spi.data_count < kSpiDataBytes)
                spi.data[spi.data_count] = static_cast<uint8_t>(access.value >> (24 - 8 * j));
            ++spi.data_count;
        }
    }
    return true;
}

ReadAnswer spi_end(Access &access, uint32_t *value) {
    BoardAccess a(access);
    // With no board the read answers 0xFF at once, whereas a power cut leaves the reader waiting.
    if (a.board() == nullptr) {
        *value = 0xFF;
        return ReadAnswer::Value;
    }
    if (!a.powered())
        return ReadAnswer::Wait;
    SpiRecord &spi = a.board()->spi;
    note_requester(access, spi);
    // A second end read without a new command word runs nothing and answers 0xFF.
    if (spi.selected) {
        *value = spi_execute(*a.board(), a.state()->flash[a.index()]);
        spi.selected = 0;
        ++spi.commands;
    } else {
        *value = 0xFF;
    }
    release_if_done(*a.board(), spi);
    return ReadAnswer::Value;
}

// --- KELT EEPROM mirror -------------------------------------------------------------------------

bool mirror_write(Access &access) {
    BoardAccess a(access);
    if (a.board() == nullptr || access.select != 1 || !a.powered())
        return true;
    BoardStorage &b = *a.board();
    MirrorRecord &m = b.mirror;
    uint8_t *eeprom = a.state()->mirror_eeprom[a.index()];
    const uint32_t v = access.value;
    // Values below 0x10000 write only the register copy: 0x1234 puts 0x34 at address 0x12. Larger
    // values matching no command do nothing.
    if (v < kMirrorReadFlag) {
        store(&m.mirror[(v >> 8) & 0xFF], static_cast<uint8_t>(v));
        return true;
    }
    // Erase and program are refused while a step is pending, while stuck, or outside enable and
    // disable.
    const bool idle = m.busy_left == 0 && !b.faults.stuck_busy;
    switch (v) {
    case kMirrorEnable:
        m.enabled = 1;
        break;
    case kMirrorDisable:
        m.enabled = 0;
        break;
    case kMirrorErase:
        if (!m.enabled || !idle)
            break;
        // Status drops to 0, and with busy_left 1 the next latch command completes the step and
        // sets bit 7.
        std::fill_n(eeprom, kMirrorBytes, 0);
        m.status = 0;
        m.busy_left = 1;
        break;
    case kMirrorProgram:
        if (!m.enabled || !idle)
            break;
        // Program only clears bits, so the EEPROM matches the copy only after an erase. A silent
        // fault skips the write but still runs the step.
        if (!silent_program(b))
            for (uint32_t i = 0; i < kMirrorBytes; ++i)
                store(&eeprom[i], load(&eeprom[i]) & load(&m.mirror[i]));
        m.status = 0;
        m.busy_left = 1;
        break;
    case kMirrorReload:
        // Both arrays hold complements, so a raw copy needs no conversion.
        std::copy_n(eeprom, kMirrorBytes, m.mirror);
        break;
    case kMirrorLatch:
        // stuck_busy freezes the step, so status stays 0.
        if (b.faults.stuck_busy)
            break;
        if (m.busy_left > 0)
            --m.busy_left;
        if (m.busy_left == 0)
            m.status = kMirrorDone;
        break;
    default:
        break;
    }
    return true;
}

ReadAnswer mirror_read(Access &access, uint32_t *value) {
    BoardAccess a(access);
    *value = 0;
    if (a.board() == nullptr)
        return ReadAnswer::Value;
    if (!a.powered())
        return ReadAnswer::Wait;
    if (!(access.select & kMirrorReadFlag))
        return ReadAnswer::Value;
    // Select 0x17C00 shifts to 0x17C and narrows to 0x7C, the status address. The mirror byte at
    // 0x7C is never readable.
    const uint8_t address = static_cast<uint8_t>(access.select >> 8);
    const MirrorRecord &m = a.board()->mirror;
    *value = address == kMirrorStatusAddress ? m.status : load(&m.mirror[address]);
    return ReadAnswer::Value;
}

// --- DRN2 on-chip flash -------------------------------------------------------------------------

namespace {

// Addresses from 0x39800 up match no range and give -1.
int ufm_sector_of(uint32_t byte_address) {
    for (int s = 0; s < 4; ++s)
        if (byte_address >= kUfmSectorRanges[s].base && byte_address < kUfmSectorRanges[s].end)
            return s;
    return -1;
}

bool ufm_protected(const UfmRecord &u, int sector) {
    // Sector -1 counts as protected, so words outside the flash are refused. reset_board's
    // all-ones control protects sectors 0-3 through bits 23-26.
    return sector < 0 || (u.control >> (23 + sector)) & 1;
}

} // namespace

bool ufm_write(Access &access) {
    BoardAccess a(access);
    if (a.board() == nullptr || access.select != 1 || !a.powered())
        return true;
    BoardStorage &b = *a.board();
    UfmRecord &u = b.ufm;
    const uint32_t tag = access.value & 0xFFFF;
    const uint32_t payload = access.value >> 16;
    if (tag == 2) {
        u.upper = payload;
    } else if (tag == 3) {
        u.word_address = payload;
    } else if (tag == 1) {
        const uint32_t before = u.control;
        // The upper half comes from the last tag 2 write, so tag 2 must precede tag 1. Example:
        // upper 0x0010 with payload 0 gives control 0x00100000, erase field 1, sector 0, and bit
        // 23 clear (unprotected).
        u.control = (u.upper << 16) | payload;
        const uint32_t erase = (u.control >> 20) & 7;
        const bool idle = u.busy_left == 0 && !b.faults.stuck_busy;
        // An erase starts only when the field changes, so erasing one sector twice needs a control
        // write with another field value in between.
        if (erase >= 1 && erase <= 4 && erase != ((before >> 20) & 7) && idle) {
            const int s = static_cast<int>(erase) - 1;
            // Cleared even for a protected sector, so a refused erase shows neither busy nor erase
            // ok.
            u.status = 0;
            u.program_failed = 0;
            if (!ufm_protected(u, s)) {
                const UfmSectorRange &r = kUfmSectorRanges[s];
                std::fill(&a.state()->ufm[a.index()][r.base], &a.state()->ufm[a.index()][r.end], 0);
                u.busy_left = b.erase_polls;
                u.status = kUfmEraseOk;
            }
        }
    }
    return true;
}

ReadAnswer ufm_read(Access &access, uint32_t *value) {
    BoardAccess a(access);
    *value = 0;
    if (a.board() == nullptr)
        return ReadAnswer::Value;
    if (!a.powered())
        return ReadAnswer::Wait;
    BoardStorage &b = *a.board();
    UfmRecord &u = b.ufm;
    uint8_t *flash = a.state()->ufm[a.index()];
    const uint32_t select = access.select;
    // As with the SPI flash, with erase_polls 3 three reads answer kUfmBusy and the fourth answers
    // the status.
    if (select == 0) {
        const bool busy = b.faults.stuck_busy || u.busy_left > 0;
        if (!b.faults.stuck_busy && u.busy_left > 0)
            --u.busy_left;
        *value = busy ? kUfmBusy : u.status;
        return ReadAnswer::Value;
    }
    // word_address counts 32-bit words: 0x1000 is byte 0x4000, the start of sector 1.
    const uint32_t byte_address = u.word_address * 4;
    if (select == 6) {
        // Assembled little-endian. Bytes past kUfmBytes stay 0, and the address advances
        // regardless.
        for (uint32_t i = 0; i < 4; ++i)
            if (byte_address + i < kUfmBytes)
                *value |= uint32_t{load(&flash[byte_address + i])} << (8 * i);
        ++u.word_address;
        return ReadAnswer::Value;
    }
    if ((select & 0xFFFF) == 4) {
        const uint32_t word = (u.upper << 16) | (select >> 16);
        const int s = ufm_sector_of(byte_address);
        // Only an erase command clears program_failed, so after one refused word the write-ok bit
        // stays clear until the next erase.
        if (ufm_protected(u, s) || b.faults.stuck_busy || byte_address + 4 > kUfmBytes) {
            u.program_failed = 1;
        } else if (!silent_program(b)) {
            for (uint32_t i = 0; i < 4; ++i)
                store(&flash[byte_address + i],
                      load(&flash[byte_address + i]) & static_cast<uint8_t>(word >> (8 * i)));
        }
        u.status = (u.status & ~kUfmWriteOk) | (u.program_failed ? 0 : kUfmWriteOk);
        ++u.word_address;
        return ReadAnswer::Value;
    }
    return ReadAnswer::Value;
}

} // namespace keltsim::storage
