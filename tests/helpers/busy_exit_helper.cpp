// Helper for the tests of a process that ends while one of its threads is inside a call.
//
// Usage: busy_exit_helper <work> <ending>
//        busy_exit_helper check <work>
// work:
//   create              a second thread creates and deletes a system object of the first KELT5
//                       in a loop (the hardware list, the library's tables)
//   is-open             a second thread asks NUVSystem::IsOpen of the first KELT5 in a loop (the
//                       registry's global mutex)
//   output              a second thread sets digital output 0 of the first KELT5 in a loop (its
//                       device mutex, then the driver)
//   open-close          a second thread opens and closes digital output 0 of the first KELT5 in
//                       a loop (the open keys, the driver's device IDs)
//   input-wait          a second thread waits for an event of digital input 0 of the first KELT5
//                       with a time-out of 0 or 1 ms in a loop and reads the failure's text (the
//                       event device, the last-error text)
//   firmware:<hwType>   the first thread updates the microcontroller firmware of entity
//                       (hwType, 0) in a loop (its "EEPROM" mutex, then the I2C link)
//   sim-inputs          a second thread drives the input levels of digital input unit 0 of board
//                       0 through the virtual controller's C interface in a loop (its machine
//                       lock)
// ending:
//   return:<ms>         main returns ms milliseconds after the work has begun
//   sigterm             the test sends SIGTERM; a thread of the program that waits for it
//                       (sigwait, the signal blocked in every thread) calls exit(0), as a program
//                       does that may not call exit() in a signal handler (a handler that
//                       interrupts malloc and calls exit() can wait for good on the allocator's
//                       lock, which the interrupted thread holds). No handler at all: a handler
//                       that only wakes a thread depends on which thread the signal lands on and
//                       when it runs there (under ThreadSanitizer a handler is deferred to the
//                       thread's next intercepted call, and was seen never to run)
// Prints "busy" once the work's first step has succeeded (later steps may fail once the process
// ends), then ends with status 0. check does the work once (the firmware work reads the serial
// number instead) and prints "ok", or "error <what>" and ends with status 1.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "NUV_Interface.h"
#include "kelt_service.h"
#include "units/keltsim_io_c.h"

namespace {

void Say(const std::string &line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string LastError() {
    char text[1024];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// The text of a call that failed, as a program reads it to report the failure: a getter that
// itself failed would leave nothing to report, so it may not throw here.
std::string FailureText() noexcept { return LastError(); }

NUV::NUVSystem *Kelt5() {
    NUV::NUVSystem *system = nullptr;
    if (!NUV::NUVSystem::CreateInstance(&system, NUV::HWT_KELT5, 0))
        throw std::runtime_error("CreateInstance: " + LastError());
    return system;
}

// One step of each work; throws on failure.
struct Work {
    std::string name;
    NUV::NUVSystem *system = nullptr;
    NUV::DigitalOutput *output = nullptr;
    NUV::DigitalInput *input = nullptr;
    NUV::eHardwareType hwType = NUV::HWT_KELT2_POETOE;
    std::vector<unsigned char> image;
    std::atomic<unsigned> step{0};

    explicit Work(const std::string &text) : name(text) {
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            name = text.substr(0, colon);
            hwType = static_cast<NUV::eHardwareType>(std::atoi(text.c_str() + colon + 1));
        }
        if (name == "create") {
        } else if (name == "input-wait") {
            system = Kelt5();
            if (!system->OpenDevice(0, input) || !input->ConfigureInputEvent(0x1))
                throw std::runtime_error("OpenDevice/ConfigureInputEvent: " + LastError());
        } else if (name == "is-open" || name == "output" || name == "open-close") {
            system = Kelt5();
            if (name == "output" && !system->OpenDevice(0, output))
                throw std::runtime_error("OpenDevice: " + LastError());
        } else if (name == "firmware") {
            const std::string version = "TIVAPOE_VERSION(12345)";
            image.assign(0x1000, 0);
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = static_cast<unsigned char>(i * 13 + (i >> 7));
            std::memcpy(image.data() + 0x100, version.data(), version.size());
        } else if (name != "sim-inputs") {
            throw std::runtime_error("unknown work " + text);
        }
    }

    void Step() {
        const unsigned n = ++step;
        if (name == "is-open") {
            bool open = false;
            if (!system->IsOpen(NUV::DT_DIGITAL_OUTPUT, 0, open))
                throw std::runtime_error("IsOpen: " + LastError());
        } else if (name == "output") {
            if (!output->Set(n & 0xF))
                throw std::runtime_error("Set: " + LastError());
        } else if (name == "input-wait") {
            unsigned word = 0;
            if (!input->WaitForInputEvent(n % 2, word) && FailureText().empty())
                throw std::runtime_error("WaitForInputEvent failed without a text");
        } else if (name == "create") {
            NUV::NUVSystem::DeleteInstance(Kelt5());
        } else if (name == "open-close") {
            NUV::DigitalOutput *opened = nullptr;
            if (!system->OpenDevice(0, opened) || !system->CloseDevice(opened))
                throw std::runtime_error("OpenDevice/CloseDevice: " + LastError());
        } else if (name == "firmware") {
            KELT_HAL::KeltService(0, 0, hwType, 0)
                .FirmwareUpdate(image.data(), image.size(),
                                NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN);
        } else if (keltsim_io_set_inputs(0, 0, n & 0xFF) != 0) {
            throw std::runtime_error(std::string("keltsim_io_set_inputs: ") +
                                     keltsim_io_last_error());
        }
    }

    // Does the work once and gives back what the work took.
    void Check() {
        if (name == "firmware") {
            char record[32];
            KELT_HAL::KeltService(0, 0, hwType, 0).GetSerialNumber(record);
        } else {
            Step();
        }
        if (output != nullptr)
            system->CloseDevice(output);
        if (input != nullptr)
            system->CloseDevice(input);
        if (system != nullptr)
            NUV::NUVSystem::DeleteInstance(system);
    }
};

// The work outlives main: the second thread goes on while the process ends.
Work *g_work = nullptr;

// Ends the program by exit(0) once SIGTERM has come, from a thread of its own: the work goes on
// meanwhile in the other threads. SIGTERM is blocked here, before any other thread exists, so
// that every thread (the kit's too) inherits the mask and the signal stays pending for the ender.
void EndOnTerm() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term] {
        // Named for the thread list of a test whose wait for the end gave up.
        pthread_setname_np(pthread_self(), "ender");
        int signal = 0;
        while (sigwait(&term, &signal) != 0) {
        }
        std::exit(0);
    }).detach();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        Say("error usage");
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "check") == 0) {
            Work(argv[2]).Check();
            Say("ok");
            return 0;
        }
        const std::string ending = argv[2];
        if (ending == "sigterm") {
            EndOnTerm();
        } else if (ending.rfind("return:", 0) != 0) {
            Say("error usage");
            return 2;
        }
        g_work = new Work(argv[1]);
        Work &work = *g_work;
        if (work.name == "firmware") {
            // Updated by the first thread, as a program that does nothing else does.
            Say("busy");
            for (;;)
                work.Step();
        }
        std::thread([&work] {
            pthread_setname_np(pthread_self(), "worker");
            try {
                work.Step();
            } catch (const std::exception &e) {
                Say(std::string("error ") + e.what());
                std::_Exit(1);
            }
            Say("busy");
            // Calls may fail cleanly once the process has begun to end; only a crash counts.
            for (;;) {
                try {
                    work.Step();
                } catch (const std::exception &) {
                }
            }
        }).detach();
        if (ending == "sigterm") {
            for (;;)
                pause();
        }
        // Returns once the work has begun (the line is written before the loop).
        while (work.step < 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2] + 7)));
    } catch (const std::exception &e) {
        Say(std::string("error ") + e.what());
        return 1;
    }
    return 0;
}
