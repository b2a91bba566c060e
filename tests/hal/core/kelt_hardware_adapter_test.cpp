// KeltHardwareAdapter: discovery, sub-hardware names and the hardware list on the virtual
// controller.
#include "kelt_hardware_adapter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "helper_process.h"
#include "version_information.h"
#include "virtual_controller_fixture.h"
#include "zol_device.h"

namespace {

using KELT_HAL::KeltHardwareAdapter;
using KELT_HAL::ZolDevice;
using keltsim::Fault;
using keltsim::Model;
using keltsim::Op;

std::string WithErrno(const std::string &text, int error) {
    return text + "\r\n error number= " + std::to_string(error) +
           ",\r\n strerror()=" + std::strerror(error) + " ";
}

using kelt_test::ErrorOf;

// --- Models of this test, registered during load as the library's own models are --------------

NUV::iHardware *CreateKelt(const NUV::NUVSystem::Version4Parts &, uint32_t) { return nullptr; }
NUV::iHardware *CreateKeltAgain(const NUV::NUVSystem::Version4Parts &, uint32_t) { return nullptr; }
NUV::iHardware *CreateKelt2(const NUV::NUVSystem::Version4Parts &, uint32_t) { return nullptr; }
NUV::iHardware *CreatePoE(const NUV::NUVSystem::Version4Parts &, uint32_t) { return nullptr; }
NUV::iHardware *CreateDrc0(const NUV::NUVSystem::Version4Parts &, uint32_t) { return nullptr; }

constexpr uint32_t kAttachmentRegister = 0x18000000;

// The calls the hardware list made to the sub-hardware functions below.
std::vector<std::pair<uint32_t, NUV::eHardwareType>> g_subHardwareCalls;

// Reads what is attached from the parent's FPGA, as the controllers' models do: a whole 8 means a
// PoE board behind a KELT2; on a DRC0 each of the two low bytes is a port.
uint32_t ReadAttachment(NUV::eHardwareType parent, uint32_t index) {
    ZolDevice device(parent, index);
    return device.ReadRegister(kAttachmentRegister, 1, 100, false);
}

std::vector<uint32_t> Kelt2SubHardware(uint32_t index, NUV::eHardwareType subType) {
    g_subHardwareCalls.emplace_back(index, subType);
    if (subType == NUV::HWT_KELT2_POETOE && ReadAttachment(NUV::HWT_KELT2, index) == 8)
        return {0};
    return {};
}

std::vector<uint32_t> Kelt5SubHardware(uint32_t index, NUV::eHardwareType subType) {
    if (subType == NUV::HWT_KELT5_POETOE && ReadAttachment(NUV::HWT_KELT5, index) == 8)
        return {0};
    return {};
}

std::vector<uint32_t> Drc0SubHardware(uint32_t index, NUV::eHardwareType subType) {
    g_subHardwareCalls.emplace_back(index, subType);
    const uint32_t ports = ReadAttachment(NUV::HWT_DRC0, index);
    if (ports == 0xDEAD)
        throw std::runtime_error("Drc0SubHardware: attachment unreadable");
    std::vector<uint32_t> positions;
    if (subType == NUV::HWT_PCIE_POETOE) {
        if ((ports & 0xFF) == 8)
            positions.push_back(0);
        if (((ports >> 8) & 0xFF) == 8)
            positions.push_back(1);
    }
    if (subType == NUV::HWT_KELT4) { // announced by bit 3 of the FPGA's feature word
        ZolDevice device(NUV::HWT_DRC0, index);
        if (device.ReadRegister(0x12000000, 8, 100, false) & 0x8)
            positions.push_back(0);
    }
    return positions;
}

bool RegisterTestModels() {
    // The list walks these stand-ins alone: the library's own models (registered while it
    // loaded) would probe the same boards a second time.
    KeltHardwareAdapter::UnRegister();
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT, NUV::SYST_BASEBOARD, CreateKelt, nullptr);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT2, NUV::SYST_BASEBOARD, CreateKelt2,
                                          Kelt2SubHardware);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT2_POETOE, NUV::SYST_NETWORK, CreatePoE,
                                          nullptr);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_DRC0, NUV::SYST_INTERNAL_PCI, CreateDrc0,
                                          Drc0SubHardware);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_PCIE_POETOE, NUV::SYST_NETWORK, CreatePoE,
                                          nullptr);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT4, NUV::SYST_BASEBOARD, CreatePoE, nullptr);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT5, NUV::SYST_BASEBOARD, CreateKelt2,
                                          Kelt5SubHardware);
    KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT5_POETOE, NUV::SYST_NETWORK, CreatePoE,
                                          nullptr);
    // A second registration of a type never replaces the first.
    return KeltHardwareAdapter::RegisterHardware(NUV::HWT_KELT, NUV::SYST_CL, CreateKeltAgain,
                                                 nullptr);
}
const bool g_registered = RegisterTestModels();

class KeltHardwareAdapterTest : public kelt_test::VirtualControllerTest {
protected:
    void SetUp() override {
        VirtualControllerTest::SetUp();
        g_subHardwareCalls.clear();
        ASSERT_TRUE(g_registered);
    }

    KeltHardwareAdapter::HardwareList List() {
        KeltHardwareAdapter::HardwareList list;
        KeltHardwareAdapter::GetHardwareList(list);
        return list;
    }

    // The entries of the driver's class directory in the order the directory yields them.
    static std::vector<std::string> ClassDirectoryOrder() {
        std::vector<std::string> names;
        if (DIR *dir = opendir("/sys/class/keltdrv")) {
            while (const dirent *entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    // (type, device file name) of every used registry entry, in table order.
    std::vector<std::pair<uint32_t, std::string>> RegistryEntries() {
        std::vector<std::pair<uint32_t, std::string>> entries;
        for (const auto *entry : registry_.Used())
            entries.emplace_back(uint32_t{entry->hwType}, std::string(entry->devFile));
        return entries;
    }
};

// --- Sub-hardware names ------------------------------------------------------------------------

TEST(SubDeviceFilePrefix, CreatesAndSplits) {
    EXPECT_EQ(KeltHardwareAdapter::CreateSubDeviceFilePrefix(NUV::HWT_KELT2, 0, 0, 0),
              "SUBDEV_OF_HWT:1:_HWI:0:_HWISPOS:0:_SHWI:0:<>");
    EXPECT_EQ(KeltHardwareAdapter::CreateSubDeviceFilePrefix(NUV::HWT_DRC0, 3, 1, 12),
              "SUBDEV_OF_HWT:6:_HWI:3:_HWISPOS:1:_SHWI:12:<>");

    std::string rest;
    NUV::eHardwareType type = NUV::HWT_KELT;
    uint32_t index = 9, position = 9, sub = 9;
    KeltHardwareAdapter::SplitSubDeviceFilePrefix("SUBDEV_OF_HWT:12:_HWI:0:_HWISPOS:1:_SHWI:0:<>x",
                                                  rest, type, index, position, sub);
    EXPECT_EQ(rest, "x");
    EXPECT_EQ(type, NUV::HWT_KELT5);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(sub, 0u);

    // The rest is everything after the first marker.
    KeltHardwareAdapter::SplitSubDeviceFilePrefix(
        KeltHardwareAdapter::CreateSubDeviceFilePrefix(NUV::HWT_DRC0, 2, 1, 5) + "/dev/a<>b", rest,
        type, index, position, sub);
    EXPECT_EQ(rest, "/dev/a<>b");
    EXPECT_EQ(type, NUV::HWT_DRC0);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(sub, 5u);
}

TEST(SubDeviceFilePrefix, RefusesMalformedNames) {
    const std::string noPrefix = "KeltHardwareAdapter::SplitSubDeviceFilePrefix(): no prefix found";
    const std::string invalid =
        "KeltHardwareAdapter::SplitSubDeviceFilePrefix(): no invalid prefix found";
    const std::pair<const char *, std::string> cases[] = {
        {"/dev/keltdrv0", noPrefix},
        {"SUBDEV_OF_HWT:12:_HWI:0:_HWISPOS:1:_SHWI:0:/dev/x", noPrefix},
        {"SUBDEV_OF_HWT:12:_HWI:0:_HWISPOS:1:_SHWI<>x", invalid},            // seven fields
        {"SUBDEV_OF_HWT:12:_HWI:0:_HWISPOS:1:_SHWI:0:9:<>x", invalid},       // nine fields
        {"SUBDEV_OF_HWT:ab:_HWI:0:_HWISPOS:1:_SHWI:0:<>x", invalid},         // not a number
        {"SUBDEV_OF_HWT:-1:_HWI:0:_HWISPOS:1:_SHWI:0:<>x", invalid},         // not a number
        {"SUBDEV_OF_HWT:99:_HWI:0:_HWISPOS:1:_SHWI:0:<>x", invalid},         // no such type
        {"SUBDEV_OF_HWT:1:_HWI:4294967296:_HWISPOS:1:_SHWI:0:<>x", invalid}, // beyond 32 bits
        {"<>x", invalid},
    };
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        std::string rest = "unchanged";
        NUV::eHardwareType type = NUV::HWT_KELT;
        uint32_t index = 0, position = 0, sub = 0;
        EXPECT_EQ(ErrorOf([&] {
                      KeltHardwareAdapter::SplitSubDeviceFilePrefix(name, rest, type, index,
                                                                    position, sub);
                  }),
                  text);
        EXPECT_EQ(rest, "unchanged");
    }
}

// --- Discovery ---------------------------------------------------------------------------------

TEST_F(KeltHardwareAdapterTest, EveryHardwareCodeIsDiscoveredAsItsTypeInSysfsOrder) {
    const std::pair<Model, NUV::eHardwareType> models[] = {
        {Model::Kelt, NUV::HWT_KELT},
        {Model::Kelt2, NUV::HWT_KELT2},
        {Model::Drc0, NUV::HWT_DRC0},
        {Model::Kelt2Cl, NUV::HWT_KELT2_CL},
        {Model::Tqxm, NUV::HWT_TQXM},
        {Model::Torian, NUV::HWT_TORIAN},
        {Model::PcieCl, NUV::HWT_PCIE_CL},
        {Model::Kelt5, NUV::HWT_KELT5},
        {Model::Kelt5Cl, NUV::HWT_KELT5_CL},
        {Model::Veldan, NUV::HWT_VELDAN},
        {Model::Wkrt3, NUV::HWT_WKRT3},
        {Model::Drn2, NUV::HWT_DRN2},
        {Model::Oz, NUV::HWT_OZ},
        {Model::Tqxm2, NUV::HWT_TQXM2},
        {Model::Kelt2, NUV::HWT_KELT2},
    };
    std::map<std::string, NUV::eHardwareType> typeOfFile;
    for (const auto &[model, type] : models)
        typeOfFile[sim_.device_file(sim_.add_board(model))] = type;

    // Files of one type come in the order the class directory lists its entries.
    KeltHardwareAdapter::DeviceFileMap expected;
    for (const std::string &entry : ClassDirectoryOrder())
        expected[typeOfFile.at("/dev/" + entry)].push_back("/dev/" + entry);
    ASSERT_EQ(expected[NUV::HWT_KELT2].size(), 2u);

    KeltHardwareAdapter::DeviceFileMap files{{NUV::HWT_OZ, {"stale"}}};
    KeltHardwareAdapter::GetDeviceFiles(&files);
    EXPECT_EQ(files, expected);

    EXPECT_EQ(ErrorOf([] { KeltHardwareAdapter::GetDeviceFiles(nullptr); }),
              "GetDeviceFiles(): Invalid argument");
}

TEST_F(KeltHardwareAdapterTest, NoDriverMeansNoHardware) {
    sim_.add_board(Model::Kelt2);
    sim_.set_driver_unloaded(true);
    KeltHardwareAdapter::DeviceFileMap files{{NUV::HWT_KELT, {"stale"}}};
    KeltHardwareAdapter::GetDeviceFiles(&files);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(List().empty());
    EXPECT_TRUE(RegistryEntries().empty());
}

struct DiscoveryFaultRow {
    const char *name;
    uint8_t code;
    std::optional<Fault> fault;
    std::string text;
};

const DiscoveryFaultRow kDiscoveryFaultRows[] = {
    {"CodeZero", 0, std::nullopt, "ZolDevice:GetHardwareType(): error reading hardware type"},
    {"CodeAbove14", 15, std::nullopt, "ZolDevice::GetHardwareType(): Unsupported hardware type"},
    {"NothingDelivered", 2, Fault::result(Op::Ioctl, 0).on_ioctl(4),
     "ZolDevice:GetHardwareType(): error reading hardware type"},
    {"RequestFails", 2, Fault::error(Op::Ioctl, EIO).on_ioctl(4),
     WithErrno("ZolDevice:SyncDeviceIoControl(): failed with", EIO)},
    {"OpenFails", 2, Fault::error(Op::Open, EACCES),
     WithErrno("ZolDevice:GetHardwareType()[/dev/keltdrv1]: fopen failed with", EACCES)},
};

class DiscoveryFaultTest : public KeltHardwareAdapterTest,
                           public ::testing::WithParamInterface<DiscoveryFaultRow> {};

TEST_P(DiscoveryFaultTest, FailsTheWholeDiscovery) {
    const DiscoveryFaultRow &row = GetParam();
    sim_.add_board(Model::Kelt);
    const int board = sim_.add_board(keltsim::BoardSpec::of(Model::Kelt2).with_code(row.code));
    if (row.fault)
        sim_.inject(keltsim::Fault(*row.fault).on_board(board));
    const uint64_t mark = sim_.log_mark();
    KeltHardwareAdapter::DeviceFileMap files;
    EXPECT_EQ(ErrorOf([&] { KeltHardwareAdapter::GetDeviceFiles(&files); }), row.text);
    // The descriptor of the type query is closed also when the query fails.
    size_t opened = 0;
    for (const auto &entry : sim_.log_of(Op::Open, keltsim::kAnyBoard, mark))
        opened += entry.result >= 0 ? 1 : 0;
    EXPECT_EQ(sim_.log_of(Op::Close, keltsim::kAnyBoard, mark).size(), opened);
}

INSTANTIATE_TEST_SUITE_P(Faults, DiscoveryFaultTest, ::testing::ValuesIn(kDiscoveryFaultRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A listing of the driver's directories that fails: only a directory that is not there means no
// boards. Any other failure is this process's own and fails its hardware list before the shared
// table is touched, so that another process keeps opening the boards.
struct ListingFaultRow {
    const char *name;
    const char *directory;
    int error;
    bool boardsGone;
};

const ListingFaultRow kListingFaultRows[] = {
    {"ClassesMissing", "/sys/class", ENOENT, true},
    {"DriverDirectoryMissing", "/sys/class/keltdrv", ENOENT, true},
    {"DriverDirectoryNotADirectory", "/sys/class/keltdrv", ENOTDIR, true},
    {"ClassesOutOfDescriptors", "/sys/class", EMFILE, false},
    {"DriverDirectoryOutOfDescriptors", "/sys/class/keltdrv", EMFILE, false},
    {"SystemOutOfDescriptors", "/sys/class/keltdrv", ENFILE, false},
    {"Interrupted", "/sys/class/keltdrv", EINTR, false},
    {"OutOfMemory", "/sys/class", ENOMEM, false},
};

void PrintTo(const ListingFaultRow &row, std::ostream *os) { *os << row.name; }

class ListingFaultTest : public KeltHardwareAdapterTest,
                         public ::testing::WithParamInterface<ListingFaultRow> {};

TEST_P(ListingFaultTest, OnlyAMissingDirectoryMarksTheBoardsAbsent) {
    const ListingFaultRow &row = GetParam();
    sim_.add_board(Model::Kelt2);
    List();
    // Another process, loaded before the failure, opens the board when told to, without a
    // hardware-list update of its own.
    kelt_test::HelperProcess other(
        "registry_helper", {"wait-signal", "open", std::to_string(NUV::HWT_KELT2)}, sim_.env());
    ASSERT_EQ(other.ReadLine().rfind("load 1 ", 0), 0u);
    ASSERT_EQ(other.ReadLine(), "waiting");

    sim_.inject(Fault::error(Op::List, row.error).on_directory(row.directory));
    const std::string failure = ErrorOf([this] { List(); });
    ASSERT_EQ(registry_.Used().size(), 1u);
    kill(other.pid(), SIGUSR1);
    const std::string opened = other.ReadLine();
    if (row.boardsGone) {
        EXPECT_EQ(failure, "<no exception>");
        EXPECT_EQ(registry_.Used()[0]->present, 0);
        EXPECT_EQ(opened, "error GetDeviceFileNameAtomic_Functor(), Device is currently not "
                          "available, e.g. disconnected!");
    } else {
        EXPECT_EQ(failure, WithErrno(std::string("GetDeviceFiles()[") + row.directory +
                                         "/]: listing the driver's devices failed with",
                                     row.error));
        EXPECT_EQ(registry_.Used()[0]->present, 1);
        EXPECT_EQ(opened.rfind("ok ", 0), 0u) << opened;
    }

    // The next listing that can be read finds the board again.
    EXPECT_EQ(List().at(NUV::HWT_KELT2).m_NumberOfInstances, 1u);
    ZolDevice device(NUV::HWT_KELT2, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ListingFaultTest, ::testing::ValuesIn(kListingFaultRows),
                         [](const auto &info) { return std::string(info.param.name); });

// --- The hardware list -------------------------------------------------------------------------

TEST_F(KeltHardwareAdapterTest, PoEBoardBehindAKelt2BecomesSubHardware) {
    const int board = sim_.add_board(Model::Kelt2);
    sim_.set_register(board, kAttachmentRegister, 1, 8);
    const std::string subName = "SUBDEV_OF_HWT:1:_HWI:0:_HWISPOS:0:_SHWI:0:<>/dev/keltdrv0";

    const auto list = List();
    EXPECT_EQ(RegistryEntries(),
              (std::vector<std::pair<uint32_t, std::string>>{{NUV::HWT_KELT2, "/dev/keltdrv0"},
                                                             {NUV::HWT_KELT2_POETOE, subName}}));
    ASSERT_EQ(list.size(), 2u);
    const auto &kelt2 = list.at(NUV::HWT_KELT2);
    EXPECT_EQ(kelt2.m_HardwareType, NUV::HWT_KELT2);
    EXPECT_EQ(kelt2.m_SystemType, NUV::SYST_BASEBOARD);
    EXPECT_EQ(kelt2.m_pCreateInstance, &CreateKelt2);
    EXPECT_EQ(kelt2.m_pGetNumberOfSubHardwares, nullptr);
    EXPECT_EQ(kelt2.m_NumberOfInstances, 1u);
    const auto &poe = list.at(NUV::HWT_KELT2_POETOE);
    EXPECT_EQ(poe.m_SystemType, NUV::SYST_NETWORK);
    EXPECT_EQ(poe.m_NumberOfInstances, 1u);

    // Every sub-hardware type is asked for, in order, of the one KELT2.
    EXPECT_EQ(g_subHardwareCalls,
              (std::vector<std::pair<uint32_t, NUV::eHardwareType>>{{0, NUV::HWT_KELT2_POETOE},
                                                                    {0, NUV::HWT_KELT4},
                                                                    {0, NUV::HWT_PCIE_POETOE},
                                                                    {0, NUV::HWT_KELT5_POETOE}}));

    // Plain hardware is its own parent.
    std::string name, file;
    NUV::eHardwareType parentType = NUV::HWT_OZ;
    uint32_t parentIndex = 9, position = 9, sub = 9;
    KeltHardwareAdapter::GetSubDeviceInfo(NUV::HWT_KELT2, 0, &name, &file, &parentType,
                                          &parentIndex, &position, &sub);
    EXPECT_EQ(name, "/dev/keltdrv0");
    EXPECT_EQ(file, "/dev/keltdrv0");
    EXPECT_EQ(parentType, NUV::HWT_KELT2);
    EXPECT_EQ(std::vector<uint32_t>({parentIndex, position, sub}), std::vector<uint32_t>(3, 0));
}

// --- Every kind of sub-hardware ----------------------------------------------------------------

struct SubHardwareRow {
    const char *name;
    Model parentModel;
    NUV::eHardwareType parentType;
    uint32_t attachment;
    uint32_t features;
    NUV::eHardwareType subType;
    uint32_t position;
};

const SubHardwareRow kSubHardwareRows[] = {
    {"Kelt2PoE", Model::Kelt2, NUV::HWT_KELT2, 8, 0x4, NUV::HWT_KELT2_POETOE, 0},
    {"Kelt5PoE", Model::Kelt5, NUV::HWT_KELT5, 8, 0x4, NUV::HWT_KELT5_POETOE, 0},
    {"PciePoEOnSyncB", Model::Drc0, NUV::HWT_DRC0, 0x08FE, 0x4, NUV::HWT_PCIE_POETOE, 1},
    {"Kelt4", Model::Drc0, NUV::HWT_DRC0, 0xFFFF, 0x8, NUV::HWT_KELT4, 0},
};

class SubHardwareTest : public KeltHardwareAdapterTest,
                        public ::testing::WithParamInterface<SubHardwareRow> {};

// A board behind a controller is reached through the controller's device file with the
// controller's packets, has no FPGA clock of its own, and reports the controller's FPGA.
TEST_P(SubHardwareTest, IsReachedThroughItsParent) {
    const SubHardwareRow &row = GetParam();
    keltsim::BoardSpec spec = keltsim::BoardSpec::of(row.parentModel);
    spec.fpga_features = row.features;
    const int board = sim_.add_board(spec);
    sim_.set_register(board, kAttachmentRegister, 1, row.attachment);
    const auto list = List();
    ASSERT_EQ(list.count(row.subType), 1u);
    EXPECT_EQ(list.at(row.subType).m_NumberOfInstances, 1u);

    std::string name, file;
    NUV::eHardwareType parentType = NUV::HWT_OZ;
    uint32_t parentIndex = 9, position = 9, sub = 9;
    KeltHardwareAdapter::GetSubDeviceInfo(row.subType, 0, &name, &file, &parentType, &parentIndex,
                                          &position, &sub);
    EXPECT_EQ(name,
              KeltHardwareAdapter::CreateSubDeviceFilePrefix(row.parentType, 0, row.position, 0) +
                  "/dev/keltdrv0");
    EXPECT_EQ(file, "/dev/keltdrv0");
    EXPECT_EQ(parentType, row.parentType);
    EXPECT_EQ(parentIndex, 0u);
    EXPECT_EQ(position, row.position);
    EXPECT_EQ(sub, 0u);

    ZolDevice device(row.subType, 0);
    const uint64_t mark = sim_.log_mark();
    device.WriteRegister(0x70000000, 2, 4);
    const auto writes = sim_.log_of(Op::Write, board, mark);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].bytes, Bytes({0x70000000, 2, 4, 0}));
    EXPECT_EQ(ErrorOf([&] { device.GetFPGACycleTime(); }),
              "ZolDevice::GetFPGACycleTime(): invalid hardware type");
    KELT_HAL::VersionInformation fpga;
    device.GetFPGAVersionInformation(&fpga);
    EXPECT_EQ(fpga.versionnumber, spec.fpga_version);
    EXPECT_EQ(fpga.specialfeatureid, row.features);
    // Its device ID is recorded on its own entry, not on the parent's.
    const auto *entry = registry_.Find(row.subType, name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->devIdSlot[0], device.GetDeviceID());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, SubHardwareTest, ::testing::ValuesIn(kSubHardwareRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(KeltHardwareAdapterTest, TypesWithoutAModelAreRecordedButNotListed) {
    sim_.add_board(Model::Tqxm);
    sim_.add_board(Model::Kelt);
    const auto list = List();
    EXPECT_EQ(RegistryEntries(),
              (std::vector<std::pair<uint32_t, std::string>>{{NUV::HWT_KELT, "/dev/keltdrv1"},
                                                             {NUV::HWT_TQXM, "/dev/keltdrv0"}}));
    ASSERT_EQ(list.size(), 1u);
    // The first registration of a type is the one that counts.
    EXPECT_EQ(list.at(NUV::HWT_KELT).m_pCreateInstance, &CreateKelt);
    EXPECT_EQ(list.at(NUV::HWT_KELT).m_SystemType, NUV::SYST_BASEBOARD);
}

TEST_F(KeltHardwareAdapterTest, UnpluggedBoardKeepsItsIndexAndIsStillCounted) {
    // Listed one after the other, the boards get indexes 0 and 1.
    const int first = sim_.add_board(Model::Kelt);
    List();
    sim_.add_board(Model::Kelt);
    EXPECT_EQ(List().at(NUV::HWT_KELT).m_NumberOfInstances, 2u);

    sim_.unplug(first);
    EXPECT_EQ(List().at(NUV::HWT_KELT).m_NumberOfInstances, 2u);
    const std::string gone =
        "GetDeviceFileNameAtomic_Functor(), Device is currently not available, e.g. disconnected!";
    EXPECT_EQ(ErrorOf([] { KeltHardwareAdapter::GetSubDeviceInfo(NUV::HWT_KELT, 0); }), gone);
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT, 0); }), gone);
    ZolDevice second(NUV::HWT_KELT, 1); // the other board keeps its index

    sim_.plug(first);
    List();
    EXPECT_EQ(KeltHardwareAdapter::GetDeviceFileName(NUV::HWT_KELT, 0), "/dev/keltdrv0");
}

// A parent is probed and named by its registry index, not by where discovery finds it: once the
// first of two DRC0 boards is gone, the second is found first but keeps index 1, and its PoE
// boards keep their names and entries.
TEST_F(KeltHardwareAdapterTest, SubHardwareStaysWithItsParentsRegistryIndex) {
    const int first = sim_.add_board(Model::Drc0);
    sim_.set_register(first, kAttachmentRegister, 1, 0xFFFF);
    List(); // the first board gets index 0
    const int second = sim_.add_board(Model::Drc0);
    sim_.set_register(second, kAttachmentRegister, 1, 0x0808); // PoE boards on both ports
    const std::vector<std::pair<uint32_t, std::string>> recorded{
        {NUV::HWT_DRC0, "/dev/keltdrv0"},
        {NUV::HWT_DRC0, "/dev/keltdrv1"},
        {NUV::HWT_PCIE_POETOE, "SUBDEV_OF_HWT:6:_HWI:1:_HWISPOS:0:_SHWI:0:<>/dev/keltdrv1"},
        {NUV::HWT_PCIE_POETOE, "SUBDEV_OF_HWT:6:_HWI:1:_HWISPOS:1:_SHWI:1:<>/dev/keltdrv1"}};
    EXPECT_EQ(List().at(NUV::HWT_PCIE_POETOE).m_NumberOfInstances, 2u);
    EXPECT_EQ(RegistryEntries(), recorded);

    sim_.unplug(first);
    g_subHardwareCalls.clear();
    const auto list = List();
    EXPECT_EQ(RegistryEntries(), recorded);
    EXPECT_EQ(list.at(NUV::HWT_PCIE_POETOE).m_NumberOfInstances, 2u);
    EXPECT_EQ(g_subHardwareCalls.size(), 4u);
    for (const auto &call : g_subHardwareCalls)
        EXPECT_EQ(call.first, 1u) << "sub-hardware of type " << call.second;
    std::string file;
    uint32_t parentIndex = 0, position = 0;
    KeltHardwareAdapter::GetSubDeviceInfo(NUV::HWT_PCIE_POETOE, 1, nullptr, &file, nullptr,
                                          &parentIndex, &position);
    EXPECT_EQ(file, "/dev/keltdrv1");
    EXPECT_EQ(parentIndex, 1u);
    EXPECT_EQ(position, 1u);
}

// A listing probes the boards behind the controllers while other threads and processes use them:
// meanwhile their handles open and close as usual, and no device ID is left behind.
TEST_F(KeltHardwareAdapterTest, SubHardwareStaysAvailableWhileListing) {
    const int board = sim_.add_board(Model::Kelt2);
    sim_.set_register(board, kAttachmentRegister, 1, 8);
    List();

    std::thread lister([this] {
        for (int i = 0; i < 100; ++i)
            List();
    });
    const std::string none = "<no exception>";
    std::string failure = none;
    for (int i = 0; i < 200 && failure == none; ++i)
        failure = ErrorOf([] { ZolDevice device(NUV::HWT_KELT2_POETOE, 0); });
    lister.join();
    EXPECT_EQ(failure, none);
    EXPECT_TRUE(sim_.issued_ids().empty());
    for (const auto *entry : registry_.Used())
        for (uint8_t slot : entry->devIdSlot)
            EXPECT_EQ(slot, KELT_HAL::kFreeDeviceIdSlot) << entry->devFile;

    // A board that has gone is no longer present once the listing is complete.
    sim_.set_register(board, kAttachmentRegister, 1, 0);
    EXPECT_EQ(List().at(NUV::HWT_KELT2_POETOE).m_NumberOfInstances, 1u);
    EXPECT_EQ(ErrorOf([] { ZolDevice device(NUV::HWT_KELT2_POETOE, 0); }),
              "GetDeviceFileNameAtomic_Functor(), Device is currently not available, e.g. "
              "disconnected!");
}

TEST_F(KeltHardwareAdapterTest, FailingSubHardwareFunctionFailsTheList) {
    const int board = sim_.add_board(Model::Drc0);
    sim_.set_register(board, kAttachmentRegister, 1, 0xDEAD);
    EXPECT_EQ(ErrorOf([this] { List(); }), "Drc0SubHardware: attachment unreadable");
}

// A process whose library load failed gets the load's text from the hardware list, the first
// operation that needs the registry.
TEST(HardwareListAfterAFailedLoad, ReportsTheLoadFailure) {
    keltsim::Machine machine = keltsim::Machine::create_temporary();
    machine.add_board(Model::Kelt2);
    // A registry of a newer, incompatible layout that another process (this one) is attached to.
    const int fd =
        shm_open(machine.registry_shm_name().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, KELT_HAL::kRegistrySize), 0);
    const uint32_t header[2] = {KELT_HAL::kRegistryUsedSize, 120000};
    ASSERT_EQ(pwrite(fd, header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    struct flock attached = {};
    attached.l_type = F_RDLCK;
    attached.l_whence = SEEK_SET;
    attached.l_start = 4;
    attached.l_len = 4;
    ASSERT_EQ(fcntl(fd, F_SETLK, &attached), 0);

    const std::string text =
        "DLLMain:Init(): Shared memory for already running KELT_HAL instance is incompatible";
    kelt_test::HelperProcess helper("registry_helper", {"hold-id", "1"}, machine.env());
    EXPECT_EQ(helper.ReadLine(), "load 0 " + text);
    EXPECT_EQ(helper.ReadLine(), "error " + text);
    EXPECT_EQ(helper.Wait(), 1);
    close(fd);
}

} // namespace
