// Creation, mapping and locking of a virtual machine's shared I2C state file.
#include "i2c_state.h"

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

namespace keltsim::i2c {

namespace {

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::runtime_error("keltsim i2c: " + what + ": " + std::strerror(err));
}

}  // namespace

I2cMapping I2cMapping::attach(const std::string& dir) {
  const std::string path = dir + "/i2c.state";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("cannot open " + path, errno);
  // The first process builds the file; the others wait on the file lock until it is complete.
  if (flock(fd.get(), LOCK_EX) != 0) fail("cannot lock " + path, errno);
  struct stat st = {};
  if (fstat(fd.get(), &st) != 0) fail("cannot stat " + path, errno);
  const bool fresh = st.st_size == 0;
  if (fresh && ftruncate(fd.get(), sizeof(I2cState)) != 0) {
    const int err = errno;
    flock(fd.get(), LOCK_UN);
    fail("cannot size " + path, err);
  }
  if (!fresh && st.st_size != static_cast<off_t>(sizeof(I2cState))) {
    flock(fd.get(), LOCK_UN);
    throw std::runtime_error("keltsim i2c: " + path + " has another layout");
  }
  I2cMapping mapping;
  mapping.mapping_ = SharedMapping<I2cState>::map(fd.get());
  if (mapping.state() == nullptr) {
    const int err = errno;
    flock(fd.get(), LOCK_UN);
    fail("cannot map " + path, err);
  }
  I2cState* s = mapping.state();
  if (fresh) {
    s->layout = kI2cLayout;
    s->size = sizeof(I2cState);
    init_mutex(&s->mutex);
    clear_i2c_state(s);
    s->magic = kI2cMagic;
  }
  flock(fd.get(), LOCK_UN);
  if (s->magic != kI2cMagic || s->layout != kI2cLayout)
    throw std::runtime_error("keltsim i2c: " + path + " is not an I2C state file");
  return mapping;
}

I2cState* process_i2c_state() {
  // Mapped once, on the first register request that reaches an I2C master, and kept for the
  // life of the process (as the process's machine is).
  static I2cMapping* const mapping = []() -> I2cMapping* {
    const char* dir = process_dir();
    if (dir == nullptr || dir[0] == '\0') return nullptr;
    try {
      return new I2cMapping(I2cMapping::attach(dir));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return nullptr;
    }
  }();
  return mapping != nullptr ? mapping->state() : nullptr;
}

void clear_i2c_state(I2cState* state) {
  for (auto& board : state->buses) {
    for (BusRecord& bus : board) bus = BusRecord{Phase::Idle, 0, -1, 0, 0, 0, 0};
  }
  for (SlaveRecord& slave : state->slaves) {
    slave = SlaveRecord{};
    slave.mcu = -1;
  }
  for (FaultRecord& fault : state->faults) fault = FaultRecord{};
  for (McuRecord& mcu : state->mcus) mcu.used = 0;
  for (auto& board : state->leds)
    for (LedRecord& led : board) led = LedRecord{};
}

}  // namespace keltsim::i2c
