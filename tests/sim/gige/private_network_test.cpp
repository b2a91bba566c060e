// Streaming from the virtual GigE camera over a veth pair in a private network namespace,
// the way a host that picks a non-loopback interface in the camera's subnet receives it.
#include "gige/private_network.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include "gige/test_pattern.h"
#include "gige/virtual_gige_camera.h"
#include "raw_gige_peer.h"

namespace {

using namespace keltsim::gige;
using namespace std::chrono_literals;

struct Interface {
    std::string name;
    uint32_t address = 0, netmask = 0; // host order
    bool loopback = false;
};

std::vector<Interface> ipv4_interfaces() {
    std::vector<Interface> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto *i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && i->ifa_netmask)
            out.push_back({i->ifa_name,
                           ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr),
                           ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr),
                           (i->ifa_flags & IFF_LOOPBACK) != 0});
    freeifaddrs(list);
    return out;
}

// The inode of the calling thread's network namespace.
ino_t thread_namespace() {
    struct stat st {};
    return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

TEST(PrivateNetworkTest, CameraStreamsToTheHostEndOfTheVethPair) {
    std::string why_not;
    // An ordinary user's process makes its namespaces in a user namespace of its own.
    if (!PrivateNetwork::enter_user_namespace(why_not))
        GTEST_SKIP() << why_not;
    const ino_t before = thread_namespace();
    auto network = PrivateNetwork::create(why_not);
    ASSERT_TRUE(network) << why_not;
    EXPECT_NE(thread_namespace(), before);

    // The namespace holds loopback and the two veth ends, nothing of the host's networks.
    const auto interfaces = ipv4_interfaces();
    ASSERT_EQ(interfaces.size(), 3u);
    const auto camera_ip = rawgige::endpoint(PrivateNetwork::kCameraAddress, 0).sin_addr;
    bool host_end_found = false;
    for (const auto &i : interfaces) {
        if (i.name == PrivateNetwork::kHostInterface) {
            host_end_found = true;
            EXPECT_FALSE(i.loopback);
            EXPECT_EQ(i.netmask, 0xFFFFFF00u);
            EXPECT_EQ((i.address ^ ntohl(camera_ip.s_addr)) & i.netmask, 0u)
                << "host end in the camera's subnet";
        }
    }
    EXPECT_TRUE(host_end_found);

    {
        VirtualGigeCameraConfig config;
        config.address = PrivateNetwork::kCameraAddress;
        config.sensor_width = 200;
        config.sensor_height = 100;
        VirtualGigeCamera camera(config);
        camera.start();
        EXPECT_EQ(camera.control_port(), kGvcpPort);
        rawgige::Client host(camera.control_endpoint(), PrivateNetwork::kHostAddress);
        rawgige::Receiver receiver(PrivateNetwork::kHostAddress);
        EXPECT_EQ(host.read(kRegCurrentIp), ntohl(camera_ip.s_addr));
        EXPECT_EQ(host.read(kRegSubnetMask), 0xFFFFFF00u);
        ASSERT_EQ(host.write(kRegControlChannelPrivilege, 1), 0);
        ASSERT_EQ(host.write(kRegStreamChannelDestination, receiver.address()), 0);
        ASSERT_EQ(host.write(kRegStreamChannelPacketSize, 1500), 0);
        ASSERT_EQ(host.write(kRegStreamChannelPort, receiver.port()), 0);
        ASSERT_EQ(host.write(kRegTriggerMode, kTriggerModeSoftware), 0);
        ASSERT_EQ(host.write(kRegAcquisitionStart, 1), 0);
        ASSERT_EQ(host.write(kRegSoftwareTrigger, 1), 0);
        ASSERT_TRUE(receiver.wait_complete(1, 2s));

        const auto &block = receiver.blocks.at(1);
        ImageGeometry g;
        g.width = 200;
        g.height = 100;
        g.bytes_per_pixel = 1;
        EXPECT_EQ(TestPattern::first_mismatch(block.image(), g, 1), -1);
    }
    // A second camera on an address of its own, same port.
    {
        VirtualGigeCameraConfig config;
        config.address = network->add_camera_address(3);
        VirtualGigeCamera camera(config);
        camera.start();
        rawgige::Client host(camera.control_endpoint(), PrivateNetwork::kHostAddress);
        EXPECT_EQ(host.read(kRegCurrentIp), 0xC0A84D03u);
    }
    network.reset();
    EXPECT_EQ(thread_namespace(), before) << "the thread is back where it came from";
}

} // namespace
