// iPhysicalCameraLayer: the defaults of the layer interface.
#include "iphysical_camera_layer.h"

#include <cerrno>
#include <new>
#include <stdexcept>

#include "os_error.h"

namespace ZEM {

UINT64 iPhysicalCameraLayer::GetTimestamp(const ZEM_IMAGE &) { return 0; }

void iPhysicalCameraLayer::FPGA_WriteRegister() {
    throw std::runtime_error("iPhysicalCameraLayer::FPGA_WriteRegister() is not implemented");
}

void iPhysicalCameraLayer::FPGA_ReadRegister() {
    throw std::runtime_error("iPhysicalCameraLayer::FPGA_ReadRegister() is not implemented");
}

void iPhysicalCameraLayer::ReadRegister() {
    ThrowWithErrorNumber("iPhysicalCameraLayer::ReadRegister() is not implemented", errno);
}

void iPhysicalCameraLayer::WriteRegister() {
    ThrowWithErrorNumber("iPhysicalCameraLayer::WriteRegister() is not implemented", errno);
}

void iPhysicalCameraLayer::OnCameraAttached() {}

void iPhysicalCameraLayer::PrepareTriggerMode(eZEM_TRIGGER_MODE) {
    throw std::runtime_error("iPhysicalCameraLayer::PrepareTriggerMode() is not implemented");
}

void StoreImage(ZEM_IMAGE &image, const UINT8 *pixels, UINT32 imageNumber) {
    // A new object in the record's storage; trivially destructible, so the
    // old one needs no destructor call.
    ::new (static_cast<void *>(&image)) ZEM_IMAGE(pixels, imageNumber);
}

} // namespace ZEM
