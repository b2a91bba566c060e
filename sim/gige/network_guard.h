// Where the virtual GigE camera may send: loopback, or local addresses inside a
// private network namespace; plus a small owner of file descriptors.
#pragma once

#include <netinet/in.h>

#include <string>

namespace keltsim::gige {

// Owns one file descriptor; closes it on destruction. Movable, not copyable.
class ScopedFd {
public:
    ScopedFd() = default;
    explicit ScopedFd(int fd) : fd_(fd) {}
    ScopedFd(ScopedFd &&other) noexcept : fd_(other.release()) {}
    ScopedFd &operator=(ScopedFd &&other) noexcept;
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    ~ScopedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// True when the calling thread's network namespace cannot reach other machines: each of its
// interfaces is loopback, a veth pair with both ends in it, a bridge or a dummy. This holds
// for a namespace made by PrivateNetwork, `ip netns add` or `unshare -n` (until an interface
// leading elsewhere is added), and never for the host's or a container's own. Otherwise
// false with the offending interface in `why`. Thread-safe.
bool in_private_network_namespace(std::string *why = nullptr);

// True when traffic to `address` (network byte order) stays on this machine's test
// networks: any 127.0.0.0/8 address, or an address of a local interface when the calling
// thread runs in a private network namespace. Otherwise false with the reason in `why`.
// Thread-safe.
bool is_permitted_address(in_addr address, std::string *why = nullptr);

// Dotted form of an address in network byte order.
std::string dotted(in_addr address);

} // namespace keltsim::gige
