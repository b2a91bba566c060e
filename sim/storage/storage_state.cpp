// Creation, mapping and locking of a virtual machine's storage file.
#include "storage_state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "machine_state.h"

namespace keltsim::storage {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error("keltsim storage: " + what + ": " + std::strerror(err));
}

void reset_board(BoardStorage* b) {
  *b = BoardStorage{};
  b->faults.power_cut_after = kForever;
  b->ufm.control = 0xFFFFFFFF;
  b->program_polls = kDefaultProgramPolls;
  b->erase_polls = kDefaultErasePolls;
}

}  // namespace

StorageLock::StorageLock(StorageState* state) : state_(state) {
  if (pthread_mutex_lock(&state_->mutex) == EOWNERDEAD) pthread_mutex_consistent(&state_->mutex);
}

StorageLock::~StorageLock() { pthread_mutex_unlock(&state_->mutex); }

StorageMapping::~StorageMapping() {
  if (state_ != nullptr) munmap(state_, sizeof(StorageState));
}

StorageMapping::StorageMapping(StorageMapping&& other) noexcept : state_(other.state_) {
  other.state_ = nullptr;
}

StorageMapping& StorageMapping::operator=(StorageMapping&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) munmap(state_, sizeof(StorageState));
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

StorageMapping StorageMapping::attach(const std::string& dir) {
  const std::string path = dir + "/storage.state";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("cannot open " + path, errno);
  // The first process builds the file; the others wait on the file lock until it is complete.
  if (flock(fd.get(), LOCK_EX) != 0) fail("cannot lock " + path, errno);
  struct stat st = {};
  if (fstat(fd.get(), &st) != 0) fail("cannot stat " + path, errno);
  const bool fresh = st.st_size == 0;
  // Sparse: the memories are stored complemented, so the zero pages are erased memory.
  if (fresh && ftruncate(fd.get(), sizeof(StorageState)) != 0) {
    const int err = errno;
    flock(fd.get(), LOCK_UN);
    fail("cannot size " + path, err);
  }
  if (!fresh && st.st_size != static_cast<off_t>(sizeof(StorageState))) {
    flock(fd.get(), LOCK_UN);
    throw std::runtime_error("keltsim storage: " + path + " has another layout");
  }
  void* p = mmap(nullptr, sizeof(StorageState), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    flock(fd.get(), LOCK_UN);
    fail("cannot map " + path, err);
  }
  StorageMapping mapping;
  mapping.state_ = static_cast<StorageState*>(p);
  StorageState* s = mapping.state_;
  if (fresh) {
    s->layout = kStorageLayout;
    s->size = sizeof(StorageState);
    init_mutex(&s->mutex);
    for (BoardStorage& b : s->boards) reset_board(&b);
    s->magic = kStorageMagic;
  }
  flock(fd.get(), LOCK_UN);
  if (s->magic != kStorageMagic || s->layout != kStorageLayout)
    throw std::runtime_error("keltsim storage: " + path + " is not a storage file");
  return mapping;
}

StorageState* process_storage_state() {
  static StorageMapping* const mapping = []() -> StorageMapping* {
    const char* dir = process_dir();
    if (dir == nullptr || dir[0] == '\0') return nullptr;
    try {
      return new StorageMapping(StorageMapping::attach(dir));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return nullptr;
    }
  }();
  return mapping != nullptr ? mapping->state() : nullptr;
}

void clear_storage_state(StorageState* state) {
  for (BoardStorage& b : state->boards) reset_board(&b);
  std::memset(state->mirror_eeprom, 0, sizeof state->mirror_eeprom);
  std::memset(state->ufm, 0, sizeof state->ufm);
  // Gives the pages back instead of writing 64 MB of zeros.
  if (madvise(state->flash, sizeof state->flash, MADV_REMOVE) != 0)
    std::memset(state->flash, 0, sizeof state->flash);
}

}  // namespace keltsim::storage
