// ZolDevice: register packets, read requests and ioctl requests on a controller device file.
#include "zol_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "auto_device_lock.h"
#include "controller_map.h"
#include "dll_kelt_main_init.h"
#include "driver_protocol.h"
#include "hardware_models.h"
#include "kelt_error.h"
#include "kelt_hardware_adapter.h"
#include "mutex_slot.h"
#include "version_information.h"

namespace KELT_HAL {

namespace {

constexpr uint32_t kFpgaIdTimeoutMs = kControlReadTimeoutMs;

constexpr uint32_t kDirectoryMode = 0x4000;
constexpr uint8_t kDeviceIdBit7 = 0x80;
constexpr unsigned kMaxVersionPart = 255;

// The driver's read time-out, reported with the error code units look for (62) and exactly the
// text the library defines (std::system_error would append the system's message).
class ReadTimeout : public std::system_error {
public:
    ReadTimeout() : std::system_error(ETIME, std::system_category()) {}
    const char *what() const noexcept override {
        return "ZolDevice:ReadRegister(): read timeout expired";
    }
};

[[noreturn]] void ThrowErrno(const std::string &text, int error) {
    const uint32_t number = static_cast<uint32_t>(error);
    ThrowSTDExceptionWithLastError(text.c_str(), &number);
}

// True when text is a dotted version whose every number fits an 8-bit part. A wrapped part would
// move the driver across its version gates, so such a text is refused rather than truncated.
bool VersionPartsInRange(const std::string &text) {
    unsigned part = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            part = 0;
            continue;
        }
        part = part * 10 + static_cast<unsigned>(c - '0');
        if (part > kMaxVersionPart)
            return false;
    }
    return true;
}

// Gives an ID back to the driver when it cannot be kept; the caller is already failing, so a
// failure here is dropped.
void GiveBackDeviceId(int fd, uint8_t id) noexcept {
    uint8_t buffer[1] = {id};
    (void)::ioctl(fd, static_cast<unsigned long>(driver::kIoctlReleaseDeviceId), buffer);
}

} // namespace

// --- iZolDevice factory -------------------------------------------------------------------------

iZolDevice *iZolDevice::Open(NUV::eHardwareType hwType, uint32_t hwIndex) {
    return new ZolDevice(hwType, hwIndex);
}

void iZolDevice::Close(iZolDevice *device) { delete device; }

// --- Life cycle ---------------------------------------------------------------------------------

ZolDevice::ZolDevice(NUV::eHardwareType type, uint32_t index)
    : hwType(type), hwIndex(index), deviceId(-1), restartSupported(false), fourWordPackets(false),
      cycleTimePs(0), cancelSupported(false), idSlot_(kNoIdSlot),
      forkGeneration_(DLL_Kelt_MainInit::ForkGeneration()) {
    const HardwareModel *model = FindHardwareModel(type);
    if (model == nullptr)
        throw std::runtime_error("ZolDevice::ZolDevice(): Invalid hardware type");
    fourWordPackets = model->fourWordPackets;
    cycleTimePs = model->cycleTimePs;

    try {
        KeltHardwareAdapter::GetSubDeviceInfo(hwType, hwIndex, nullptr, &deviceFile);
        mutex = MutexSlotHandle(AtomicCreateMutex());
        InitInstance();
    } catch (...) {
        try {
            UnInitInstance();
        } catch (...) {
            // The construction failure is what the caller must see.
        }
        throw;
    }
}

ZolDevice::~ZolDevice() {
    try {
        UnInitInstance();
    } catch (...) {
        // A destructor must not throw; UnInitInstance already ran every step.
    }
}

void ZolDevice::InitInstance() {
    if (fd.valid())
        return; // already open
    forkGeneration_ = DLL_Kelt_MainInit::ForkGeneration();
    if (mutex.get() == nullptr) // reopened after UnInitInstance
        mutex = MutexSlotHandle(AtomicCreateMutex());
    cancelSupported = false;
    fd.reset(OpenDeviceFile(deviceFile,
                            "ZolDevice:InitInstance()[" + deviceFile + "]: fopen failed with"));

    VersionInformation driverVersion;
    GetDriverVersionInformation(&driverVersion);
    cancelSupported = driverVersion.versionnumber > driver::kDriverCancelGate;
    restartSupported = driverVersion.versionnumber > driver::kDriverRestartGate;

    deviceId = CreateNewDeviceID();
}

void ZolDevice::UnInitInstance() {
    // Every step runs even when an earlier one fails (the device may have gone); the first
    // failure is reported at the end.
    std::exception_ptr firstFailure;
    // Inherited through fork: the ID, its slot, the pending reads and the use of a named mutex
    // are the parent's, and stay with it. Only this process's copies go.
    const bool inherited = Inherited();
    if (fd.valid()) {
        if (deviceId != -1 && inherited) {
            deviceId = -1;
            idSlot_ = kNoIdSlot;
        }
        if (deviceId != -1) {
            if (cancelSupported) {
                try {
                    CancelPendingIOOperation();
                } catch (...) {
                    firstFailure = std::current_exception();
                }
            }
            try {
                ReleaseDeviceID(static_cast<uint8_t>(deviceId));
            } catch (...) {
                if (!firstFailure)
                    firstFailure = std::current_exception();
            }
            deviceId = -1;
        }
        fd.reset();
    }
    if (mutex.get() != nullptr && inherited && mutex.get()->name[0] != '\0')
        mutex.release();
    if (mutex.get() != nullptr) {
        try {
            mutex.Free();
        } catch (...) {
            if (!firstFailure)
                firstFailure = std::current_exception();
        }
    }
    if (firstFailure)
        std::rethrow_exception(firstFailure);
}

int ZolDevice::OpenDeviceFile(const std::string &path, const std::string &context) {
    int error = 0;
    const int fd = TryOpenDeviceFile(path, &error);
    if (fd < 0)
        ThrowErrno(context, error);
    return fd;
}

int ZolDevice::TryOpenDeviceFile(const std::string &path, int *error) {
    // Only "/dev/" followed by one name the driver currently lists in sysfs. The entry is asked
    // for by name: reading the whole listing needs a descriptor, and a process out of them would
    // take every device for gone.
    const std::string prefix = driver::kDeviceDirectory;
    *error = ENODEV;
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const std::string name = path.substr(prefix.size());
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return -1;
    struct stat status;
    if (::stat((driver::kClassDirectory + name).c_str(), &status) != 0) {
        *error = errno == ENOENT || errno == ENOTDIR ? ENODEV : errno;
        return -1;
    }
    if ((status.st_mode & kDirectoryMode) == 0)
        return -1;

    FileDescriptor opened(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!opened.valid()) {
        *error = errno;
        return -1;
    }
    if (::fstat(opened.get(), &status) != 0 || !S_ISCHR(status.st_mode))
        return -1;
    *error = 0;
    return opened.release();
}

// --- Ownership ----------------------------------------------------------------------------------

thread_local std::exception_ptr ZolDevice::t_keptIdFailure;

bool ZolDevice::Inherited() const { return forkGeneration_ != DLL_Kelt_MainInit::ForkGeneration(); }

// A request through an inherited handle would act with the parent's device ID: a read tagged
// with it, a cancel of the parent's waits, a release of its ID.
void ZolDevice::RefuseIfInherited(const char *operation) const {
    if (Inherited())
        throw std::runtime_error(std::string(operation) +
                                 ": the device belongs to the parent process; a forked child "
                                 "must open its own");
}

// --- Device mutex -------------------------------------------------------------------------------

void ZolDevice::SetDeviceMutex(const char *area, int index) {
    SetDeviceMutex(AtomicCreateMutex(hwType, hwIndex, CreateMutexName(area, index).c_str()));
}

void ZolDevice::SetDeviceMutex(MutexSlot *named) {
    // The new mutex exists before the old one goes, so a failure leaves the handle usable.
    mutex.Replace(named);
}

// --- Register access ----------------------------------------------------------------------------

void ZolDevice::WriteRegister(uint32_t address, uint32_t value) {
    WriteRegister(address, 1, value);
}

void ZolDevice::WriteRegister(uint32_t address, uint32_t select, uint32_t value) {
    const driver::WritePacket packet =
        driver::EncodeWritePacket(fourWordPackets, address, select, value);
    WritePacket(packet.words.data(), static_cast<uint8_t>(packet.bytes / sizeof(uint32_t)));
}

void ZolDevice::WritePacket(const uint32_t *words, uint8_t count) {
    RefuseIfInherited("ZolDevice:WritePacket()");
    if (!fd.valid() || mutex.get() == nullptr)
        throw std::runtime_error("ZolDevice:WritePacket(): device is not ready");
    AutoDeviceLock lock(this, -1);
    if (words == nullptr)
        throw std::runtime_error("ZolDevice:WritePacket(): invalid argument");
    const size_t bytes = static_cast<size_t>(count) * sizeof(uint32_t);
    const ssize_t written = ::write(fd.get(), words, bytes);
    if (written < 0)
        ThrowErrno("ZolDevice:WritePacket(): write failed", errno);
    if (static_cast<size_t>(written) != bytes) // the driver takes a packet whole or not at all
        ThrowErrno("ZolDevice:WritePacket(): write failed", EIO);
}

uint32_t ZolDevice::ReadRegister(uint32_t address, uint32_t select, uint32_t timeoutMs,
                                 bool restart) {
    RefuseIfInherited("ZolDevice:ReadRegister()");
    if (mutex.get() == nullptr)
        throw std::runtime_error("ZolDevice:ReadRegister(): not ready");
    AutoDeviceLock lock(this, -1); // held across the driver's wait
    return ReadRegisterLocked(address, select, timeoutMs, restart);
}

uint32_t ZolDevice::ReadRegisterLocked(uint32_t address, uint32_t select, uint32_t timeoutMs,
                                       bool restart) {
    const uint8_t id = GetDeviceID();
    if (!fd.valid())
        throw std::runtime_error("ZolDevice:ReadRegister(): not ready");
    if (restart && !restartSupported)
        throw std::runtime_error(
            "ZolDevice:ReadRegister(): restarting read is not supported by the driver");

    driver::ReadRequest request =
        driver::EncodeReadRequest(fourWordPackets, id, timeoutMs, address, select, restart);
    for (;;) {
        const ssize_t result = ::read(fd.get(), request.words.data(), request.bytes);
        if (result == driver::kReadResultBytes)
            return driver::DecodeReadValue(request);
        if (result >= 0)
            throw std::runtime_error("ZolDevice:ReadRegister(): wrong result byte count");
        const int error = errno;
        if (error == EAGAIN && restartSupported) {
            // The driver wants the request continued: same buffer, restart word set.
            const driver::ReadRequest restartForm =
                driver::EncodeReadRequest(fourWordPackets, id, timeoutMs, address, select, true);
            const size_t restartWord = restartForm.bytes / sizeof(uint32_t) - 1;
            request.words[restartWord] = 1;
            request.bytes = restartForm.bytes;
            continue;
        }
        if (error == ETIME)
            throw ReadTimeout();
        if (error == EINTR)
            throw std::runtime_error("ZolDevice:ReadRegister(): read was interrupted");
        ThrowErrno("ZolDevice:ReadRegister(): read() failed", error);
    }
}

uint8_t ZolDevice::GetDeviceID() {
    if (deviceId < 0)
        throw std::runtime_error("ZolDevice::GetDeviceID(): invalid device-ID");
    return static_cast<uint8_t>(deviceId);
}

uint32_t ZolDevice::GetFPGACycleTime() {
    if (cycleTimePs == 0)
        throw std::runtime_error("ZolDevice::GetFPGACycleTime(): invalid hardware type");
    return cycleTimePs;
}

// --- Versions -----------------------------------------------------------------------------------

void ZolDevice::GetDriverVersionInformation(VersionInformation *info) {
    if (info == nullptr)
        throw std::runtime_error("ZolDevice:GetDriverVersionInformations(): invalid argument");

    uint8_t buffer[driver::kIoctlRecordSize] = {'?', '?', '?'};
    uint32_t count = 0;
    SyncDeviceIoControl(buffer, &count, driver::kIoctlGetVersion);
    if (count == 0)
        throw std::runtime_error(
            "ZolDevice:GetDriverVersionInformations(): error reading the version number");
    const auto text = [&buffer]() {
        const char *chars = reinterpret_cast<const char *>(buffer);
        return std::string(chars, strnlen(chars, sizeof buffer));
    };
    std::string version = text();
    if (!VersionPartsInRange(version))
        throw std::runtime_error(
            "ZolDevice:GetDriverVersionInformations(): error reading the version number");
    ParseVersionString(version, *info);
    info->versionnumber = VersionNumberFromParts(*info);

    // The same buffer, not preset again: the driver writes a zero-terminated text.
    SyncDeviceIoControl(buffer, &count, driver::kIoctlGetCompileDate);
    if (count == 0)
        throw std::runtime_error(
            "ZolDevice:GetDriverVersionInformations(): error reading the compile date");
    info->compiledatecode = 0;
    info->compiledate = text();
    info->specialfeatureid = 0;
}

void ZolDevice::GetFPGAVersionInformation(VersionInformation *info) {
    if (info == nullptr)
        throw std::runtime_error("ZolDevice::GetFPGAVersionInformations(): invalid argument");

    // The FPGA is read through the controller that carries it, under its control mutex.
    NUV::eHardwareType parentType = hwType;
    uint32_t parentIndex = hwIndex;
    KeltHardwareAdapter::GetSubDeviceInfo(hwType, hwIndex, nullptr, nullptr, &parentType,
                                          &parentIndex);
    ZolDevice parent(parentType, parentIndex);
    parent.SetDeviceMutex(kControlMutexArea, 0);
    AutoDeviceLock lock(&parent, -1);

    const uint32_t number =
        parent.ReadRegister(kFpgaIdAddress, kFpgaVersionSelect, kFpgaIdTimeoutMs, false);
    const uint32_t dateCode =
        parent.ReadRegister(kFpgaIdAddress, kFpgaDateCodeSelect, kFpgaIdTimeoutMs, false);
    const uint32_t features =
        parent.ReadRegister(kFpgaIdAddress, kFpgaFeatureSelect, kFpgaIdTimeoutMs, false);
    // A major part above 255 would wrap to a small one and pass the major-version rules.
    if (number / 1000000 > kMaxVersionPart)
        throw std::runtime_error("ZolDevice::GetFPGAVersionInformations(): invalid version number");

    info->versionnumber = number;
    info->compiledatecode = dateCode;
    DateCodeToText(dateCode, info->compiledate);
    info->specialfeatureid = features;
    info->major = static_cast<uint8_t>(number / 1000000);
    info->minor = static_cast<uint8_t>((number / 10000) % 100);
    info->patchlevel = static_cast<uint8_t>((number / 100) % 100);
    info->buildnumber = static_cast<uint8_t>(number % 100);
}

// --- ioctl requests -----------------------------------------------------------------------------

uint32_t ZolDevice::SyncDeviceIoControl(uint8_t *buffer, uint32_t *resultCount, uint32_t request) {
    RefuseIfInherited("ZolDevice:SyncDeviceIoControl()");
    return SyncDeviceIoControlInternal(fd.get(), buffer, resultCount, request);
}

uint32_t ZolDevice::SyncDeviceIoControlInternal(int descriptor, uint8_t *buffer,
                                                uint32_t *resultCount, uint32_t request) {
    if (descriptor < 0)
        throw std::runtime_error("ZolDevice:SyncDeviceIoControl(): device is not ready");
    if (buffer == nullptr || resultCount == nullptr)
        throw std::runtime_error("ZolDevice:SyncDeviceIoControl(): invalid argument");
    const int result = ::ioctl(descriptor, static_cast<unsigned long>(request), buffer);
    if (result < 0)
        ThrowErrno("ZolDevice:SyncDeviceIoControl(): failed with", errno);
    *resultCount = static_cast<uint32_t>(result);
    return *resultCount;
}

uint8_t ZolDevice::CreateNewDeviceID() {
    // The driver writes the new ID straight into a registry slot locked for this process, under
    // the registry's global mutex: no other process is issued or recovers an ID in between.
    uint8_t issued = kDeviceIdBit7;
    idSlot_ = GetKeltMainInit().AllocateDeviceIDSlot(hwType, hwIndex, [&](uint8_t &slotByte) {
        uint32_t count = 0;
        SyncDeviceIoControl(&slotByte, &count, driver::kIoctlNewDeviceId);
        if (count != 1)
            throw std::runtime_error(
                "ZolDevice::CreateNewDeviceID(): Invalid response from driver");
        issued = slotByte;
        if (issued >= driver::kDeviceIdLimit) {
            // IDs are 7-bit: such an ID could neither tag a read nor be recorded or released.
            GiveBackDeviceId(fd.get(), issued);
            throw std::runtime_error(
                "ZolDevice::CreateNewDeviceID(): Invalid response from driver");
        }
    });
    return issued;
}

void ZolDevice::ReleaseDeviceID(uint8_t id) {
    if (id & kDeviceIdBit7)
        throw std::runtime_error("ZolDevice::ReleaseDeviceID(): invalid device-ID");
    // The driver's step and the slot's step under the global mutex, and only the slot this
    // handle recorded.
    bool driverAsked = false;
    try {
        GetKeltMainInit().ReleaseDeviceIDSlot(id, hwType, hwIndex, idSlot_, [&] {
            driverAsked = true;
            uint8_t buffer[1] = {id};
            uint32_t count = 0;
            SyncDeviceIoControl(buffer, &count, driver::kIoctlReleaseDeviceId);
        });
    } catch (...) {
        // Refused before the driver was asked: the ID stays issued to this process.
        if (!driverAsked)
            t_keptIdFailure = std::current_exception();
        throw;
    }
    idSlot_ = kNoIdSlot;
}

std::exception_ptr ZolDevice::TakeKeptIdFailure() {
    return std::exchange(t_keptIdFailure, nullptr);
}

void ZolDevice::CancelPendingIOOperation() {
    if (!cancelSupported)
        throw std::runtime_error(
            "ZolDevice::CancelPendingIOOperation(): operation is not supported by the driver");
    uint8_t buffer[1] = {GetDeviceID()};
    uint32_t count = 0;
    SyncDeviceIoControl(buffer, &count, driver::kIoctlCancelPendingRead);
}

NUV::eHardwareType ZolDevice::GetHardwareType(const std::string &path) {
    const FileDescriptor device(
        OpenDeviceFile(path, "ZolDevice:GetHardwareType()[" + path + "]: fopen failed with"));
    uint8_t buffer[1] = {0};
    uint32_t count = 0;
    SyncDeviceIoControlInternal(device.get(), buffer, &count, driver::kIoctlGetHardwareCode);
    if (count == 0 || buffer[0] == 0)
        throw std::runtime_error("ZolDevice:GetHardwareType(): error reading hardware type");
    const std::optional<NUV::eHardwareType> type = driver::HardwareTypeFromCode(buffer[0]);
    if (!type)
        throw std::runtime_error("ZolDevice::GetHardwareType(): Unsupported hardware type");
    return *type;
}

} // namespace KELT_HAL
