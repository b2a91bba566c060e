// Demonstration of the service functions:
//  - the KELT2's serial number and temperature, and an update of its FPGA's configuration image;
//  - the serial number of a PCIe PoE board, and an update of its microcontroller's firmware,
//    which restarts the microcontroller into the new version;
//  - the port states of the KELT2's PoE board, and an action command of its Trigger-over-Ethernet
//    that counts the rising edges of the KELT2's multiplexer output 0.
//
// Run by examples/run_demo.sh on a virtual controller whose KELT2 carries a PoE board and whose
// DRC0 carries a PCIe PoE board. The authorization numbers are this build's settings
// (nuv/CMakeLists.txt).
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

// Device 0 of a system: the multiplexer is opened by index, the single devices without one.
bool OpenFirst(NUV::NUVSystem *system, NUV::Multiplexer *&device) {
    return system->OpenDevice(0, device);
}
template <class Device> bool OpenFirst(NUV::NUVSystem *system, Device *&device) {
    return system->OpenDevice(device);
}

// Opens the first entity of a hardware type and one of its devices; closes both at the end.
template <class Device> class Opened {
public:
    Opened(NUV::eHardwareType type, const char *what) {
        if (!NUV::NUVSystem::CreateInstance(&system_, type, 0)) {
            status_ = Fail(what);
            return;
        }
        if (!OpenFirst(system_, device_))
            status_ = Fail(what);
    }
    ~Opened() {
        if (device_ != nullptr)
            system_->CloseDevice(device_);
        if (system_ != nullptr)
            NUV::NUVSystem::DeleteInstance(system_);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    bool ok() const { return status_ == 0; }
    NUV::NUVSystem *system() const { return system_; }
    Device *get() const { return device_; }
    Device *operator->() const { return device_; }

private:
    NUV::NUVSystem *system_ = nullptr;
    Device *device_ = nullptr;
    int status_ = 0;
};

bool PrintFirmwareVersion(NUV::NUVSystem *system, const char *what, const char *when) {
    NUV::NUVSystem::Version4Parts v{};
    if (!system->GetFirmwareVersion(v, 0))
        return false;
    std::printf("%s %s: %u.%u.%u.%u\n", what, when, v.major, v.minor, v.patchlevel, v.buildnumber);
    return true;
}

bool PrintSerialNumber(NUV::Service *service, const char *serialNumber) {
    char serial[32] = {};
    if (!service->SetSerialNumber(KELT_SERVICE_SERIAL_NUMBER_AUTHORIZATION, serialNumber) ||
        !service->GetSerialNumber(serial))
        return false;
    std::printf("Serial number: %s\n", serial);
    return true;
}

// A stand-in FPGA configuration image: 64 KB of filler (an image of all 0xFF or all 0x00 would
// be refused as blank).
std::vector<unsigned char> FpgaImage() {
    std::vector<unsigned char> image(0x10000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    return image;
}

// A stand-in microcontroller firmware image: 4 KB of filler that declares its version as the
// microcontroller's firmware does, "TIVAPOE_VERSION(" followed by the decimal version.
std::vector<unsigned char> MicrocontrollerImage(unsigned version) {
    std::vector<unsigned char> image(0x1000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 13);
    const std::string marker = "TIVAPOE_VERSION(" + std::to_string(version) + ")";
    std::copy(marker.begin(), marker.end(), image.begin() + 0x200);
    return image;
}

int ControllerService() {
    std::printf("-- the KELT2 --\n");
    Opened<NUV::Service> service(NUV::HWT_KELT2, "KELT2 service");
    if (!service.ok())
        return 1;
    if (!PrintSerialNumber(service.get(), "KELT2-DEMO-7"))
        return Fail("KELT2 serial number");
    float temperature = 0;
    if (!service->GetSystemTemperature(temperature))
        return Fail("GetSystemTemperature");
    std::printf("System temperature: %.1f \xC2\xB0"
                "C\n",
                temperature);

    const std::vector<unsigned char> image = FpgaImage();
    std::printf("Writing a %zu-byte image into the FPGA's configuration flash ...\n", image.size());
    if (!service->FirmwareUpdate(KELT_SERVICE_FIRMWARE_UPDATE_AUTHORIZATION, image.data(),
                                 image.size(), NUV::Service::SERVICE_FW_TYPE_FIRST_FPGA_MAIN))
        return Fail("FPGA FirmwareUpdate");
    std::printf("Image written and verified; the FPGA loads it at its next power-on.\n");
    if (!PrintFirmwareVersion(service.system(), "FPGA", "running now"))
        return Fail("GetFirmwareVersion");
    return 0;
}

int MicrocontrollerUpdate() {
    std::printf("-- the PCIe PoE board --\n");
    Opened<NUV::Service> service(NUV::HWT_PCIE_POETOE, "PCIe PoE service");
    if (!service.ok())
        return 1;
    if (!PrintSerialNumber(service.get(), "NIC1-DEMO-01"))
        return Fail("PCIe PoE serial number");
    if (!PrintFirmwareVersion(service.system(), "Microcontroller firmware", "before the update"))
        return Fail("GetFirmwareVersion");
    const std::vector<unsigned char> image = MicrocontrollerImage(10200);
    std::printf("Updating the microcontroller's firmware (%zu bytes, version 10200); it "
                "restarts, which takes 5 s ...\n",
                image.size());
    // The short form writes the main image and takes no authorization number.
    if (!service->FirmwareUpdate(image.data(), image.size()))
        return Fail("microcontroller FirmwareUpdate");
    if (!PrintFirmwareVersion(service.system(), "Microcontroller firmware", "after the restart"))
        return Fail("GetFirmwareVersion");
    return 0;
}

int OverEthernet() {
    std::printf("-- the KELT2's PoE board --\n");
    Opened<NUV::PowerOverEthernet> poe(NUV::HWT_KELT2_POETOE, "PowerOverEthernet");
    if (!poe.ok())
        return 1;
    static const char *const kStates[] = {"off", "searching", "powered", "off (power budget)"};
    unsigned ports = 0;
    if (!poe->GetNumberOfPorts(ports))
        return Fail("GetNumberOfPorts");
    for (unsigned port = 0; port < ports; ++port) {
        NUV::PowerOverEthernet::POE_STATE state{};
        unsigned flags = 0, powerClass = 0;
        if (!poe->GetPortState(port, state, flags, powerClass))
            return Fail("GetPortState");
        std::printf("PoE port %u: %s", port, kStates[state]);
        if (state == NUV::PowerOverEthernet::POE_STATE_POWERED)
            std::printf(", class %u", powerClass);
        if (flags != NUV::PowerOverEthernet::POE_ERROR_NO)
            std::printf(", error flags 0x%X", flags);
        std::printf("\n");
    }

    Opened<NUV::TriggerOverEthernet> toe(NUV::HWT_KELT2_POETOE, "TriggerOverEthernet");
    Opened<NUV::Multiplexer> mux(NUV::HWT_KELT2, "KELT2 multiplexer");
    if (!toe.ok() || !mux.ok())
        return 1;
    // Action command 0 (device key 0x11, group key 0x22, group mask 0x1) on multiplexer output 0.
    if (!toe->ConfigureActionCommand(0, 0x11, 0x22, 0x1) ||
        !toe->ConfigureTriggerSource(0, NUV::TriggerOverEthernet::TOE_SRC_MUX_OUT0, false) ||
        !mux->ConnectOutput(0, NUV::Multiplexer::MUX_SRC_OFF))
        return Fail("configuring action command 0");
    unsigned before = 0, after = 0;
    if (!toe->GetInternalCounter(0, before))
        return Fail("GetInternalCounter");
    for (int pulse = 0; pulse < 3; ++pulse) {
        if (!mux->ConnectOutput(0, NUV::Multiplexer::MUX_SRC_ON) ||
            !mux->ConnectOutput(0, NUV::Multiplexer::MUX_SRC_OFF))
            return Fail("ConnectOutput");
    }
    if (!toe->GetInternalCounter(0, after))
        return Fail("GetInternalCounter");
    std::printf("Action command 0: %u commands sent before, %u after three pulses on multiplexer "
                "output 0\n",
                before, after);
    return 0;
}

} // namespace

int main() {
    int status = ControllerService();
    status |= MicrocontrollerUpdate();
    status |= OverEthernet();
    return status;
}
