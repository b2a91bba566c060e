// ZolDevice: the handle of one device file of the controller's kernel driver.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "NUV_Interface.h"
#include "file_descriptor.h"
#include "izol_device.h"
#include "mutex_slot.h"

namespace KELT_HAL {

class VersionInformation;

// The host's access to the FPGA's internal bus through one device file: register write packets,
// register read requests, the driver's ioctl requests, and the driver and FPGA versions.
//
// Constructed = open: the device file is open, a driver-issued device ID is held and recorded in
// the shared registry, and the handle has a process-local device mutex. The owner may replace the
// mutex by a named cross-process device mutex (SetDeviceMutex) before the handle is used; from
// then on the packets of every handle that names the same mutex, in any process, never
// interleave.
//
// A handle belongs to the process that opened it. In a child made by fork() an inherited handle
// refuses every request to the driver ("...: the device belongs to the parent process; a forked
// child must open its own"), and closing it gives back nothing of the parent's: neither the device
// ID (driver and registry slot) nor a use of the named device mutex, and no pending read of the
// parent's is cancelled.
//
// Thread-safety: WriteRegister, WritePacket and ReadRegister are thread-safe (each holds the
// device mutex for the whole call, the driver's wait included). CancelPendingIOOperation and
// SyncDeviceIoControl take no lock and may be called from any thread, also while another thread
// waits in ReadRegister. Construction, SetDeviceMutex and destruction must not run concurrently
// with any other call on the same handle.
class ZolDevice : public iZolDevice {
public:
    // Opens the device file of the hardware instance (hwType, hwIndex) as recorded in the registry
    // (the parent's file for sub-hardware) and takes a device ID. Throws std::runtime_error:
    // "ZolDevice::ZolDevice(): Invalid hardware type" for a type without a model, the registry's
    // texts when the instance is unknown or not present, and the texts of InitInstance. A failing
    // constructor leaves nothing behind.
    ZolDevice(NUV::eHardwareType hwType, uint32_t hwIndex);
    // Cancels pending reads (when the driver can), releases the device ID, closes the file and
    // frees the device mutex. Never throws.
    ~ZolDevice() override;

    ZolDevice(const ZolDevice &) = delete;
    ZolDevice &operator=(const ZolDevice &) = delete;

    // Opens deviceFile and takes a device ID; UnInitInstance undoes it. Called by the constructor
    // and the destructor.
    void InitInstance();
    void UnInitInstance();

    void WriteRegister(uint32_t address, uint32_t value) override;
    void WriteRegister(uint32_t address, uint32_t select, uint32_t value) override;
    // Writes count 32-bit words as one packet. The driver must take all bytes at once.
    void WritePacket(const uint32_t *words, uint8_t count);
    // Reads a register; may block in the driver up to timeoutMs. A driver time-out throws
    // std::system_error with code 62 (ETIME) and "ZolDevice:ReadRegister(): read timeout expired";
    // every other failure throws std::runtime_error.
    uint32_t ReadRegister(uint32_t address, uint32_t select, uint32_t timeoutMs,
                          bool restart) override;
    uint8_t GetDeviceID() override;
    uint32_t GetFPGACycleTime() override;

    // Fill a fresh record with the FPGA's version (read through the controller that carries it,
    // under its "CtrlTarget" device mutex) or the driver's version (read on this handle).
    void GetFPGAVersionInformation(VersionInformation *info);
    void GetDriverVersionInformation(VersionInformation *info);

    // Issues ioctl request on this handle with buffer as its argument; *resultCount and the
    // result are the number of bytes the driver delivered. No lock is taken.
    uint32_t SyncDeviceIoControl(uint8_t *buffer, uint32_t *resultCount, uint32_t request);
    static uint32_t SyncDeviceIoControlInternal(int fd, uint8_t *buffer, uint32_t *resultCount,
                                                uint32_t request);

    // Takes a new device ID from the driver and records it in a registry slot of this handle.
    uint8_t CreateNewDeviceID();
    // Gives the handle's device ID back to the driver and frees the registry slot this handle
    // recorded it in.
    void ReleaseDeviceID(uint8_t id);
    // Ends every blocked read of this handle's device ID (from another thread).
    void CancelPendingIOOperation();

    // Asks the driver behind the device file at path for its hardware type.
    static NUV::eHardwareType GetHardwareType(const std::string &path);

    // Opens a controller device file read-write with close-on-exec; the caller owns the returned
    // descriptor. The registry that names
    // device files is writable by every user, so only "/dev/" followed by one entry of the
    // driver's current sysfs listing is accepted, and only when it is a character device.
    // Throws through ThrowSTDExceptionWithLastError with context (ENODEV for a refused path).
    static int OpenDeviceFile(const std::string &path, const std::string &context);
    // As OpenDeviceFile, without throwing: the descriptor, or -1 with the reason in *error.
    static int TryOpenDeviceFile(const std::string &path, int *error);

    // The device mutex that every packet of this handle takes (never null while constructed).
    MutexSlot *GetDeviceMutex() const { return mutex.get(); }
    // Replaces the device mutex by the named device mutex CreateMutexName(area, index) of this
    // handle's hardware instance.
    void SetDeviceMutex(const char *area, int index);
    // Replaces the device mutex by an already created named mutex of another instance (for
    // handles that serve sub-hardware through the parent's FPGA). Takes over the slot reference.
    void SetDeviceMutex(MutexSlot *named);

    NUV::eHardwareType GetHardwareTypeOfHandle() const { return hwType; }
    uint32_t GetHardwareIndexOfHandle() const { return hwIndex; }
    const std::string &GetDeviceFile() const { return deviceFile; }
    // The driver's version gates, read when the handle was opened.
    bool IsCancelSupported() const { return cancelSupported; }
    bool IsRestartSupported() const { return restartSupported; }
    // Whether the handle was opened by a parent of this process, before the fork that made it.
    bool Inherited() const;
    // The failure of this thread's last release of a device ID that the registry refused before
    // the driver was asked (the ID then stays issued), also one a destructor dropped; cleared.
    static std::exception_ptr TakeKeptIdFailure();

protected:
    NUV::eHardwareType hwType;
    uint32_t hwIndex;
    std::string deviceFile; // the file actually opened: the parent's for sub-hardware
    MutexSlotHandle mutex;
    int16_t deviceId; // 0 to 127, -1 while none is held
    bool restartSupported;
    bool fourWordPackets;
    uint32_t cycleTimePs; // 0 when the hardware type has no FPGA clock of its own
    FileDescriptor fd;
    bool cancelSupported;

private:
    static thread_local std::exception_ptr t_keptIdFailure;
    static constexpr unsigned kNoIdSlot = ~0u;

    unsigned idSlot_; // the registry slot recording deviceId
    // DLL_Kelt_MainInit::ForkGeneration() when the handle was opened.
    unsigned forkGeneration_;

    void RefuseIfInherited(const char *operation) const;

    uint32_t ReadRegisterLocked(uint32_t address, uint32_t select, uint32_t timeoutMs,
                                bool restart);
};

} // namespace KELT_HAL
