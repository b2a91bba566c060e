// Where the virtual GigE camera may send: loopback, or local addresses inside a
// private network namespace.
#pragma once

#include <netinet/in.h>

#include <string>

#include "fd.h"

namespace keltsim::gige {

// The sim's descriptor owner under the name the GigE code first gave it (fd.h).
using ScopedFd = keltsim::Fd;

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

// A UDP socket for sending a stream from `source`, which must be a permitted address, with a
// 4 MB send buffer; `port` receives the port it was bound to. Errors throw std::runtime_error
// texts that begin with `who`.
ScopedFd open_stream_socket(in_addr source, const std::string &who, uint16_t *port);

} // namespace keltsim::gige
