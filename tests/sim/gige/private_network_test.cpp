// Streaming from the virtual GigE camera over a veth pair in a private network namespace,
// the way a host that picks a non-loopback interface in the camera's subnet receives it.
#include "gige/private_network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_process.h"
#include "gige/test_pattern.h"
#include "gige/virtual_gige_camera.h"
#include "own_directory.h"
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

// keltsim_gige --private-network in a process without any capability, as an ordinary user's
// (even when the test runs as root): it serves in a user namespace of its own, where the
// system allows one, and says what is missing and how to allow it where not.
struct UnprivilegedCase {
    const char *name;
    bool user_namespaces_refused; // started in a user namespace that allows no further ones
    int exit_status;
    std::vector<std::string> output; // texts the program prints
};

class UnprivilegedPrivateNetwork : public ::testing::TestWithParam<UnprivilegedCase> {};

bool write_file(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return written;
}

// Exit statuses of the child before the program runs.
constexpr int kNoUserNamespace = 90, kNoSetUp = 91, kThreaded = 92;

TEST_P(UnprivilegedPrivateNetwork, ProgramServesInAUserNamespaceOrSaysWhatIsMissing) {
    const UnprivilegedCase &c = GetParam();
    char own_user_namespace[256] = {};
    ASSERT_GT(readlink("/proc/self/ns/user", own_user_namespace, sizeof own_user_namespace - 1), 0);
    // The host program: root of a user namespace other than the test's, beside the camera.
    const std::vector<std::string> arguments = {
        test_support::own_directory() + "/keltsim_gige",
        "--private-network",
        "--",
        "sh",
        "-c",
        std::string("test \"$(id -u)\" = 0 && test \"$(readlink /proc/self/ns/user)\" != '") +
            own_user_namespace +
            "' && ip -4 -o addr show dev khost0 | grep -q 192.168.77.2/24 && exit 7"};
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const std::string uid_map = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(getegid()) + " 1";

    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        if (c.user_namespaces_refused) {
            if (unshare(CLONE_NEWUSER) != 0)
                _exit(errno == EINVAL ? kThreaded : kNoUserNamespace);
            if (!write_file("/proc/self/uid_map", uid_map) ||
                !write_file("/proc/self/setgroups", "deny") ||
                !write_file("/proc/self/gid_map", gid_map) ||
                !write_file("/proc/sys/user/max_user_namespaces", "0"))
                _exit(kNoSetUp);
        }
        // No capability but CAP_SETFCAP survives the exec, not even root's: bounding set
        // emptied but for it, inheritable and ambient sets empty (an ordinary user has none to
        // drop). Root maps its own user 0 into a user namespace only with CAP_SETFCAP.
        for (int cap = 0; prctl(PR_CAPBSET_READ, cap) >= 0; ++cap)
            if (cap != CAP_SETFCAP)
                prctl(PR_CAPBSET_DROP, cap);
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) == 0) {
            for (auto &d : data)
                d.inheritable = 0;
            syscall(SYS_capset, &header, data);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buffer[4096];
    for (ssize_t n; (n = keltsim::read_within(output[0], buffer, sizeof buffer, deadline)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(output[0]);
    int status = 0;
    std::string doing;
    ASSERT_EQ(keltsim::wait_child(pid, 5s, &status, &doing), keltsim::ChildEnd::Ended)
        << doing << text;
    ASSERT_TRUE(WIFEXITED(status)) << status << text;
    if (WEXITSTATUS(status) == kNoUserNamespace)
        GTEST_SKIP() << "this system allows no user namespace to make the case";
    if (WEXITSTATUS(status) == kThreaded)
        GTEST_SKIP() << "the forked child runs more than one thread (ThreadSanitizer's runtime "
                        "starts its own there), and such a process cannot enter a user namespace "
                        "to make the case";
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << text;
    for (const std::string &expected : c.output)
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnprivilegedPrivateNetwork,
    ::testing::Values(
        UnprivilegedCase{"UserNamespacesAllowed", false, 7, {"keltsim_gige ready 192.168.77.1"}},
        UnprivilegedCase{"UserNamespacesRefused",
                         true,
                         1,
                         {"network namespaces not allowed here: they need root (CAP_SYS_ADMIN) or "
                          "a user namespace, and this system does not allow unprivileged user "
                          "namespaces",
                          "root allows them with 'sysctl -w user.max_user_namespaces=10000'"}}),
    [](const ::testing::TestParamInfo<UnprivilegedCase> &info) { return info.param.name; });

} // namespace
