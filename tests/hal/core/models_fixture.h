// Test fixture for the hardware models: boards of any model, the hardware list, model objects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "NUV_Interface.h"
#include "i2c_fixture.h"
#include "kelt_hardware_adapter.h"
#include "models/model_boards.h"

namespace kelt_test {

// A fresh machine with empty I2C buses and a model builder. Create() lists the hardware (which
// records every entity in the registry) and makes the entity through the registered create
// function, as libNUVInterface does.
class ModelsTest : public I2cTest {
protected:
    using Hardware = std::unique_ptr<NUV::iHardware, NUV::iHardware::DeleteInstanceFunction>;
    static constexpr NUV::NUVSystem::Version4Parts kApi = {1, 7, 12, 0};

    static constexpr uint32_t kFpgaId = 0x12000000;
    static constexpr uint32_t kVersionSelect = 1;
    static constexpr uint32_t kFeatureSelect = 8;

    KELT_HAL::KeltHardwareAdapter::HardwareList List() {
        KELT_HAL::KeltHardwareAdapter::HardwareList list;
        KELT_HAL::KeltHardwareAdapter::GetHardwareList(list);
        return list;
    }

    // Lists the hardware and creates entity (type, index); throws what creation throws.
    Hardware Create(NUV::eHardwareType type, uint32_t index = 0,
                    const NUV::NUVSystem::Version4Parts &api = kApi) {
        const auto list = List();
        const auto factory = list.find(type);
        if (factory == list.end())
            throw std::logic_error("test: type not in the hardware list");
        NUV::iHardware *hardware = factory->second.m_pCreateInstance(api, index);
        return Hardware(hardware, hardware->GetDeleteInstanceFunction());
    }

    static KELT_HAL::KeltHardwareAdapter &Adapter(const Hardware &hardware) {
        return dynamic_cast<KELT_HAL::KeltHardwareAdapter &>(*hardware);
    }

    // {device type, number} of every type the entity offers, as text ("1:2 2:1 ..."), for
    // readable comparisons.
    static std::string Devices(NUV::iHardware &hardware) {
        std::vector<NUV::sDeviceInfo> infos;
        hardware.GetDeviceInfo(&infos);
        std::string text;
        for (const auto &info : infos)
            text += (text.empty() ? "" : " ") + std::to_string(info.m_Type) + ":" +
                    std::to_string(info.m_Number);
        return text;
    }

    // The unit indexes of user indexes 0, 1, ... of type.
    static std::vector<uint32_t> Units(NUV::iHardware &hardware, NUV::eDeviceType type) {
        auto &adapter = dynamic_cast<KELT_HAL::KeltHardwareAdapter &>(hardware);
        std::vector<NUV::sDeviceInfo> infos;
        adapter.GetDeviceInfo(&infos);
        std::vector<uint32_t> units;
        for (const auto &info : infos)
            if (info.m_Type == type)
                for (uint32_t user = 0; user < info.m_Number; ++user)
                    units.push_back(adapter.UserToRealIndex(type, user));
        return units;
    }

    void SetFpga(int board, uint32_t version) {
        sim_.set_register(board, kFpgaId, kVersionSelect, version);
    }
    void SetFeatures(int board, uint32_t features) {
        sim_.set_register(board, kFpgaId, kFeatureSelect, features);
    }

    keltsim::ModelBoards boards_{sim_, i2c_};
};

} // namespace kelt_test
