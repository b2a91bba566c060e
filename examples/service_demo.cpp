// Demonstration of the service device of a PoE board: its serial number, and an update of its
// microcontroller's firmware, which restarts the microcontroller into the new version.
//
// Run by examples/run_demo.sh on a virtual controller whose DRC0 carries a PCIe PoE board. The
// authorization numbers are this build's settings (nuv/CMakeLists.txt).
#include <cstdio>
#include <string>
#include <vector>

#include <NUV_Interface.h>

namespace {

int Fail(const char *what) {
    char text[512];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    std::fprintf(stderr, "service_demo: %s: %s\n", what, text);
    return 1;
}

bool PrintFirmwareVersion(NUV::NUVSystem *system, const char *when) {
    NUV::NUVSystem::Version4Parts v{};
    if (!system->GetFirmwareVersion(v, 0))
        return false;
    std::printf("Microcontroller firmware %s: %u.%u.%u.%u\n", when, v.major, v.minor, v.patchlevel,
                v.buildnumber);
    return true;
}

// A stand-in firmware image: 4 KB of filler that declares its version as the microcontroller's
// firmware does, "TIVAPOE_VERSION(" followed by the decimal version.
std::vector<unsigned char> FirmwareImage(unsigned version) {
    std::vector<unsigned char> image(0x1000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 13);
    const std::string marker = "TIVAPOE_VERSION(" + std::to_string(version) + ")";
    std::copy(marker.begin(), marker.end(), image.begin() + 0x200);
    return image;
}

} // namespace

int main() {
    NUV::NUVSystem *system = nullptr;
    if (!NUV::NUVSystem::CreateInstance(&system, NUV::HWT_PCIE_POETOE, 0))
        return Fail("CreateInstance(HWT_PCIE_POETOE)");
    NUV::Service *service = nullptr;
    int status = 0;
    if (!system->OpenDevice(service)) {
        status = Fail("OpenDevice(Service)");
    } else {
        char serial[32] = {};
        if (!service->SetSerialNumber(KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION, "NIC1-DEMO-01") ||
            !service->GetSerialNumber(serial))
            status = Fail("serial number");
        else
            std::printf("Serial number: %s\n", serial);

        const std::vector<unsigned char> image = FirmwareImage(10200);
        if (status == 0 && !PrintFirmwareVersion(system, "before the update"))
            status = Fail("GetFirmwareVersion");
        if (status == 0) {
            std::printf("Updating the microcontroller's firmware (%zu bytes, version 10200); it "
                        "restarts, which takes 5 s ...\n",
                        image.size());
            if (!service->FirmwareUpdate(KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION, image.data(),
                                         image.size()))
                status = Fail("FirmwareUpdate");
        }
        if (status == 0 && !PrintFirmwareVersion(system, "after the restart"))
            status = Fail("GetFirmwareVersion");
        system->CloseDevice(service);
    }
    NUV::NUVSystem::DeleteInstance(system);
    return status;
}
