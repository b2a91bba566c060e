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
// Thread-bound: create and destroy on one thread.
class PrivateNetwork {
public:
    static constexpr const char *kCameraAddress = "192.168.77.1";
    static constexpr const char *kHostAddress = "192.168.77.2";
    static constexpr const char *kCameraInterface = "kcam0";
    static constexpr const char *kHostInterface = "khost0";

    // Null, with the reason in `why_not`, when the system does not allow it (no
    // CAP_SYS_ADMIN, no veth support, no `ip` program): tests skip with that reason.
    static std::unique_ptr<PrivateNetwork> create(std::string &why_not);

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
