// The words a trigger-unit record keeps between texts, in one list: what a refused text must
// leave exactly as it was.
#pragma once

#include <cstdint>
#include <vector>

#include "trigger_unit.h"

inline std::vector<uint32_t> StoredTriggerUnitWords(const NUV_TriggerUnit &u) {
    return {u.trigOutWord,
            u.muxInternWords[0],
            u.muxInternWords[1],
            u.dividerWord,
            u.multiplierWord,
            u.counterControlWords[0],
            u.counterControlWords[1],
            u.counterOnWords[0],
            u.counterOnWords[1],
            u.counterOffWords[0],
            u.counterOffWords[1],
            u.generatorLowTimes[0],
            u.generatorLowTimes[1],
            u.generatorHighTimes[0],
            u.generatorHighTimes[1],
            u.generatorDelays[0],
            u.generatorDelays[1]};
}
