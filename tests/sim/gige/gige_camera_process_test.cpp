// The virtual GigE camera program run as a child process.
#include "gige/gige_camera_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "gige/gige_protocol.h"
#include "gige/private_network.h"
#include "own_directory.h"
#include "raw_gige_peer.h"

namespace {

using namespace keltsim::gige;
using namespace std::chrono_literals;

// The camera program is looked up in the directory that own_directory returns, beside the test
// binary.
const std::string kProgram = test_support::own_directory() + "/keltsim_gige";

TEST(GigeCameraProcessTest, ProgramServesTheCameraUntilTerminated) {
    // Port 0 lets the program choose a free port, which camera.port() then reports. The size,
    // format and model options are read back below from the camera's registers, and --drop 1:2
    // must cost block 1 its packet 2.
    GigeCameraProcess camera(kProgram,
                             {"--port", "0", "--width", "32", "--height", "16", "--pixel-format",
                              "rgb8", "--model-code", "24", "--drop", "1:2"});
    rawgige::Client host(rawgige::endpoint(camera.address(), camera.port()));
    EXPECT_EQ(host.read(kRegMaxWidth), 32u);
    EXPECT_EQ(host.read(kRegPixelFormat), kPixelFormatRGB8);
    EXPECT_EQ(host.read(kRegModelCode), 24u);

    rawgige::Receiver receiver;
    // Each write returns 0 on success. Privilege is taken first, and acquisition start and the
    // trigger come only after the stream destination, packet size and port are set.
    ASSERT_EQ(host.write(kRegControlChannelPrivilege, 1), 0);
    ASSERT_EQ(host.write(kRegStreamChannelDestination, receiver.address()), 0);
    ASSERT_EQ(host.write(kRegStreamChannelPacketSize, 576), 0);
    ASSERT_EQ(host.write(kRegStreamChannelPort, receiver.port()), 0);
    ASSERT_EQ(host.write(kRegTriggerMode, kTriggerModeSoftware), 0);
    ASSERT_EQ(host.write(kRegAcquisitionStart, 1), 0);
    ASSERT_EQ(host.write(kRegSoftwareTrigger, 1), 0);
    // The receiver collects for 300 ms, so the block can be looked at with the packet that is
    // missing.
    receiver.drain(300ms);
    ASSERT_TRUE(receiver.blocks.count(1));
    EXPECT_TRUE(receiver.blocks[1].leader);
    EXPECT_EQ(receiver.blocks[1].payload.count(2), 0u) << "--drop 1:2 loses packet 2";

    // stop ends the child and returns its wait status; exit code 0 means the program ended cleanly
    // when terminated.
    const int status = camera.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(host.read(kRegModelCode)) << "nothing answers after the program ended";
}

TEST(GigeCameraProcessTest, ProgramRunsAHostProgramInItsPrivateNetwork) {
    {
        std::string why_not;
        // When the private network cannot be created, the test is skipped with the reason that
        // create wrote into why_not.
        if (!PrivateNetwork::create(why_not))
            GTEST_SKIP() << why_not;
    }
    // The host program sees the host end of the veth pair and its status is the tool's.
    GigeCameraProcess camera(kProgram, {"--private-network", "--", "sh", "-c",
                                        "ip -4 -o addr show dev khost0 | grep -q "
                                        "192.168.77.2/24 && exit 7"});
    EXPECT_EQ(camera.address(), "192.168.77.1");
    // wait returns the child's status without terminating it. Exit code 7 comes only if grep found
    // the host address on khost0.
    const int status = camera.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST(GigeCameraProcessTest, BadOptionEndsTheProgramBeforeItIsReady) {
    try {
        // The constructor throws when the child exits before it is ready, for example on a pixel
        // format the program refuses.
        GigeCameraProcess camera(kProgram, {"--pixel-format", "mono16"});
        FAIL() << "the program became ready";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("ended before ready"), std::string::npos) << e.what();
    }
}

} // namespace
