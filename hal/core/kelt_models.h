// The twelve hardware models: create functions, version rules, index tables and sub-hardware.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kelt_hardware_adapter.h"

namespace KELT_HAL {

class ZolDevice;

// Each model is a KeltHardwareAdapter with the model's virtual table and no data of its own. It
// supplies its version rule (TestVersionInternal), the builder of its device index table
// (CreateIndexLUT) and a static CreateInstance, which constructs the object, runs the adapter's
// InitInstance and deletes the object again when that throws. The three controllers with boards
// behind them (KELT2, KELT5, DRC0) add a static GetNumberOfSubHardwares; the Power-over-Ethernet
// boards report their microcontroller's version, KELT4 has no firmware version of its own.
//
// The models are registered at library load (library_load.cpp) in this order: KeltHardware,
// Kelt2Hardware, Kelt2PoEToEHardware, Kelt2CLHardware, Kelt4Hardware, Kelt5Hardware,
// Kelt5PoEToEHardware, Kelt5CLHardware, PCIeCLHardware, PCIePoEToEHardware, DRC0Hardware,
// DRN2Hardware.
//
// Thread-safety: as KeltHardwareAdapter. The static functions are thread-safe: each opens the
// handles it needs and closes them before it returns (also when it throws).

// HWT_KELT: the first controller generation.
class KeltHardware : public KeltHardwareAdapter {
public:
    explicit KeltHardware(uint32_t hwIndex);
    ~KeltHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT2: second generation, three I/O-module slots, a PoE board behind it.
class Kelt2Hardware : public KeltHardwareAdapter {
public:
    explicit Kelt2Hardware(uint32_t hwIndex);
    ~Kelt2Hardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Position 0 for HWT_KELT2_POETOE when the attachment register reads 8. Throws
    // "Kelt2Hardware:GetNumberOfSubHardwares() HWIndex must be zero!" for any index but 0.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT2_POETOE: the Power-over-Ethernet board behind a KELT2.
class Kelt2PoEToEHardware : public KeltHardwareAdapter {
public:
    explicit Kelt2PoEToEHardware(uint32_t hwIndex);
    ~Kelt2PoEToEHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void GetVersionString(char &buffer, size_t length) override;
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT2_CL: the Camera Link add-in board of a KELT2.
class Kelt2CLHardware : public KeltHardwareAdapter {
public:
    explicit Kelt2CLHardware(uint32_t hwIndex);
    ~Kelt2CLHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT4: reached only through a DRC0 ('Tessary').
class Kelt4Hardware : public KeltHardwareAdapter {
public:
    explicit Kelt4Hardware(uint32_t hwIndex);
    ~Kelt4Hardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Always throws: the firmware belongs to the DRC0 entity.
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT5: fifth generation, three I/O-module slots, a PoE board behind it.
class Kelt5Hardware : public KeltHardwareAdapter {
public:
    explicit Kelt5Hardware(uint32_t hwIndex);
    ~Kelt5Hardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Position 0 for HWT_KELT5_POETOE when the attachment register reads 8. Throws
    // "Kelt5Hardware:GetNumberOfSubHardwares() HWIndex must be zero!" for any index but 0.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT5_POETOE: the Power-over-Ethernet board behind a KELT5.
class Kelt5PoEToEHardware : public KeltHardwareAdapter {
public:
    explicit Kelt5PoEToEHardware(uint32_t hwIndex);
    ~Kelt5PoEToEHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void GetVersionString(char &buffer, size_t length) override;
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_KELT5_CL: the Camera Link add-in board of a KELT5.
class Kelt5CLHardware : public KeltHardwareAdapter {
public:
    explicit Kelt5CLHardware(uint32_t hwIndex);
    ~Kelt5CLHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_PCIE_CL: the Camera Link PCIe card.
class PCIeCLHardware : public KeltHardwareAdapter {
public:
    explicit PCIeCLHardware(uint32_t hwIndex);
    ~PCIeCLHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_PCIE_POETOE: a Power-over-Ethernet board on a sync port of a DRC0.
class PCIePoEToEHardware : public KeltHardwareAdapter {
public:
    explicit PCIePoEToEHardware(uint32_t hwIndex);
    ~PCIePoEToEHardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void GetVersionString(char &buffer, size_t length) override;
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_DRC0: the controller board on internal PCI, five I/O-module slots, PoE boards on its sync
// ports 'SyncA' and 'SyncB' and a KELT4 behind it.
class DRC0Hardware : public KeltHardwareAdapter {
public:
    explicit DRC0Hardware(uint32_t hwIndex);
    ~DRC0Hardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // HWT_PCIE_POETOE: position 0 ('SyncA') and/or 1 ('SyncB') where a PoE board sits;
    // HWT_KELT4: position 0 when feature bit 3 is set. Throws "DRC0Hardware:
    // GetNumberOfSubHardwares() Connect the first SyncDevice on the 'SyncA' port!" when only
    // 'SyncB' carries a board.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// HWT_DRN2: the I/O unit attached over USB, one module position.
class DRN2Hardware : public KeltHardwareAdapter {
public:
    explicit DRN2Hardware(uint32_t hwIndex);
    ~DRN2Hardware() override;
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    void CreateIndexLUT(IndexTable *table) override;
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion,
                             std::string *reason) override;
};

// The number of I/O scheduler units (0 to 15) of the FPGA behind control: 0 for hardware types
// other than KELT2, KELT5, DRC0 and DRN2, for an FPGA older than 1.0.0.20 or without feature
// bit 2; else bits 8 to 11 of register 0xB4000000, read under the "IOScheduler" device mutex,
// index 0. Throws std::runtime_error for a null control device and the device layer's failures.
uint32_t GetNumberOfIOSchedulers(ZolDevice *control);

} // namespace KELT_HAL
