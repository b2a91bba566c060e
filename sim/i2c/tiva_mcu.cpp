// The PoE microcontroller's firmware as the link sees it: frames, memory, flash and commands.
#include "tiva_mcu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "keltsim_i2c.h"
#include "mcu_boot_loader_image.h"

namespace keltsim::i2c {

namespace {

// Wraps an address into the RAM array by masking with kMcuRamBytes - 1, so an access past the end
// lands back at the start instead of leaving the array; the mask only wraps correctly while
// kMcuRamBytes is a power of two.
uint32_t mem16(uint32_t address) { return address & (kMcuRamBytes - 1); }

// Stores little-endian and wraps each byte on its own, so a word written at the last two RAM bytes
// continues at address 0.
void store32(McuRecord *mcu, uint32_t address, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        mcu->ram[mem16(address + i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A block argument must be the aligned start of a block inside the flash: 0x4000 passes, 0x4001
// fails, and so does any address at or past kMcuFlashBytes.
bool valid_block(uint32_t block) { return block % kMcuFlashBlock == 0 && block < kMcuFlashBytes; }

// Little-endian word of the flash; callers must keep address + 3 inside the flash, as the file
// table offsets used below do.
uint32_t flash32(const McuRecord *mcu, uint32_t address) {
    const uint8_t *p = &mcu->flash[address];
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The event log is a ring of kMcuEventLog entries: event_count keeps growing and its remainder
// picks the slot, so once the ring is full the oldest entry is overwritten; the entry is zeroed
// first so fields left unset read as 0.
void log_event(McuRecord *mcu, McuEventKind kind, uint32_t argument) {
    McuEventRecord &e = mcu->events[mcu->event_count++ % kMcuEventLog];
    e = McuEventRecord{};
    e.kind = kind;
    e.argument = argument;
}

// Takes one hit of the injected command fault; true when this command is to fail.
bool command_fails(McuRecord *mcu, uint8_t command, uint32_t argument) {
    // No fault is armed when fail_command is 0 or fail_times is 0, and only the configured command
    // can fail.
    if (mcu->fail_command == 0 || mcu->fail_command != command || mcu->fail_times == 0)
        return false;
    // A fail_block of ~0u matches any argument; otherwise the argument is rounded down to its
    // block, so 0x4010 matches a fail_block of 0x4000.
    if (mcu->fail_block != ~0u && (argument & ~(kMcuFlashBlock - 1)) != mcu->fail_block)
        return false;
    // fail_skip lets that many matching commands succeed before the failures start.
    if (mcu->fail_skip > 0) {
        --mcu->fail_skip;
        return false;
    }
    // A fail_times of ~0u never runs out, so every later matching command fails.
    if (mcu->fail_times != ~0u)
        --mcu->fail_times;
    return true;
}

// Built once and shared: power-on copies it into flash and each boot compares the flash against
// it.
const std::vector<uint8_t> &boot_loader() {
    static const std::vector<uint8_t> image = mcu_boot_loader_image();
    return image;
}

// The version of the first valid firmware file; false when there is none.
bool firmware_version(const McuRecord *mcu, uint32_t *version) {
    // Entries are tried in table order and the first usable one wins; the rest are not looked at.
    for (uint32_t i = 0; i < kMcuFileEntries; ++i) {
        // Entry i starts 32 bytes after entry i - 1, so entry 2 is at 0xC040. Its marker is at +0,
        // its name at +4, start at +20, size at +24 and version at +28.
        const uint32_t entry = kMcuFileTable + i * kMcuFileEntryBytes;
        if (flash32(mcu, entry) != kMcuFileMarker ||
            std::memcmp(&mcu->flash[entry + 4], kMcuFirmwareFile, sizeof kMcuFirmwareFile) != 0)
            continue;
        // Held as 64-bit so start + size cannot wrap: in 32 bits, a start of 0xFFFFFFF0 with a
        // size of 0x20 would sum to 0x10 and pass the bound.
        const uint64_t start = flash32(mcu, entry + 20);
        const uint64_t size = flash32(mcu, entry + 24);
        if (start < kMcuFileArea || size == 0 || start + size > kMcuFlashBytes)
            continue;
        const uint8_t *file = &mcu->flash[start];
        // A file that is all 0xFF is erased flash and counts as no firmware.
        if (std::all_of(file, file + size, [](uint8_t b) { return b == 0xFF; }))
            continue;
        *version = flash32(mcu, entry + 28);
        return true;
    }
    return false;
}

// Runs a command; its status.
uint32_t execute(McuRecord *mcu, uint8_t command, uint32_t argument) {
    // The injected fault is checked before any validation, so it leaves the state untouched even
    // for a command that would have succeeded.
    if (command_fails(mcu, command, argument))
        return kMcuStatusError;
    switch (command) {
    case kMcuApplyAction:
        if (argument >= kMcuActionCount)
            return kMcuStatusError;
        mcu->applied[argument] = 1;
        return kMcuStatusDone;
    case kMcuClearAction:
        if (argument >= kMcuActionCount)
            return kMcuStatusError;
        mcu->applied[argument] = 0;
        // Clearing also zeroes the action's 24-byte command block: action 2 clears 0x400..0x417.
        std::memset(&mcu->ram[kMcuActionCommands + 0x100 * argument], 0, kMcuActionBlockBytes);
        return kMcuStatusDone;
    case kMcuLoadBlock:
        if (!valid_block(argument))
            return kMcuStatusError;
        // Copies the whole block into the RAM window at 0x1000, where read-memory frames can reach
        // it.
        std::memcpy(&mcu->ram[kMcuFlashWindow], &mcu->flash[argument], kMcuFlashBlock);
        return kMcuStatusDone;
    case kMcuProgramBlock:
        // Programming clears bits only, as flash does: a block must be erased first.
        if (!valid_block(argument))
            return kMcuStatusError;
        // The program is logged even when the silent fault below skips it.
        log_event(mcu, McuEventKind::Program, argument);
        // The silent fault reports done but leaves the flash unchanged; ~0u keeps it on for good.
        if (mcu->silent_programs > 0) {
            if (mcu->silent_programs != ~0u)
                --mcu->silent_programs;
            return kMcuStatusDone;
        }
        // AND can only turn 1 bits into 0 bits: 0xFF programmed with 0x5A gives 0x5A, and
        // programming 0xA5 over that gives 0x00.
        for (uint32_t i = 0; i < kMcuFlashBlock; ++i)
            mcu->flash[argument + i] &= mcu->ram[kMcuFlashWindow + i];
        return kMcuStatusDone;
    case kMcuEraseBlock:
        // Unlike load and program, erase takes any address inside the flash and rounds it down, so
        // 0x4123 erases 0x4000..0x7FFF.
        if (argument >= kMcuFlashBytes)
            return kMcuStatusError;
        log_event(mcu, McuEventKind::Erase, argument & ~(kMcuFlashBlock - 1));
        std::memset(&mcu->flash[argument & ~(kMcuFlashBlock - 1)], 0xFF, kMcuFlashBlock);
        return kMcuStatusDone;
    default:
        return kMcuStatusError;
    }
}

void complete(McuRecord *mcu) {
    // forced_status replaces only the reported status; the command has already taken effect.
    uint32_t status = execute(mcu, mcu->pending_command, mcu->pending_argument);
    if (mcu->forced_status != 0)
        status = mcu->forced_status;
    // The host reads the status word at 0x100. The same status goes into the frame log entry that
    // started the command.
    store32(mcu, kMcuStatus, status);
    if (mcu->pending_frame >= 0)
        mcu->frames[mcu->pending_frame].status = status;
    mcu->command_pending = 0;
    mcu->pending_frame = -1;
    // commands_left of 0 means no limit; otherwise the completion that brings it to 0 powers the
    // microcontroller off, and mcu_address then refuses it.
    if (mcu->commands_left > 0 && --mcu->commands_left == 0)
        mcu->powered_off = 1;
}

// A read frame that covers the status word is a status poll: a running command advances.
void status_poll(McuRecord *mcu, uint32_t address, uint32_t count) {
    // A stuck command stays pending, so its status stays busy for every later poll.
    if (!mcu->command_pending || mcu->stuck)
        return;
    // The polled range [address, address + count) must include 0x100: 4 bytes at 0xFE cover it, 4
    // bytes at 0x101 do not.
    if (address > kMcuStatus || address + count <= kMcuStatus)
        return;
    // The first busy_left polls still see busy; the poll after them completes the command.
    if (mcu->busy_left > 0) {
        --mcu->busy_left;
        return;
    }
    complete(mcu);
}

} // namespace

// Six or more characters fill the field with no terminating NUL; shorter text is NUL-padded.
void mcu_set_version_text(McuRecord *mcu, const char *text) {
    uint8_t *field = &mcu->ram[kMcuVersionText];
    std::memset(field, 0, kMcuVersionTextBytes);
    std::memcpy(field, text, std::min<size_t>(std::strlen(text), kMcuVersionTextBytes));
}

void mcu_power_on(McuRecord *mcu, int board, int position) {
    // Zeroing the whole record first leaves every field not set below at 0: no faults, not halted,
    // not powered off, and no actions applied.
    std::memset(mcu, 0, sizeof *mcu);
    mcu->used = 1;
    mcu->board = static_cast<uint8_t>(board);
    mcu->position = static_cast<uint8_t>(position);
    mcu->sync_byte = kMcuSyncByte;
    mcu->busy_reads = kDefaultBusyReads;
    mcu->pending_frame = -1;
    mcu_set_version_text(mcu, kDefaultMcuVersion);
    mcu->ram[kMcuOptionByte] = kDefaultMcuOption;
    store32(mcu, kMcuStatus, kMcuStatusDone);
    // Erases the whole flash before copying the boot loader to offset 0, which is the layout
    // mcu_boot checks for.
    std::memset(mcu->flash, 0xFF, sizeof mcu->flash);
    std::copy(boot_loader().begin(), boot_loader().end(), mcu->flash);
    log_event(mcu, McuEventKind::PowerOn, 0);
}

void mcu_boot(McuRecord *mcu, McuEventKind cause) {
    log_event(mcu, cause, 0);
    // A pending command is dropped without running and the status reads done again; half-sent
    // frames and replies are forgotten.
    mcu->command_pending = 0;
    mcu->pending_frame = -1;
    mcu->reply_index = 0;
    mcu->frame_length = 0;
    store32(mcu, kMcuStatus, kMcuStatusDone);
    // Any difference in the first kMcuBootLoaderBytes of flash, such as an erase of block 0, halts
    // the microcontroller.
    if (!std::equal(boot_loader().begin(), boot_loader().end(), mcu->flash)) {
        mcu->halted = 1;
        log_event(mcu, McuEventKind::NoBootLoader, 0);
        return;
    }
    mcu->halted = 0;
    uint32_t version = 0;
    if (firmware_version(mcu, &version)) {
        char text[16];
        // The version field holds six bytes, so 1234567 shows as "123456".
        std::snprintf(text, sizeof text, "%u", version);
        mcu_set_version_text(mcu, text);
        log_event(mcu, McuEventKind::Booted, version);
    } else {
        mcu_set_version_text(mcu, kMcuBootLoaderVersion);
        log_event(mcu, McuEventKind::InBootLoader, 0);
    }
}

bool mcu_address(McuRecord *mcu, bool read) {
    // Returning false leaves the address unacknowledged while the microcontroller is off or
    // halted.
    if (mcu->powered_off || mcu->halted)
        return false;
    // A read starts its reply over at the sync byte; a write starts a new frame.
    if (read) {
        mcu->reply_index = 0;
    } else {
        mcu->frame_length = 0;
        mcu->frame_overflow = 0;
    }
    return true;
}

bool mcu_write(McuRecord *mcu, uint8_t byte) {
    // A restart is not polled: an injected failure of it refuses its frame.
    if (mcu->frame_length == 0 && byte == kMcuRestart && command_fails(mcu, kMcuRestart, 0))
        return false;
    // Bytes past kFrameBytes are only counted, and mcu_end then drops the frame.
    if (mcu->frame_length < static_cast<uint32_t>(kFrameBytes))
        mcu->frame[mcu->frame_length++] = byte;
    else
        ++mcu->frame_overflow;
    return true;
}

uint8_t mcu_read(McuRecord *mcu) {
    // The first byte of every read is the sync byte. A sync fault returns mcu->sync_byte instead,
    // which power-on sets to kMcuSyncByte.
    if (mcu->reply_index++ == 0) {
        if (mcu->sync_faults > 0) {
            if (mcu->sync_faults != ~0u)
                --mcu->sync_faults;
            return mcu->sync_byte;
        }
        return kMcuSyncByte;
    }
    // reply_index has already been incremented here, so the second byte read gives index 2 and
    // returns ram[reply_address].
    return mcu->ram[mem16(mcu->reply_address + mcu->reply_index - 2)];
}

void mcu_end(McuRecord *mcu, bool was_read) {
    // Reads and empty writes leave nothing to execute.
    if (was_read || mcu->frame_length == 0)
        return;
    const uint8_t *f = mcu->frame;
    const uint32_t n = mcu->frame_length;
    // Every written frame is logged, including malformed ones, which keep valid at 0.
    const int slot = static_cast<int>(mcu->frame_count++ % kFrameLog);
    FrameRecord &record = mcu->frames[slot];
    record = FrameRecord{};
    record.command = f[0];
    record.length = n > 1 ? f[1] : 0;
    // [command][len][len bytes]; a frame of another length is dropped.
    if (n < 3 || mcu->frame_overflow != 0 || f[1] + 2u != n)
        return;
    const uint8_t command = f[0];
    const uint32_t len = f[1];
    // A read-memory frame only sets where the next read transfer starts; its count byte decides
    // whether it polls the status.
    if (command == kMcuReadMem || command == kMcuReadMemAlternate) {
        if (len != 3)
            return;
        record.address = f[2] | uint32_t{f[3]} << 8;
        record.argument = f[4];
        record.valid = 1;
        mcu->reply_address = record.address;
        status_poll(mcu, record.address, record.argument);
        return;
    }
    if (command == kMcuWriteMem) {
        if (len < 3)
            return;
        record.address = f[2] | uint32_t{f[3]} << 8;
        record.argument = len - 2;
        record.valid = 1;
        // The data bytes are len - 2, after the 2-byte address, and each one wraps separately.
        for (uint32_t i = 0; i < len - 2; ++i)
            mcu->ram[mem16(record.address + i)] = f[4 + i];
        return;
    }
    // Every other command needs exactly a 4-byte little-endian argument, which makes a 6-byte
    // frame.
    if (len != 4)
        return;
    record.argument = f[2] | uint32_t{f[3]} << 8 | uint32_t{f[4]} << 16 | uint32_t{f[5]} << 24;
    record.valid = 1;
    // A restart reboots at once and bypasses execute, so forced_status and the busy polls do not
    // apply to it.
    if (command == kMcuRestart) {
        ++mcu->restarts;
        record.status = kMcuStatusDone;
        mcu_boot(mcu, McuEventKind::Restart);
        return;
    }
    // The firmware marks the status busy as the frame arrives and completes after some polls.
    store32(mcu, kMcuStatus, kMcuStatusBusy);
    mcu->command_pending = 1;
    mcu->pending_command = command;
    mcu->pending_argument = record.argument;
    mcu->pending_frame = slot;
    mcu->busy_left = mcu->busy_reads;
}

} // namespace keltsim::i2c
