// A private network namespace with a veth pair, for streaming between the virtual
// GigE camera and a host on real (non-loopback) interfaces without leaving the machine.
#pragma once

#include <memory>
#include <string>

#include "network_guard.h"

namespace keltsim::gige {

// Moves the calling thread into a fresh network namespace that holds only loopback and
// a veth pair: "kcam0" with kCameraAddress and "khost0" with kHostAddress, both /24 and
// up. Threads and processes that this thread starts afterwards share the namespace, so
// create it before starting the camera or the code under test. Destruction returns the
// calling thread to its former namespace (call it from the same thread); the namespace
// disappears with the last socket and thread in it.
//
// A network namespace needs CAP_SYS_ADMIN. A process without it (an ordinary user's) gets
// one inside a user namespace of its own: create() moves the whole process there first (see
// enter_user_namespace), which the kernel allows only while the process runs one thread.
// Thread-bound: create and destroy on one thread.
class PrivateNetwork {
public:
    static constexpr const char *kCameraAddress = "192.168.77.1";
    static constexpr const char *kHostAddress = "192.168.77.2";
    static constexpr const char *kCameraInterface = "kcam0";
    static constexpr const char *kHostInterface = "khost0";

    // Null, with the reason in `why_not`, when the system does not allow it (neither
    // CAP_SYS_ADMIN nor a user namespace, no veth support, no `ip` program): tests skip with
    // that reason, which says what is missing and how to allow it.
    static std::unique_ptr<PrivateNetwork> create(std::string &why_not);

    // Makes sure this process may make network namespaces (unshare(CLONE_NEWNET), `ip netns`,
    // `unshare -n` in its children). True at once with CAP_SYS_ADMIN. Without it, moves the
    // whole process into a user namespace of its own, where its user and group are root
    // (like `unshare -rn`), and into a network namespace of that user namespace with only
    // loopback, up: from then on the process reaches no network of the machine's, its
    // threads return there from a PrivateNetwork, and programs it starts may make namespaces
    // too. There is no way back. False, with what is missing and how to allow it in
    // `why_not`, when the kernel refuses the user namespace: unprivileged user namespaces
    // switched off, or the process already runs several threads (call it first).
    // Thread-safe; the move happens once per process.
    static bool enter_user_namespace(std::string &why_not);

    // Adds 192.168.77.`last_octet`/24 to the camera's end, for a further camera; returns
    // the address in dotted form. Throws std::runtime_error when `ip` refuses.
    std::string add_camera_address(unsigned last_octet);

    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork &) = delete;
    PrivateNetwork &operator=(const PrivateNetwork &) = delete;

private:
    explicit PrivateNetwork(Fd original) : original_(std::move(original)) {}
    Fd original_; // the namespace to return to
};

} // namespace keltsim::gige
