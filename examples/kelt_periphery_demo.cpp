// Demonstration: queues I/O scheduler entries on the timer, writes the status display and
// exchanges a line over an RS-232 port.
//
// Run it on a controller, or against the virtual controller (examples/run_demo.sh drives the
// scheduler's timer and the far end of the serial line):
//   KELTSIM_DIR=<machine> LD_PRELOAD=<build>/lib/libkeltsim.so <build>/bin/kelt_periphery_demo
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "NUV_Interface.h"

namespace {

std::string LastError() {
    char text[2048];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// Passes ok through unchanged so calls can be chained with || and &&. On failure it prints the
// step name and the last device-API error to stderr.
bool Check(bool ok, const char *what) {
    if (!ok)
        std::fprintf(stderr, "%s failed: %s\n", what, LastError().c_str());
    return ok;
}

// Three pulses at timer positions 1000, 2500 and 4000 us; waits until the scheduler fired them.
bool SchedulerStep() {
    using S = NUV::IOScheduler;
    S scheduler;
    if (!Check(scheduler.Open(0), "IOScheduler::Open") ||
        !Check(scheduler.SetCompareSource(S::IO_SCHEDULER_CMP_SRC_TIMER), "SetCompareSource") ||
        !Check(scheduler.SetOutputPulsTiming(50, 100), "SetOutputPulsTiming") ||
        !Check(scheduler.Start(), "Start"))
        return false;
    // Each pair is {timer position in us, output value}: values 1, 2 and 3 at 1000, 2500 and 4000
    // us.
    const unsigned entries[][2] = {{1000, 1}, {2500, 2}, {4000, 3}};
    for (const auto &e : entries) {
        if (!Check(scheduler.PushValue(e[0], e[1]), "PushValue"))
            return false;
        std::printf("queued: outputs 0x%X at timer position %u us\n", e[1], e[0]);
    }
    unsigned level = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms until the buffer is empty, the fill-level query fails or 10 s have passed;
    // level keeps the last value read.
    while (Check(scheduler.GetBufferFillLevel(level), "GetBufferFillLevel") && level > 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsigned timer = 0;
    scheduler.GetCounter(S::IO_SCHEDULER_COUNTER_TIMER, timer);
    std::printf("scheduler: %u entries left, timer at %u us\n", level, timer);
    // Reset runs only when every entry has fired. If entries are left, the step reports failure
    // without resetting.
    return level == 0 && Check(scheduler.Reset(), "Reset");
}

bool DisplayStep() {
    NUV::LCD lcd;
    const char *lines[] = {"Kelt periphery", "display: ready~"};
    if (!Check(lcd.Open(0), "LCD::Open") || !Check(lcd.ClearDisplay(), "ClearDisplay"))
        return false;
    for (unsigned line = 0; line < 2; ++line) {
        // The length comes from strlen, which excludes the terminating NUL, so only the visible
        // characters are written.
        if (!Check(lcd.WriteText(0, line, static_cast<unsigned>(std::strlen(lines[line])),
                                 reinterpret_cast<const unsigned char *>(lines[line]), false),
                   "WriteText"))
            return false;
    }
    std::printf("display: wrote two lines\n");
    return true;
}

bool SerialStep() {
    NUV::Rs232 port;
    const char hello[] = "hello from the controller\n";
    if (!Check(port.Open(0), "Rs232::Open") ||
        !Check(port.ConfigureBaudRate(115200), "ConfigureBaudRate") ||
        !Check(port.WriteNByte(sizeof hello - 1, reinterpret_cast<const unsigned char *>(hello)),
               "WriteNByte"))
        return false;
    std::string line;
    unsigned char byte = 0;
    unsigned received = 0;
    // Reads one byte per call, each with a 5000 ms limit, until a newline arrives; any failed read
    // ends the step.
    while (line.empty() || line.back() != '\n') {
        if (!Check(port.ReadNByte(1, received, &byte, 5000), "ReadNByte"))
            return false;
        line.push_back(static_cast<char>(byte));
    }
    std::printf("serial: received: %s", line.c_str());
    return true;
}

} // namespace

int main() {
    // Bitwise & instead of && runs all three steps even after one fails. The result is true only
    // if each step succeeded.
    const bool ok = SchedulerStep() & DisplayStep() & SerialStep();
    return ok ? 0 : 1;
}
