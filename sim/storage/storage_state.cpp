// Creation, mapping and locking of a virtual machine's storage file.
#include "storage_state.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "machine_state.h"

namespace keltsim::storage {

namespace {

// After zero-filling, power_cut_after kForever schedules no cut, and the all-ones control protects
// every DRN2 sector.
void reset_board(BoardStorage *b) {
    *b = BoardStorage{};
    b->faults.power_cut_after = kForever;
    b->ufm.control = 0xFFFFFFFF;
    b->program_polls = kDefaultProgramPolls;
    b->erase_polls = kDefaultErasePolls;
}

} // namespace

StorageLock::StorageLock(StorageState *state) : state_(state) {
    // A robust mutex reports EOWNERDEAD when its holder died. Marking it consistent lets later
    // lockers keep using the state instead of failing.
    if (pthread_mutex_lock(&state_->mutex) == EOWNERDEAD)
        pthread_mutex_consistent(&state_->mutex);
}

StorageLock::~StorageLock() { pthread_mutex_unlock(&state_->mutex); }

StorageMapping StorageMapping::attach(const std::string &dir) {
    const std::string path = dir + "/storage.state";
    // Sparse: the memories are stored complemented, so the zero pages are erased memory.
    StorageMapping mapping;
    mapping.mapping_ = MapStateFile<StorageState>(path, "keltsim storage", [](StorageState *s) {
        s->layout = kStorageLayout;
        s->size = sizeof(StorageState);
        init_mutex(&s->mutex);
        for (BoardStorage &b : s->boards)
            reset_board(&b);
        s->magic = kStorageMagic;
    });
    const StorageState *s = mapping.state();
    // A file without the magic or with another layout is refused rather than read at wrong
    // offsets.
    if (s->magic != kStorageMagic || s->layout != kStorageLayout)
        throw std::runtime_error("keltsim storage: " + path + " is not a storage file");
    return mapping;
}

StorageState *process_storage_state() { return ProcessMapping<StorageMapping>(process_dir); }

void clear_storage_state(StorageState *state) {
    for (BoardStorage &b : state->boards)
        reset_board(&b);
    // Zero bytes are complements of 0xFF, so zeroed arrays read as erased memory.
    std::memset(state->mirror_eeprom, 0, sizeof state->mirror_eeprom);
    std::memset(state->ufm, 0, sizeof state->ufm);
    // Gives the pages back instead of writing 64 MB of zeros.
    if (madvise(state->flash, sizeof state->flash, MADV_REMOVE) != 0)
        std::memset(state->flash, 0, sizeof state->flash);
}

} // namespace keltsim::storage
