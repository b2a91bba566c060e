// Where the virtual GigE camera may send.
#include "network_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keltsim::gige {

namespace {

struct NamespaceId {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator!=(const NamespaceId &o) const { return device != o.device || inode != o.inode; }
};

NamespaceId namespace_of(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

// The namespace the process started in: taken at the first use, which PrivateNetwork
// makes before it leaves it; not at load time, so that a preloaded copy does no work in
// programs that never use it.
const NamespaceId &starting_namespace() {
    static const NamespaceId id = namespace_of("/proc/self/ns/net");
    return id;
}

} // namespace

bool in_private_network_namespace() {
    const NamespaceId mine = namespace_of("/proc/thread-self/ns/net");
    if (!mine.known)
        return false; // cannot tell: assume the shared namespace
    // A namespace this process entered after it started is one it made for itself;
    // a namespace other than process 1's (where that is visible) is private as well.
    const NamespaceId &start = starting_namespace();
    if (start.known && mine != start)
        return true;
    const NamespaceId init = namespace_of("/proc/1/ns/net");
    return init.known && mine != init;
}

std::string dotted(in_addr address) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

bool is_permitted_address(in_addr address, std::string *why) {
    if ((ntohl(address.s_addr) >> 24) == 127)
        return true;
    if (!in_private_network_namespace()) {
        if (why)
            *why = dotted(address) + " is not a loopback address and this is not a private "
                                     "network namespace";
        return false;
    }
    struct ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
        if (why)
            *why = "getifaddrs failed";
        return false;
    }
    bool local = false;
    for (auto *i = list; i && !local; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            local = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == address.s_addr;
    ::freeifaddrs(list);
    if (!local && why)
        *why = dotted(address) + " is not an address of this private network namespace";
    return local;
}

} // namespace keltsim::gige
