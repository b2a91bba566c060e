// Where the virtual GigE camera may send: only inside a network namespace whose interfaces
// cannot reach another machine, however that namespace was made.
#include "gige/network_guard.h"

#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gige/private_network.h"
#include "own_directory.h"

extern char **environ;

namespace {

using namespace keltsim::gige;

in_addr address(const char *text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Runs `ip` commands and the check on a thread of its own in a fresh network namespace (the
// namespace is the thread's; `ip` inherits it). Not made (`refused` says why) when namespaces
// are not allowed here.
struct Verdict {
    bool made = false;
    std::string refused;
    bool setup_ok = true;
    bool isolated = false;
    bool local_permitted = false;
    std::string why;
};

Verdict in_fresh_namespace(const std::vector<std::string> &ip_commands) {
    Verdict v;
    if (!PrivateNetwork::enter_user_namespace(v.refused))
        return v;
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            v.refused = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        v.made = true;
        for (const std::string &c : ip_commands)
            v.setup_ok = v.setup_ok && std::system(("ip " + c + " 2>&1").c_str()) == 0;
        v.isolated = in_private_network_namespace(&v.why);
        v.local_permitted = is_permitted_address(address("192.168.81.1"));
    }).join();
    return v;
}

const std::vector<std::string> kVethPair = {
    "link set lo up",
    "link add kg0 type veth peer name kg1",
    "addr add 192.168.81.1/24 dev kg0",
    "link set kg0 up",
    "link set kg1 up",
};

TEST(NetworkGuardTest, LoopbackIsAlwaysPermittedAndOtherAddressesOnlyInsideIsolation) {
    EXPECT_TRUE(is_permitted_address(address("127.0.0.1")));
    EXPECT_TRUE(is_permitted_address(address("127.45.6.7")));
    if (!in_private_network_namespace()) {
        std::string why;
        EXPECT_FALSE(is_permitted_address(address("10.1.2.3"), &why));
        EXPECT_NE(why.find("not a private network namespace"), std::string::npos) << why;
    }
}

TEST(NetworkGuardTest, NamespaceWithOnlyLoopbackAndAnInternalVethPairIsPrivate) {
    const Verdict v = in_fresh_namespace(kVethPair);
    if (!v.made)
        GTEST_SKIP() << v.refused;
    ASSERT_TRUE(v.setup_ok);
    EXPECT_TRUE(v.isolated) << v.why;
    EXPECT_TRUE(v.local_permitted);
}

// A process sleeping in a network namespace of its own; the namespace lives as long as it.
class NamespaceHolder {
public:
    NamespaceHolder() {
        if (!PrivateNetwork::enter_user_namespace(refused_))
            return;
        char unshare_[] = "unshare", net[] = "-n", sleep_[] = "sleep", seconds[] = "60";
        char *argv[] = {unshare_, net, sleep_, seconds, nullptr};
        if (posix_spawnp(&pid_, "unshare", nullptr, nullptr, argv, environ) != 0) {
            pid_ = -1;
            refused_ = "cannot run unshare";
            return;
        }
        // Ready once its namespace differs from ours (unshare then runs sleep in it); an
        // unshare that ended (refused) ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !ready()) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                refused_ = "'unshare -n' failed (wait status " + std::to_string(status) + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NamespaceHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Why the namespace was not made; empty when it was.
    const std::string &refused() const { return refused_; }
    bool ready() const {
        struct stat mine {
        }, theirs{};
        return pid_ > 0 && stat("/proc/self/ns/net", &mine) == 0 &&
               stat(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), &theirs) == 0 &&
               mine.st_ino != theirs.st_ino;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string refused_;
};

TEST(NetworkGuardTest, VethLeadingToAnotherNamespaceIsRefused) {
    // The peer moves into a second namespace, as a container's link to its host would be.
    NamespaceHolder other;
    if (!other.refused().empty())
        GTEST_SKIP() << other.refused();
    ASSERT_TRUE(other.ready());
    std::vector<std::string> commands = kVethPair;
    commands.push_back("link set kg1 netns " + std::to_string(other.pid()));
    const Verdict v = in_fresh_namespace(commands);
    ASSERT_TRUE(v.made);
    ASSERT_TRUE(v.setup_ok);
    EXPECT_FALSE(v.isolated);
    EXPECT_NE(v.why.find("kg0 (veth) leads to another network namespace"), std::string::npos)
        << v.why;
    EXPECT_FALSE(v.local_permitted);
}

TEST(NetworkGuardTest, CameraServesInANamespaceMadeOutsideTheProgram) {
    // `unshare -n` as a user would run it: the camera starts in the namespace it was given.
    const std::string tool = test_support::own_directory() + "/keltsim_gige";
    const std::string command =
        "unshare -n sh -c 'ip link set lo up && ip link add kg0 type veth peer name kg1 && "
        "ip addr add 192.168.82.1/24 dev kg0 && ip link set kg0 up && ip link set kg1 up && "
        "exec " +
        tool + " --address 192.168.82.1 --port 0 -- true' 2>&1";
    std::string refused;
    if (!PrivateNetwork::enter_user_namespace(refused))
        GTEST_SKIP() << refused;
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buffer[1024];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;)
        output.append(buffer, n);
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(output.find("keltsim_gige ready 192.168.82.1"), std::string::npos) << output;
}

} // namespace
