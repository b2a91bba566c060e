// KeltTriggerGenerator: the trigger unit's device, its lock and its rethrown failures.
#include "kelt_trigger_generator.h"

#include <cstdio>
#include <stdexcept>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "hal_device_constructors.h"
#include "trigger_unit.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

constexpr int32_t kNoTimeLimit = -1;
// The layer keeps at most 511 characters of its message; the rethrown text at most 1023.
constexpr size_t kLayerTextSize = 512;
constexpr size_t kFailureTextSize = 1024;

const bool g_registered = RegisterHALDeviceConstructor(NUV::DT_TRIGGER_GENERATOR,
                                                       ConstructHALDevice<KeltTriggerGenerator>);

} // namespace

KeltTriggerGenerator::KeltTriggerGenerator(uint32_t subType, uint32_t instanceFlag,
                                           NUV::eHardwareType hwType, uint32_t hwIndex)
    : ZolDevice(hwType, hwIndex) {
    InitHALDevice(subType, NUV::DT_TRIGGER_GENERATOR, instanceFlag);
    SetDeviceMutex(kTriggerGeneratorMutexArea, static_cast<int>(subType));
    // Opening reads the counts and zeroes the counters' on words: one step for other holders of
    // the unit's mutex.
    AutoDeviceLock lock(this, kNoTimeLimit);
    triggerUnit_ = NUV_TriggerUnitOpen(this);
    if (!triggerUnit_)
        throw std::runtime_error(
            "KeltTriggerGenerator:KeltTriggerGenerator() can't open TriggerUnit!");
}

KeltTriggerGenerator::~KeltTriggerGenerator() = default;

void KeltTriggerGenerator::Reset() {
    AutoDeviceLock lock(this, kNoTimeLimit);
    NUV_TriggerUnitReset(triggerUnit_.get());
}

void KeltTriggerGenerator::ConfigureSet(const char *text) {
    AutoDeviceLock lock(this, kNoTimeLimit);
    const int result = NUV_TriggerUnitSet(triggerUnit_.get(), text);
    if (result < 0)
        ThrowLayerFailure("ConfigureSet", result);
}

unsigned KeltTriggerGenerator::ConfigureGet(const char *command) {
    AutoDeviceLock lock(this, kNoTimeLimit);
    uint32_t value = 0;
    const int result = NUV_TriggerUnitGet(triggerUnit_.get(), command, &value);
    if (result < 0)
        ThrowLayerFailure("ConfigureGet", result);
    return value;
}

void KeltTriggerGenerator::ThrowLayerFailure(const char *operation, int result) {
    // The process-wide text may already be another thread's (another controller's unit).
    char detail[kLayerTextSize] = {};
    NUV_TriggerUnitGetThreadLastError(detail, sizeof detail);
    char text[kFailureTextSize];
    std::snprintf(text, sizeof text,
                  "KeltTriggerGenerator::%s failed!\nwith result: %d\ndetailed description: %s",
                  operation, result, detail);
    throw std::runtime_error(text);
}

bool HasExtendedTriggerSources(ZolDevice *device) {
    if (device == nullptr)
        throw std::runtime_error("HasExtendedTriggerSources(): invalid device handle");
    VersionInformation fpga;
    device->GetFPGAVersionInformation(&fpga);
    if (device->GetHardwareTypeOfHandle() != NUV::HWT_KELT)
        return true;
    return fpga.versionnumber > kKeltTriggerGeneratorAfterFpga &&
           (fpga.specialfeatureid & kFeatureTriggerGenerator) != 0;
}

} // namespace KELT_HAL
