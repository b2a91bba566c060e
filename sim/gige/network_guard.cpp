// Where the virtual GigE camera may send.
#include "network_guard.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace keltsim::gige {

namespace {

struct NamespaceId {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const NamespaceId &o) const {
        return known == o.known && device == o.device && inode == o.inode;
    }
};

NamespaceId namespace_of(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0)
        return {};
    return {true, st.st_dev, st.st_ino};
}

// One network interface as the kernel's link dump describes it.
struct Link {
    std::string name;
    unsigned flags = 0;
    std::string kind;            // IFLA_INFO_KIND: "veth", "bridge", ... (empty: a device)
    bool peer_elsewhere = false; // IFLA_LINK_NETNSID: its other end is in another namespace
};

void parse_link_info(const rtattr *info, Link &link) {
    int left = static_cast<int>(RTA_PAYLOAD(info));
    for (auto *a = static_cast<const rtattr *>(RTA_DATA(info)); RTA_OK(a, left);
         a = RTA_NEXT(a, left)) {
        if (a->rta_type == IFLA_INFO_KIND)
            link.kind.assign(static_cast<const char *>(RTA_DATA(a)),
                             ::strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    }
}

// The interfaces of the calling thread's network namespace (a netlink socket belongs to the
// namespace of the thread that makes it). False with the reason in `why` when they cannot be
// listed.
bool list_links(std::vector<Link> &links, std::string &why) {
    ScopedFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) {
        why = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        why = std::string("netlink request: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            why = std::string("netlink answer: ") + (got < 0 ? std::strerror(errno) : "closed");
            return false;
        }
        int left = static_cast<int>(got);
        for (auto *h = reinterpret_cast<const nlmsghdr *>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR) {
                why = "netlink link dump failed";
                return false;
            }
            if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const auto *info = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
            Link link;
            link.flags = info->ifi_flags;
            int attributes = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto *a = IFLA_RTA(info); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                if (a->rta_type == IFLA_IFNAME)
                    link.name.assign(
                        static_cast<const char *>(RTA_DATA(a)),
                        ::strnlen(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a)));
                else if (a->rta_type == IFLA_LINKINFO)
                    parse_link_info(a, link);
                else if (a->rta_type == IFLA_LINK_NETNSID)
                    link.peer_elsewhere = true;
            }
            links.push_back(std::move(link));
        }
    }
}

// Whether traffic through `link` provably stays inside this namespace. Loopback does; so do
// a veth pair with both ends here, a bridge (its ports are interfaces of this namespace) and a
// dummy. IP tunnels (among them the fallback devices a new namespace gets when the tunnel
// drivers are loaded) send what they carry through this namespace's own interfaces, which are
// checked in turn. Any of these with its other end in another namespace (IFLA_LINK_NETNSID: a
// container's link to its host, a tunnel moved in) may lead away, as may everything else:
// hardware devices, tun/tap, VPN devices.
bool stays_inside(const Link &link) {
    static const char *const kInsideKinds[] = {"veth",   "bridge",    "dummy",  "ipip",
                                               "sit",    "ip6tnl",    "gre",    "gretap",
                                               "ip6gre", "ip6gretap", "erspan", "ip6erspan"};
    if (link.flags & IFF_LOOPBACK)
        return true;
    if (link.peer_elsewhere)
        return false;
    for (const char *kind : kInsideKinds)
        if (link.kind == kind)
            return true;
    return false;
}

struct Verdict {
    NamespaceId ns;
    std::chrono::steady_clock::time_point when;
    bool isolated = false;
    std::string why;
};

// Checked again after this long: interfaces may be added to a namespace at any time.
constexpr auto kVerdictLifetime = std::chrono::milliseconds(500);

} // namespace

bool in_private_network_namespace(std::string *why) {
    // Per thread, as namespaces are: a thread may have entered one (PrivateNetwork does).
    thread_local Verdict cached;
    const NamespaceId mine = namespace_of("/proc/thread-self/ns/net");
    const auto now = std::chrono::steady_clock::now();
    if (!(mine.known && cached.ns == mine && now - cached.when < kVerdictLifetime)) {
        Verdict verdict;
        verdict.ns = mine;
        verdict.when = now;
        std::vector<Link> links;
        if (list_links(links, verdict.why)) {
            verdict.isolated = true;
            for (const Link &link : links) {
                if (!stays_inside(link)) {
                    verdict.isolated = false;
                    verdict.why = "interface " + link.name +
                                  (link.kind.empty() ? std::string() : " (" + link.kind + ")") +
                                  (link.peer_elsewhere ? " leads to another network namespace"
                                                       : " may reach other machines");
                    break;
                }
            }
        }
        cached = std::move(verdict);
    }
    if (!cached.isolated && why)
        *why = cached.why;
    return cached.isolated;
}

std::string dotted(in_addr address) {
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, buf, sizeof buf);
    return buf;
}

bool is_permitted_address(in_addr address, std::string *why) {
    if ((ntohl(address.s_addr) >> 24) == 127)
        return true;
    std::string not_private;
    if (!in_private_network_namespace(&not_private)) {
        if (why)
            *why = dotted(address) +
                   " is not a loopback address and this is not a private "
                   "network namespace (" +
                   not_private + ")";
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

ScopedFd open_stream_socket(in_addr source, const std::string &who, uint16_t *port) {
    std::string why;
    if (!is_permitted_address(source, &why))
        throw std::runtime_error(who + ": " + why);
    ScopedFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.valid())
        throw std::runtime_error(who + ": socket: " + std::strerror(errno));
    int size = 4 << 20;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = source;
    if (::bind(socket.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(who + ": bind " + dotted(source) + ": " + std::strerror(errno));
    socklen_t length = sizeof a;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr *>(&a), &length);
    *port = ntohs(a.sin_port);
    return socket;
}

} // namespace keltsim::gige
