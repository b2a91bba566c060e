// KeltTriggerGenerator: the unit of the FPGA trigger unit, and HasExtendedTriggerSources.
#pragma once

#include <cstdint>
#include <memory>

#include "NUV_Interface.h"
#include "zol_device.h"

struct NUV_TriggerUnit;

namespace KELT_HAL {

// The trigger generator device (DT_TRIGGER_GENERATOR): the controller FPGA's trigger unit,
// programmed with the text commands of the trigger-unit language (trigger_unit.h). The unit owns
// the device handle through which that layer reaches the registers, under the named
// cross-process device mutex "TrigGen" of its unit index, and turns the layer's failures into
// exceptions whose text carries the layer's message.
//
// Thread-safety: thread-safe. Every operation holds the "TrigGen" device mutex (recursive,
// shared by every process), so calls from threads of this and other processes are serialised on
// the trigger unit. A failure carries the message of its own call: the unit reads the text the
// layer kept for the calling thread, which failures on other threads (of another controller's
// unit) do not replace.
class KeltTriggerGenerator : public NUV::iTriggerGenerator, public ZolDevice {
public:
    // Made by the device factory with the unit index as subType and the open key as
    // instanceFlag. Opens the hardware instance's device file, takes the "TrigGen" mutex of the
    // unit index and reads the trigger unit's firmware version and counts (and zeroes the
    // counters' on words); nothing else is written, so the unit keeps its configuration. Throws
    // the device handle's texts, and "KeltTriggerGenerator:KeltTriggerGenerator() can't open
    // TriggerUnit!" when the layer refuses the handle.
    KeltTriggerGenerator(uint32_t subType, uint32_t instanceFlag, NUV::eHardwareType hwType,
                         uint32_t hwIndex);
    // Closes the device handle; the trigger unit keeps its configuration.
    ~KeltTriggerGenerator() override;

    // Writes every trigger-unit register to its reset value.
    void Reset() override;
    // Runs the command text; a text with one bad command writes nothing and throws
    // "KeltTriggerGenerator::ConfigureSet failed!\nwith result: -1\ndetailed description: "
    // followed by the layer's message. text must not be null.
    void ConfigureSet(const char *text) override;
    // Runs a read command ("version", "trigin", "countera,reset", ...) and returns its value;
    // failures throw as ConfigureSet does, with ConfigureGet in the text.
    unsigned ConfigureGet(const char *command) override;

private:
    // Throws the layer's last-error text for a failed operation with result.
    [[noreturn]] static void ThrowLayerFailure(const char *operation, int result);

    std::unique_ptr<NUV_TriggerUnit> triggerUnit_; // set by the constructor, never null after
};

// Whether the trigger generator outputs are valid sources of the camera-trigger and strobe units
// behind device: always on the controllers with a multiplexer; on HWT_KELT only when the FPGA is
// newer than 1.0.0.10 and announces the trigger generator (bit 9 of its special-feature id).
// Reads the FPGA version record. Throws "HasExtendedTriggerSources(): invalid device handle"
// for a null device and the texts of ZolDevice::GetFPGAVersionInformation. Thread-safe.
bool HasExtendedTriggerSources(ZolDevice *device);

} // namespace KELT_HAL
