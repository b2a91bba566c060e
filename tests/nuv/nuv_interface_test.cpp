// Checks that the public NUV header stands alone and that its shared values keep their numbers.
#include "NUV_Interface.h" // first: the header must compile without any other include

#include <cstring>
#include <gtest/gtest.h>

namespace {

// The numeric values are part of the binary interface between the libraries, the registry
// (which stores hardware types) and the Python module; a reordered enumerator must fail here.
TEST(NuvInterface, HardwareTypesKeepTheirNumbers) {
    const struct {
        NUV::eHardwareType type;
        int value;
    } rows[] = {
        {NUV::HWT_KELT, 0},         {NUV::HWT_KELT2, 1},         {NUV::HWT_KELT2_CL, 2},
        {NUV::HWT_KELT2_POETOE, 3}, {NUV::HWT_KELT3, 4},         {NUV::HWT_DRN0, 5},
        {NUV::HWT_DRC0, 6},         {NUV::HWT_KELT4, 7},         {NUV::HWT_TQXM, 8},
        {NUV::HWT_TORIAN, 9},       {NUV::HWT_PCIE_CL, 10},      {NUV::HWT_PCIE_POETOE, 11},
        {NUV::HWT_KELT5, 12},       {NUV::HWT_KELT5_POETOE, 13}, {NUV::HWT_WKRT, 14},
        {NUV::HWT_KELT5_CL, 15},    {NUV::HWT_VELDAN, 16},       {NUV::HWT_WKRT3, 17},
        {NUV::HWT_DRN2, 18},        {NUV::HWT_OZ, 19},           {NUV::HWT_TQXM2, 20},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(static_cast<int>(row.type), row.value);
    }
}

TEST(NuvInterface, SystemAndDeviceTypesKeepTheirNumbers) {
    EXPECT_EQ(NUV::SYST_BASEBOARD, 0);
    EXPECT_EQ(NUV::SYST_CL, 1);
    EXPECT_EQ(NUV::SYST_NETWORK, 2);
    EXPECT_EQ(NUV::SYST_EXTERNAL_USB, 3);
    EXPECT_EQ(NUV::SYST_INTERNAL_PCI, 4);

    const NUV::eDeviceType inOrder[] = {
        NUV::DT_STROBE,
        NUV::DT_LED,
        NUV::DT_DIGITAL_INPUT,
        NUV::DT_DIGITAL_OUTPUT,
        NUV::DT_RS422,
        NUV::DT_CAMERA_TRIGGER,
        NUV::DT_SERVICE,
        NUV::DT_TRIGGER_GENERATOR,
        NUV::DT_MULTIPLEXER,
        NUV::DT_IOSCHEDULER,
        NUV::DT_CAMERALINK_INPUT,
        NUV::DT_TRIGGER_OVER_ETHERNET,
        NUV::DT_POWER_OVER_ETHERNET,
        NUV::DT_RS232,
        NUV::DT_LCD,
        NUV::DT_TQX,
        NUV::DT_WKX,
    };
    // No device type is 0: the numbering starts at 1 and runs without gaps to 17.
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(static_cast<int>(inOrder[i]), i + 1);
}

// The hardware library fills sDeviceInfo vectors that are copied into DeviceInfo arrays word for
// word; both must agree on which word is the type.
TEST(NuvInterface, ListingRecordsCopyWordForWord) {
    NUV::sDeviceInfo fromHal{NUV::DT_RS232, 3};
    NUV::DeviceInfo seen;
    std::memcpy(static_cast<void *>(&seen), &fromHal, sizeof seen);
    EXPECT_EQ(seen.GetDeviceType(), NUV::DT_RS232);
    EXPECT_EQ(seen.GetNumberEntities(), 3u);

    const NUV::SystemInfo info(NUV::SYST_NETWORK, 2);
    EXPECT_EQ(info.GetSystemType(), NUV::SYST_NETWORK);
    EXPECT_EQ(info.GetNumberEntities(), 2u);

    const NUV::NUVSystem::Version4Parts v{1, 7, 12, 0};
    EXPECT_EQ(v.major * 1000000 + v.minor * 10000 + v.patchlevel * 100 + v.buildnumber, 1071200);
}

} // namespace
