// The twelve hardware models: thin classes over the model table, and the builders it names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware_models.h"
#include "kelt_hardware_adapter.h"

namespace KELT_HAL {

class ZolDevice;

// Every model is a ModelHardware: a KeltHardwareAdapter whose version rule, index-table builder
// and firmware source are those of its row in the model table (hardware_models.h). The twelve
// model classes are shells that fix the hardware type and supply the static create function the
// registration needs (which constructs the object, runs the adapter's InitInstance and deletes
// the object again when that throws); the three controllers with boards behind them (KELT2,
// KELT5, DRC0) add their static GetNumberOfSubHardwares. The Power-over-Ethernet boards report
// their microcontroller's version, KELT4 has no firmware version of its own.
//
// Thread-safety: as KeltHardwareAdapter. The static functions are thread-safe: each opens the
// handles it needs and closes them before it returns (also when it throws).
class ModelHardware : public KeltHardwareAdapter {
public:
    ModelHardware(NUV::eHardwareType hwType, uint32_t hwIndex);
    ~ModelHardware() override;

    // The row's builder.
    void CreateIndexLUT(IndexTable *table) override;
    // The row's version rule.
    bool TestVersionInternal(const NUV::NUVSystem::Version4Parts &api,
                             const VersionInformation &library, const VersionInformation &fpga,
                             const VersionInformation &driverVersion, std::string *reason) override;
    // Power-over-Ethernet boards: the adapter's report followed by the microcontroller's block.
    void GetVersionString(char &buffer, size_t length) override;
    // Power-over-Ethernet boards: the microcontroller's version (index 0 only).
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;

    const HardwareModel &Model() const { return model_; }

protected:
    // Constructs Model empty, then initialises it; a failed initialisation deletes it again.
    template <class Model>
    static NUV::iHardware *Create(const NUV::NUVSystem::Version4Parts &api, uint32_t hwIndex) {
        std::unique_ptr<Model> model(new Model(hwIndex));
        model->InitInstance(api);
        return model.release();
    }

private:
    const HardwareModel &model_;
};

// HWT_KELT: the first controller generation.
class KeltHardware : public ModelHardware {
public:
    explicit KeltHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_KELT2: second generation, three I/O-module slots, a PoE board behind it.
class Kelt2Hardware : public ModelHardware {
public:
    explicit Kelt2Hardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Position 0 for HWT_KELT2_POETOE when the attachment register reads 8. Throws
    // "Kelt2Hardware:GetNumberOfSubHardwares() HWIndex must be zero!" for any index but 0.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
};

// HWT_KELT2_POETOE: the Power-over-Ethernet board behind a KELT2.
class Kelt2PoEToEHardware : public ModelHardware {
public:
    explicit Kelt2PoEToEHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_KELT2_CL: the Camera Link add-in board of a KELT2.
class Kelt2CLHardware : public ModelHardware {
public:
    explicit Kelt2CLHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_KELT4: reached only through a DRC0 ('Tessary').
class Kelt4Hardware : public ModelHardware {
public:
    explicit Kelt4Hardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Always throws: the firmware belongs to the DRC0 entity.
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override;
};

// HWT_KELT5: fifth generation, three I/O-module slots, a PoE board behind it.
class Kelt5Hardware : public ModelHardware {
public:
    explicit Kelt5Hardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // Position 0 for HWT_KELT5_POETOE when the attachment register reads 8. Throws
    // "Kelt5Hardware:GetNumberOfSubHardwares() HWIndex must be zero!" for any index but 0.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
};

// HWT_KELT5_POETOE: the Power-over-Ethernet board behind a KELT5.
class Kelt5PoEToEHardware : public ModelHardware {
public:
    explicit Kelt5PoEToEHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_KELT5_CL: the Camera Link add-in board of a KELT5.
class Kelt5CLHardware : public ModelHardware {
public:
    explicit Kelt5CLHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_PCIE_CL: the Camera Link PCIe card.
class PCIeCLHardware : public ModelHardware {
public:
    explicit PCIeCLHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_PCIE_POETOE: a Power-over-Ethernet board on a sync port of a DRC0.
class PCIePoEToEHardware : public ModelHardware {
public:
    explicit PCIePoEToEHardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// HWT_DRC0: the controller board on internal PCI, five I/O-module slots, PoE boards on its sync
// ports 'SyncA' and 'SyncB' and a KELT4 behind it.
class DRC0Hardware : public ModelHardware {
public:
    explicit DRC0Hardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
    // HWT_PCIE_POETOE: position 0 ('SyncA') and/or 1 ('SyncB') where a PoE board sits;
    // HWT_KELT4: position 0 when feature bit 3 is set. Throws "DRC0Hardware:
    // GetNumberOfSubHardwares() Connect the first SyncDevice on the 'SyncA' port!" when only
    // 'SyncB' carries a board.
    static std::vector<uint32_t> GetNumberOfSubHardwares(uint32_t hwIndex,
                                                         NUV::eHardwareType subType);
};

// HWT_DRN2: the I/O unit attached over USB, one module position.
class DRN2Hardware : public ModelHardware {
public:
    explicit DRN2Hardware(uint32_t hwIndex);
    static NUV::iHardware *CreateInstance(const NUV::NUVSystem::Version4Parts &api,
                                          uint32_t hwIndex);
};

// The index-table builders of the models (kelt_index_tables.cpp).
void BuildKeltIndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildKelt2IndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildKelt5IndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildKelt4IndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildCameraLinkIndexTable(KeltHardwareAdapter &hardware,
                               KeltHardwareAdapter::IndexTable *table);
void BuildPoEIndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildDrc0IndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);
void BuildDrn2IndexTable(KeltHardwareAdapter &hardware, KeltHardwareAdapter::IndexTable *table);

// The number of I/O scheduler units (0 to 15) of the FPGA behind control: 0 for hardware types
// other than KELT2, KELT5, DRC0 and DRN2, for an FPGA older than 1.0.0.20 or without feature
// bit 2; else bits 8 to 11 of register 0xB4000000, read under the "IOScheduler" device mutex,
// index 0. Throws std::runtime_error for a null control device and the device layer's failures.
uint32_t GetNumberOfIOSchedulers(ZolDevice *control);

} // namespace KELT_HAL
