// A private network namespace with a veth pair for streaming tests.
#include "private_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "child_process.h"

namespace keltsim::gige {

namespace {

// Runs `ip` with the arguments (no shell); returns an error text, empty on success.
std::string run_ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    SpawnOptions options;
    options.quiet = true;
    options.search_path = true;
    pid_t pid = -1;
    const int error = spawn(args, options, &pid);
    std::string line;
    for (const auto &a : args)
        line += (line.empty() ? "" : " ") + a;
    if (error)
        return "cannot run '" + line + "': " + std::strerror(error);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "'" + line + "' failed";
    return {};
}

// Whether the calling thread may make namespaces itself: CAP_SYS_ADMIN in its user namespace.
bool may_make_namespaces() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective & CAP_TO_MASK(CAP_SYS_ADMIN)) != 0;
}

// Writes text to a file of /proc in one write; an error text, empty on success.
std::string write_proc_file(const char *path, const std::string &text) {
    Fd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd.valid() ||
        ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::string("cannot write ") + path + ": " + std::strerror(errno);
    return {};
}

// The number a setting of /proc/sys holds; -1 when this kernel has no such setting.
long kernel_setting(const char *path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    char text[32] = {};
    if (!fd.valid() || ::read(fd.get(), text, sizeof text - 1) <= 0)
        return -1;
    return std::strtol(text, nullptr, 10);
}

// What root changes to let ordinary users make user namespaces, after the settings this
// kernel has: Debian's switch, the per-user limit, Ubuntu's AppArmor restriction.
std::string how_to_allow_user_namespaces() {
    std::vector<std::string> changes;
    if (kernel_setting("/proc/sys/kernel/unprivileged_userns_clone") == 0)
        changes.push_back("sysctl -w kernel.unprivileged_userns_clone=1");
    if (kernel_setting("/proc/sys/user/max_user_namespaces") == 0)
        changes.push_back("sysctl -w user.max_user_namespaces=10000");
    if (kernel_setting("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == 1)
        changes.push_back("sysctl -w kernel.apparmor_restrict_unprivileged_userns=0");
    if (changes.empty())
        return "root allows them with 'sysctl -w kernel.unprivileged_userns_clone=1' or a "
               "non-zero user.max_user_namespaces, where the kernel has these settings";
    std::string text = "root allows them with '" + changes[0] + "'";
    for (size_t i = 1; i < changes.size(); ++i)
        text += " and '" + changes[i] + "'";
    return text;
}

} // namespace

bool PrivateNetwork::enter_user_namespace(std::string &why_not) {
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    if (may_make_namespaces())
        return true; // root, or already inside
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        const int error = errno;
        why_not = "network namespaces not allowed here: they need root (CAP_SYS_ADMIN) or a user "
                  "namespace, ";
        if (error == EINVAL)
            why_not += "which the kernel gives only to a process that runs a single thread "
                       "(unshare: " +
                       std::string(std::strerror(error)) +
                       "); make the private network before any thread starts";
        else
            why_not += "and this system does not allow unprivileged user namespaces (unshare: " +
                       std::string(std::strerror(error)) + "); " + how_to_allow_user_namespaces();
        return false;
    }
    // This user and group become root in the namespace; supplementary groups cannot be mapped,
    // so setgroups must be refused before the group map is written.
    std::string error = write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    if (error.empty() && ::access("/proc/self/setgroups", F_OK) == 0) // since Linux 3.19
        error = write_proc_file("/proc/self/setgroups", "deny");
    if (error.empty())
        error = write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    if (error.empty())
        error = run_ip({"link", "set", "lo", "up"});
    if (!error.empty()) {
        why_not = "entered a user namespace but cannot set it up: " + error;
        return false;
    }
    return true;
}

std::unique_ptr<PrivateNetwork> PrivateNetwork::create(std::string &why_not) {
    if (!enter_user_namespace(why_not))
        return nullptr;
    Fd original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!original.valid()) {
        why_not =
            std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
        return nullptr;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why_not = std::string("network namespaces not allowed here (unshare: ") +
                  std::strerror(errno) + ")";
        return nullptr;
    }
    std::unique_ptr<PrivateNetwork> network(new PrivateNetwork(std::move(original)));
    const std::string cam = kCameraInterface, host = kHostInterface;
    const std::vector<std::vector<std::string>> steps = {
        {"link", "set", "lo", "up"},
        {"link", "add", cam, "type", "veth", "peer", "name", host},
        {"addr", "add", std::string(kCameraAddress) + "/24", "dev", cam},
        {"addr", "add", std::string(kHostAddress) + "/24", "dev", host},
        {"link", "set", cam, "up"},
        {"link", "set", host, "up"},
    };
    for (const auto &step : steps) {
        why_not = run_ip(step);
        if (!why_not.empty())
            return nullptr; // the destructor returns the thread to its namespace
    }
    return network;
}

std::string PrivateNetwork::add_camera_address(unsigned last_octet) {
    const std::string address = "192.168.77." + std::to_string(last_octet);
    const std::string error = run_ip({"addr", "add", address + "/24", "dev", kCameraInterface});
    if (!error.empty())
        throw std::runtime_error("PrivateNetwork: " + error);
    return address;
}

PrivateNetwork::~PrivateNetwork() {
    if (original_.valid())
        ::setns(original_.get(), CLONE_NEWNET);
}

} // namespace keltsim::gige
