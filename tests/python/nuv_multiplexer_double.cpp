// Stands in for the two result-returning event methods of the multiplexer facade when preloaded
// into a Python process: they answer words with bit 31 set, which the multiplexer unit never
// passes on (its event time has 28 bits, its output words 16), so that a test sees how module nuv
// converts unsigned results of 2**31 and more. Opening and closing stay the library's.
#include "NUV_Interface.h"

namespace NUV {

bool Multiplexer::WaitForEvent(unsigned, unsigned &outputState, unsigned &triggeringSignals) {
    outputState = 0x80000001u;
    triggeringSignals = 0xFFFFFFFFu;
    return true;
}

bool Multiplexer::GetEventTime(unsigned &microseconds, bool &overflow) {
    microseconds = 0x80000000u;
    overflow = true;
    return true;
}

} // namespace NUV
