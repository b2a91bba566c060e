// Demonstration of an LED strobe output: calibrate its current regulation, set a regulated
// current, fire a software pulse and read the measured current back.
//
// Run by examples/run_demo.sh on a virtual controller whose KELT2 carries a camera-trigger/strobe
// module in slot 1 (strobe outputs 2 and 3) with an LED on output 2.
#include <cstdio>
#include <exception>
#include <vector>

#include "kelt_hardware_adapter.h"
#include "kelt_strobe.h"

using KELT_HAL::KeltHardwareAdapter;
using KELT_HAL::KeltStrobe;

namespace {

constexpr unsigned kStrobe = 2;
constexpr unsigned kOpenKey = 1;
constexpr int kCurrent = 1500;    // mA
constexpr unsigned kOnTime = 200; // us

} // namespace

int main() {
    try {
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        if (list.find(NUV::HWT_KELT2) == list.end()) {
            std::printf("No KELT2 controller: no strobe to drive.\n");
            return 0;
        }
        KeltStrobe strobe(kStrobe, kOpenKey, NUV::HWT_KELT2, 0);

        std::vector<char> report(KELT_HAL::kStrobeReportSize);
        strobe.Calibrate(report.data());
        int lines = 0;
        const char *end = report.data();
        for (const char *p = report.data(); *p != '\0' && lines < 2; ++p)
            if (*p == '\n') {
                ++lines;
                end = p + 1;
            }
        std::printf("Calibrated strobe %u:\n%.*s", kStrobe, static_cast<int>(end - report.data()),
                    report.data());

        strobe.Init(false);
        const int minOffTime = strobe.SetLimits(0, 24, -1, 1000, 0, 2000);
        std::printf("Limits for 24 V, 1000 us pulses of up to 2000 mA: pause at least %d us.\n",
                    minOffTime);
        strobe.SetCurrent(kCurrent, 1); // set, measure and correct
        strobe.SetOnTime(kOnTime);
        strobe.SwTrigger(1);
        std::printf("Regulated current: %d mA; one %u us pulse fired.\n", strobe.GetCurrent(),
                    kOnTime);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "strobe_demo: %s\n", e.what());
        return 1;
    }
}
