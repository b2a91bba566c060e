// Test fixture: a fresh virtual controller and a hardware table emptied as at first attachment.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keltsim.h"
#include "registry_layout.h"

namespace kelt_test {

// A view of this machine's registry object, for setting up and inspecting what the library keeps
// there (the library maps the same object).
class RegistryView {
public:
    explicit RegistryView(const std::string &shmName) {
        // Opened once for the life of the process. The library's record locks (attachment,
        // open keys, ID slots) are on its own open file description, which this view's
        // descriptor neither carries nor touches.
        static const int fd = shm_open(shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0)
            return;
        void *map =
            mmap(nullptr, KELT_HAL::kRegistrySize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED)
            registry_ = static_cast<KELT_HAL::SharedRegistry *>(map);
    }
    ~RegistryView() {
        if (registry_ != nullptr)
            munmap(registry_, KELT_HAL::kRegistrySize);
    }
    RegistryView(const RegistryView &) = delete;
    RegistryView &operator=(const RegistryView &) = delete;

    bool valid() const { return registry_ != nullptr; }
    KELT_HAL::SharedRegistry &operator*() const { return *registry_; }
    KELT_HAL::SharedRegistry *operator->() const { return registry_; }

    // The used entry recorded for (type, devFile), or null.
    KELT_HAL::HardwareTableEntry *Find(uint32_t type, const std::string &devFile) const {
        for (auto &entry : registry_->hardware)
            if (entry.used && entry.hwType == type && devFile == entry.devFile)
                return &entry;
        return nullptr;
    }
    // The used entries, in table order.
    std::vector<KELT_HAL::HardwareTableEntry *> Used() const {
        std::vector<KELT_HAL::HardwareTableEntry *> used;
        for (auto &entry : registry_->hardware)
            if (entry.used)
                used.push_back(&entry);
        return used;
    }

private:
    KELT_HAL::SharedRegistry *registry_ = nullptr;
};

// Every test starts from an empty machine and an empty hardware table, as a process that is the
// first to attach would find it.
class VirtualControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.reset();
        ASSERT_TRUE(registry_.valid()) << "registry object " << sim_.registry_shm_name();
        std::memset(registry_->hardware, 0, sizeof registry_->hardware);
    }

    // Raw bytes of 32-bit words in host order, as the driver receives them.
    static std::vector<uint8_t> Bytes(const std::vector<uint32_t> &words) {
        std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
        if (!words.empty())
            std::memcpy(bytes.data(), words.data(), bytes.size());
        return bytes;
    }

    keltsim::Machine &sim_ = keltsim::Machine::local();
    RegistryView registry_{sim_.registry_shm_name()};
};

} // namespace kelt_test
