// A private network namespace with a veth pair for streaming tests.
#include "private_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

} // namespace

std::unique_ptr<PrivateNetwork> PrivateNetwork::create(std::string &why_not) {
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
