// register_path_bench: the register path through the public device API beside the bare driver
// request, and the library's named device mutex beside a bare robust process-shared mutex.
//
//   register_path_bench            all rows
//   register_path_bench --setbit   only "setbit <ns>": one DigitalOutput::SetBit in ns, for the
//                                  Python comparison (bench/python_setbit_bench.py)
//
// Runs on the machine KELTSIM_DIR names or on a private one; a machine without boards gets a
// KELT5 with digital I/O in slot 0.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NUV_Interface.h"
#include "bench_table.h"
#include "dll_kelt_main_init.h"
#include "keltsim.h"
#include "mutex_slot.h"

namespace {

using kelt_bench::CountRow;
using kelt_bench::NsPerCall;
using kelt_bench::Row;

constexpr unsigned kCalls = 2000;
constexpr unsigned kCountedCalls = 200; // well inside the driver log's 4096 entries

[[noreturn]] void Fail(const std::string &what) {
    char text[2048] = "";
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    std::fprintf(stderr, "register_path_bench: %s failed: %s\n", what.c_str(), text);
    std::exit(1);
}

// Driver requests of this process since mark, and the newest one of op.
struct Requests {
    unsigned count = 0;
    keltsim::LogEntry last;
};

Requests RequestsSince(const keltsim::Machine &machine, uint64_t mark, keltsim::Op op) {
    Requests requests;
    for (const keltsim::LogEntry &entry : machine.log(mark)) {
        if (entry.pid != getpid())
            continue;
        ++requests.count;
        if (entry.op == op)
            requests.last = entry;
    }
    return requests;
}

// Lock/unlock pairs of `threads` threads at once, ns per pair. The threads start together, so
// with two or more the mutex is contended for the whole run.
template <class Lock, class Unlock>
double PairNs(unsigned threads, unsigned pairs, Lock lock, Unlock unlock) {
    return NsPerCall(
               [&] {
                   std::atomic<unsigned> ready{0};
                   std::vector<std::thread> running;
                   for (unsigned t = 0; t < threads; ++t)
                       running.emplace_back([&] {
                           ready.fetch_add(1);
                           while (ready.load() < threads)
                               std::this_thread::yield();
                           for (unsigned i = 0; i < pairs; ++i) {
                               lock();
                               unlock();
                           }
                       });
                   for (std::thread &thread : running)
                       thread.join();
               },
               1, 5) /
           (threads * pairs);
}

// A bare robust process-shared mutex in shared memory: the baseline of the named mutex.
class BareRobustMutex {
public:
    BareRobustMutex() {
        void *memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            throw std::runtime_error("mmap");
        mutex_ = static_cast<pthread_mutex_t *>(memory);
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~BareRobustMutex() {
        pthread_mutex_destroy(mutex_);
        munmap(mutex_, sizeof(pthread_mutex_t));
    }
    void Lock() {
        if (pthread_mutex_lock(mutex_) == EOWNERDEAD)
            pthread_mutex_consistent(mutex_);
    }
    void Unlock() { pthread_mutex_unlock(mutex_); }

private:
    pthread_mutex_t *mutex_ = nullptr;
};

} // namespace

int main(int argc, char **argv) {
    const bool setBitOnly = argc > 1 && std::strcmp(argv[1], "--setbit") == 0;
    keltsim::Machine &machine = keltsim::Machine::local();
    if (machine.board_count() == 0) {
        const int board = machine.add_board(
            keltsim::BoardSpec::of(keltsim::Model::Kelt5).with_fpga(1000080, 0x1804));
        machine.set_module(board, 0, keltsim::IoModule::DigitalIo);
    }
    NUV::NUVSystem *system = nullptr;
    if (!NUV::NUVSystem::CreateInstance(&system))
        Fail("CreateInstance");
    NUV::DigitalOutput *output = nullptr;
    NUV::DigitalInput *input = nullptr;
    if (!system->OpenDevice(0, output))
        Fail("opening digital output 0");
    if (!system->OpenDevice(0, input))
        Fail("opening digital input 0");

    bool on = false;
    const auto setBit = [&] {
        on = !on;
        if (!output->SetBit(0, on))
            Fail("SetBit");
    };
    unsigned levels = 0;
    const auto get = [&] {
        if (!input->Get(levels))
            Fail("Get");
    };
    if (setBitOnly) {
        std::printf("setbit %.1f\n", NsPerCall(setBit, kCalls));
        return 0;
    }

    // Driver requests per call, counted in the virtual driver's log.
    uint64_t mark = machine.log_mark();
    for (unsigned i = 0; i < kCountedCalls; ++i)
        setBit();
    const Requests writes = RequestsSince(machine, mark, keltsim::Op::Write);
    mark = machine.log_mark();
    for (unsigned i = 0; i < kCountedCalls; ++i)
        get();
    const Requests reads = RequestsSince(machine, mark, keltsim::Op::Read);
    CountRow("driver requests per DigitalOutput::SetBit", double(writes.count) / kCountedCalls, "",
             "exactly 1");
    CountRow("driver requests per DigitalInput::Get", double(reads.count) / kCountedCalls, "",
             "exactly 1");
    if (writes.last.bytes.empty() || reads.last.bytes.empty()) {
        std::fprintf(stderr, "register_path_bench: no write or read request in the log\n");
        return 1;
    }

    // The same requests, byte for byte, made directly on the device file.
    const int fd = open(machine.device_file(0).c_str(), O_RDWR);
    if (fd < 0) {
        std::perror("register_path_bench: open");
        return 1;
    }
    const std::vector<uint8_t> packet = writes.last.bytes;
    std::vector<uint8_t> request = reads.last.bytes;
    std::vector<uint8_t> answer(request.size());
    const auto bareWrite = [&] {
        if (write(fd, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size()))
            Fail("bare write");
    };
    const auto bareRead = [&] {
        std::memcpy(answer.data(), request.data(), request.size());
        if (read(fd, answer.data(), answer.size()) < 0)
            Fail("bare read");
    };
    Row("DigitalOutput::SetBit", NsPerCall(setBit, kCalls), "ns", "bare write()",
        NsPerCall(bareWrite, kCalls), "close to 1x");
    Row("DigitalInput::Get", NsPerCall(get, kCalls), "ns", "bare read()",
        NsPerCall(bareRead, kCalls), "close to 1x");
    close(fd);

    // The named device mutex (registry slot: robust, process-shared, recursive,
    // priority-inheriting) beside a bare robust process-shared mutex.
    KELT_HAL::GetKeltMainInit();
    KELT_HAL::MutexSlotHandle named(
        KELT_HAL::AtomicCreateMutex(NUV::HWT_KELT5, 0, "BenchRegisterPath"));
    BareRobustMutex bare;
    const auto namedLock = [&] { KELT_HAL::AtomicGetMutex(named.get(), -1); };
    const auto namedUnlock = [&] { KELT_HAL::AtomicReleaseMutex(named.get()); };
    const auto bareLock = [&] { bare.Lock(); };
    const auto bareUnlock = [&] { bare.Unlock(); };
    Row("named mutex lock+unlock, 1 thread", PairNs(1, 200000, namedLock, namedUnlock), "ns",
        "bare robust mutex", PairNs(1, 200000, bareLock, bareUnlock), "close to 1x");
    Row("named mutex lock+unlock, 2 threads", PairNs(2, 200000, namedLock, namedUnlock), "ns",
        "bare robust mutex", PairNs(2, 200000, bareLock, bareUnlock), "close to 1x");
    named.Free();

    system->CloseDevice(input);
    system->CloseDevice(output);
    return 0;
}
