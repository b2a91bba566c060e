// Where the virtual GigE camera may send: loopback, or local addresses inside a
// private network namespace.
#pragma once

#include <netinet/in.h>

#include <string>

#include "fd.h"

namespace keltsim::gige {

// The sim's descriptor owner under the name the GigE code first gave it (fd.h).
using ScopedFd = keltsim::Fd;

// True when the calling thread runs in a network namespace other than the one this
// process started in (as PrivateNetwork makes one), or other than process 1's where that
// is visible: a namespace of its own whose traffic cannot reach the host's networks.
bool in_private_network_namespace();

// True when traffic to `address` (network byte order) stays on this machine's test
// networks: any 127.0.0.0/8 address, or an address of a local interface when the calling
// thread runs in a private network namespace. Otherwise false with the reason in `why`.
// Thread-safe.
bool is_permitted_address(in_addr address, std::string *why = nullptr);

// Dotted form of an address in network byte order.
std::string dotted(in_addr address);

} // namespace keltsim::gige
