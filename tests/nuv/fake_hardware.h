// Test models for the device API: hardware entities and units that each test scripts.
//
// The hardware library has models for twelve hardware types only. A test binary registers its
// own models for six of the others (through the library's public registration, at load time, as
// the library's models are registered) and puts boards of those types into its virtual
// controller: discovery, the shared registry and the hardware list are the real ones, while the
// entity's device listing, versions, units and failures are what the test scripts here.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "NUV_Interface.h"
#include "kelt_hardware_adapter.h"
#include "keltsim.h"

namespace nuvtest {

// One fake entity's behaviour.
struct EntityScript {
    std::vector<std::pair<NUV::eDeviceType, unsigned>> devices; // the device listing
    std::string deviceInfoError; // GetDeviceInfo throws std::runtime_error with it
    std::string createError;     // CreateHALDevice throws std::runtime_error with it
    bool createThrowsNonStd = false;
    bool createReturnsNull = false;
    std::string versionReport = "\n<-- HAL -->\n fake report\n";
    NUV::NUVSystem::Version4Parts firmware = {1, 0, 0, 45};
    bool open = false; // what IsOpen answers
};

// A unit the test made for a CreateHALDevice call: (type, user index, hardware type, index).
using UnitMaker =
    std::function<NUV::iHALDevice *(NUV::eDeviceType, uint32_t, NUV::eHardwareType, uint32_t)>;

// Everything the fake models saw and the scripts they follow. Reset by the fixture.
struct World {
    std::map<std::string, EntityScript> scripts; // by device file
    UnitMaker makeUnit;
    std::vector<NUV::NUVSystem::Version4Parts> apiVersions; // one per hardware object made
    int hardwareLive = 0;
    std::vector<const void *> unitsDeleted; // in deletion order
    std::string deleteError;                // the delete function throws it after deleting the unit
};

inline World &world() {
    static World w;
    return w;
}

// The delete function of fake units.
inline void DeleteFakeUnit(NUV::iHALDevice *unit) {
    world().unitsDeleted.push_back(unit);
    delete unit;
    if (!world().deleteError.empty())
        throw std::runtime_error(world().deleteError);
}

class FakeHardware : public NUV::iHardware {
public:
    FakeHardware(NUV::eHardwareType type, uint32_t index, std::string file)
        : iHardware(type, index, &DeleteInstance, &DeleteFakeUnit), file_(std::move(file)) {
        ++world().hardwareLive;
    }
    ~FakeHardware() override { --world().hardwareLive; }

    static void DeleteInstance(NUV::iHardware *hardware) { delete hardware; }

    size_t GetDeviceInfo(NUV::DeviceInfo *list, size_t n) override {
        std::vector<NUV::sDeviceInfo> entries;
        GetDeviceInfo(&entries);
        if (list == nullptr)
            throw std::runtime_error("System::GetDeviceInfo(): bad pointer");
        if (n == 0)
            throw std::runtime_error("System::GetDeviceInfo(): wrong buffer size");
        if (entries.size() > n)
            throw std::runtime_error("System::GetDeviceInfo(): buffer too small");
        for (size_t i = 0; i < entries.size(); ++i) {
            list[i].m_Type = entries[i].m_Type;
            list[i].m_Number = entries[i].m_Number;
        }
        return entries.size();
    }
    void GetDeviceInfo(std::vector<NUV::sDeviceInfo> *list) override {
        const EntityScript &s = script();
        if (!s.deviceInfoError.empty())
            throw std::runtime_error(s.deviceInfoError);
        list->clear();
        for (const auto &[type, count] : s.devices)
            list->push_back({type, count});
    }
    bool IsOpen(NUV::eDeviceType, int) override { return script().open; }
    void GetVersionString(char &buffer, size_t length) override {
        const std::string &text = script().versionReport;
        if (length < text.size() + 1)
            throw std::runtime_error("fake: version buffer too small");
        std::copy(text.c_str(), text.c_str() + text.size() + 1, &buffer);
    }
    void GetFirmwareVersion(NUV::NUVSystem::Version4Parts &version, uint32_t index) override {
        if (index != 0)
            throw std::runtime_error("fake: only firmware index 0");
        version = script().firmware;
    }
    NUV::iHALDevice *CreateHALDevice(NUV::eDeviceType type, uint32_t index) override {
        const EntityScript &s = script();
        if (s.createThrowsNonStd)
            throw 42;
        if (!s.createError.empty())
            throw std::runtime_error(s.createError);
        if (s.createReturnsNull)
            return nullptr;
        if (!world().makeUnit)
            throw std::runtime_error("fake: no unit maker");
        return world().makeUnit(type, index, GetHardwareTypeOfInstance(), GetHardwareIndex());
    }

private:
    const EntityScript &script() { return world().scripts.at(file_); }

    std::string file_;
};

// The create function of one fake model: finds the entity's device file in the registry (which
// fails for a board that has gone, as a model's open of it does) and its script.
template <NUV::eHardwareType Type>
NUV::iHardware *CreateFake(const NUV::NUVSystem::Version4Parts &api, uint32_t index) {
    const std::string file = KELT_HAL::KeltHardwareAdapter::GetDeviceFileName(Type, index);
    if (world().scripts.count(file) == 0)
        throw std::runtime_error("fake: " + file + " is not scripted");
    world().apiVersions.push_back(api);
    return new FakeHardware(Type, index, file);
}

// The fake models, their system types and the board model that reports their hardware type.
struct FakeModel {
    NUV::eHardwareType type;
    NUV::eSystemType system;
    keltsim::Model board;
    NUV::iHardware::CreateInstanceFunction create;
};
inline const std::vector<FakeModel> &FakeModels() {
    static const std::vector<FakeModel> models = {
        {NUV::HWT_VELDAN, NUV::SYST_BASEBOARD, keltsim::Model::Veldan,
         &CreateFake<NUV::HWT_VELDAN>},
        {NUV::HWT_TQXM2, NUV::SYST_BASEBOARD, keltsim::Model::Tqxm2, &CreateFake<NUV::HWT_TQXM2>},
        {NUV::HWT_TQXM, NUV::SYST_CL, keltsim::Model::Tqxm, &CreateFake<NUV::HWT_TQXM>},
        {NUV::HWT_TORIAN, NUV::SYST_NETWORK, keltsim::Model::Torian, &CreateFake<NUV::HWT_TORIAN>},
        {NUV::HWT_WKRT3, NUV::SYST_EXTERNAL_USB, keltsim::Model::Wkrt3,
         &CreateFake<NUV::HWT_WKRT3>},
        {NUV::HWT_OZ, NUV::SYST_INTERNAL_PCI, keltsim::Model::Oz, &CreateFake<NUV::HWT_OZ>},
    };
    return models;
}

// Registers the fake models; call it from a namespace-scope initialiser of the test binary.
inline bool RegisterFakeModels() {
    for (const FakeModel &model : FakeModels())
        KELT_HAL::KeltHardwareAdapter::RegisterHardware(model.type, model.system, model.create,
                                                        nullptr);
    return true;
}

inline keltsim::Model BoardOf(NUV::eHardwareType type) {
    for (const FakeModel &model : FakeModels())
        if (model.type == type)
            return model.board;
    throw std::logic_error("not a fake model");
}

// The last-error text, read as an application reads it.
inline std::string LastError() {
    char text[4096];
    NUV::NUVSystem::GetLastErrorString(text[0], sizeof text);
    return text;
}

// A fresh virtual controller with no boards. The hardware-entity table of the device API lives
// as long as the process and only grows, so a test that adds boards needs a process of its own:
// ctest runs every test in one; a second such test in the same process is skipped.
class FakeHardwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        static bool used = false;
        if (used)
            GTEST_SKIP() << "needs a process of its own (run through ctest, or one test per run)";
        used = true;
        sim_.reset();
        world() = World();
    }

    // Adds a board of a fake model and scripts the entity it becomes; returns the board.
    int AddEntity(NUV::eHardwareType type, EntityScript script = {}) {
        const int board = sim_.add_board(keltsim::BoardSpec::of(BoardOf(type)));
        world().scripts[sim_.device_file(board)] = std::move(script);
        return board;
    }
    EntityScript &Script(int board) { return world().scripts.at(sim_.device_file(board)); }

    keltsim::Machine &sim_ = keltsim::Machine::local();
};

} // namespace nuvtest
