// The holders of the units NUVSystem::OpenDevice made.
#include "factory_units.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "auto_critical_section.h"

namespace NUV {
namespace internal {

namespace {

struct Table {
    KELT_HAL::AutoCriticalSection lock; // set up anew in a forked child when held at the fork
    // The unit fields of every object holding each open factory-made unit.
    std::unordered_map<const iHALDevice *, std::vector<iHALDevice **>> holders;
    // Objects OpenDevice made and CloseDevice has not deleted yet.
    std::unordered_set<const iDevice *> made;
};

// Never destroyed: device objects may go in other static destructors, after this file's.
Table &table() {
    static Table *const instance = new Table();
    return *instance;
}

} // namespace

void FactoryUnits::Adopt(const iDevice *device, iHALDevice **slot) {
    Table &t = table();
    const std::lock_guard<KELT_HAL::AutoCriticalSection> hold(t.lock);
    std::vector<iHALDevice **> &slots = t.holders[*slot];
    slots.push_back(slot);
    try {
        t.made.insert(device);
    } catch (...) {
        slots.pop_back();
        if (slots.empty())
            t.holders.erase(*slot);
        throw;
    }
}

void FactoryUnits::Share(iHALDevice *const *source, iHALDevice **slot) {
    Table &t = table();
    const std::lock_guard<KELT_HAL::AutoCriticalSection> hold(t.lock);
    // The slot is written only once it is listed: a failure leaves it as it was.
    if (*source != nullptr)
        t.holders[*source].push_back(slot);
    *slot = *source;
}

void FactoryUnits::Leave(const iDevice *device, iHALDevice **slot) {
    Table &t = table();
    const std::lock_guard<KELT_HAL::AutoCriticalSection> hold(t.lock);
    t.made.erase(device);
    if (*slot == nullptr)
        return;
    const auto entry = t.holders.find(*slot);
    if (entry == t.holders.end())
        return; // a self-opened unit
    std::vector<iHALDevice **> &slots = entry->second;
    slots.erase(std::remove(slots.begin(), slots.end(), slot), slots.end());
    if (slots.empty())
        t.holders.erase(entry);
}

iHALDevice *FactoryUnits::Detach(const iDevice *device, iHALDevice **slot, bool &madeByFactory) {
    Table &t = table();
    const std::lock_guard<KELT_HAL::AutoCriticalSection> hold(t.lock);
    madeByFactory = t.made.erase(device) != 0;
    iHALDevice *const unit = *slot;
    if (unit == nullptr)
        return nullptr;
    const auto entry = t.holders.find(unit);
    if (entry != t.holders.end()) {
        for (iHALDevice **holder : entry->second)
            *holder = nullptr;
        t.holders.erase(entry);
    }
    *slot = nullptr;
    return unit;
}

} // namespace internal
} // namespace NUV
