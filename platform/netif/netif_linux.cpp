// net/if.h comes before the kernel headers so that the two agree on struct ifreq.
#include <net/if.h>

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/fd.h"
#include "platform/netif/netif.h"
#include "platform/netif/rtnetlink.h"

namespace quilo::netif {
namespace {

uint32_t ifTypeOf(uint16_t arphrd) {
  switch (arphrd) {
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_NONE:
      return kIfTypeVirtual;
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
      return kIfTypeTunnel;
    default:
      return kIfTypeOther;
  }
}

// IFNAMSIZ counts the terminating NUL, so 15 bytes is the longest name. An embedded NUL is refused
// because the C calls would stop at it and look up a shorter name.
bool validName(std::string_view name) {
  return !name.empty() && name.size() < IFNAMSIZ && name.find('\0') == std::string_view::npos;
}

// The payload length has to match the family, so the fixed reads below stay inside the attribute;
// a missing attribute or any other pairing gives ErrBadAddress.
base::Result<base::IpAddress> addressOf(int family, const nlattr* attr) {
  if (attr == nullptr) return base::Fail(base::ErrBadAddress);
  size_t len = mnl_attr_get_payload_len(attr);
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (family == AF_INET && len == 4) return base::IpAddress::V4({p[0], p[1], p[2], p[3]});
  if (family == AF_INET6 && len == 16) {
    std::array<uint8_t, 16> b{};
    std::copy(p, p + 16, b.begin());
    return base::IpAddress::V6(b);
  }
  return base::Fail(base::ErrBadAddress);
}

// Joins two dumps by interface index: links fill by_index, then each address goes to the link it
// names. The map also puts the result in ascending index order.
base::Result<std::vector<Adapter>> listAdapters() {
  auto nl = Netlink::Open();
  if (!nl) return base::Fail(nl.error());
  std::map<uint32_t, Adapter> by_index;
  NetlinkMessage links(RTM_GETLINK, 0, sizeof(ifinfomsg));
  links.Header<ifinfomsg>()->ifi_family = AF_UNSPEC;
  base::Error err = nl->Dump(links, "list links", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    auto attrs = ParseAttributes(nlh, sizeof(*ifi), IFLA_MAX);
    if (attrs[IFLA_IFNAME] == nullptr || ifi->ifi_index <= 0) return;
    Adapter a;
    uint32_t index = static_cast<uint32_t>(ifi->ifi_index);
    a.ipv4_index = index;
    a.ipv6_index = index;
    a.friendly_name = mnl_attr_get_str(attrs[IFLA_IFNAME]);
    a.if_type = ifTypeOf(ifi->ifi_type);
    a.luid = LuidOf(a.if_type, index);
    a.adapter_name = AdapterGuidName(a.friendly_name, index);
    if (attrs[IFLA_MTU] != nullptr) a.mtu = mnl_attr_get_u32(attrs[IFLA_MTU]);
    a.up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_RUNNING) != 0;
    by_index[index] = std::move(a);
  });
  if (err) return base::Fail(err);
  NetlinkMessage addrs(RTM_GETADDR, 0, sizeof(ifaddrmsg));
  addrs.Header<ifaddrmsg>()->ifa_family = AF_UNSPEC;
  err = nl->Dump(addrs, "list addresses", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    auto it = by_index.find(ifa->ifa_index);
    // A link that appeared after the first dump has no entry, so its address is dropped.
    if (it == by_index.end()) return;
    auto attrs = ParseAttributes(nlh, sizeof(*ifa), IFA_MAX);
    // On a point-to-point IPv4 link IFA_ADDRESS is the peer and IFA_LOCAL is this end, so
    // IFA_LOCAL comes first.
    const nlattr* a = attrs[IFA_LOCAL] != nullptr ? attrs[IFA_LOCAL] : attrs[IFA_ADDRESS];
    auto ip = addressOf(ifa->ifa_family, a);
    if (!ip) return;
    it->second.addresses.push_back({*ip, ifa->ifa_prefixlen});
  });
  if (err) return base::Fail(err);
  std::vector<Adapter> out;
  for (auto& [index, a] : by_index) {
    bool has_v6 = std::any_of(a.addresses.begin(), a.addresses.end(),
                              [](const AdapterAddress& x) { return x.address.IsV6(); });
    if (!has_v6) a.ipv6_index = 0;
    out.push_back(std::move(a));
  }
  return out;
}

class SystemEnumeratorImpl : public Enumerator {
 public:
  // A caller learns the size from kEnumBufferOverflow, then calls again with that much room.
  // Adapters are listed afresh each time, so an address added in between can make the second call
  // overflow too.
  EnumerateResult Enumerate(uint32_t /*flags*/, uint32_t buffer_size) override {
    EnumerateResult r;
    auto list = listAdapters();
    if (!list) return r;
    if (list->empty()) {
      r.status = kEnumNoData;
      return r;
    }
    uint32_t size = 0;
    for (const Adapter& a : *list) size += AdapterListBytes(a);
    r.size = size;
    if (size > buffer_size) {
      r.status = kEnumBufferOverflow;
      return r;
    }
    r.status = kEnumSuccess;
    r.adapters = std::move(*list);
    return r;
  }
};

}  // namespace

std::shared_ptr<Enumerator> SystemEnumerator() { return std::make_shared<SystemEnumeratorImpl>(); }

// The friendly name counts two bytes a character and the adapter name one, each with a terminator.
// For "d1" with its 38-character adapter name and two addresses that is 448 + 6 + 39 + 128 = 621.
uint32_t AdapterListBytes(const Adapter& adapter) {
  // A fixed record per adapter, its two names as wide text, and one record per address.
  constexpr uint32_t kAdapterRecord = 448;
  constexpr uint32_t kAddressRecord = 64;
  return kAdapterRecord + 2 * static_cast<uint32_t>(adapter.friendly_name.size() + 1) +
         static_cast<uint32_t>(adapter.adapter_name.size() + 1) +
         kAddressRecord * static_cast<uint32_t>(adapter.addresses.size());
}

// The type fills the top 16 bits, the low 24 bits of the index come next, and the last 24 bits
// stay zero. Type 6 with index 3 gives 0x0006000003000000.
uint64_t LuidOf(uint32_t if_type, uint32_t index) {
  return (static_cast<uint64_t>(if_type & 0xFFFF) << 48) |
         (static_cast<uint64_t>(index & 0xFFFFFF) << 24);
}

// The name is derived by hashing the interface name and index, so it is the same on every call
// without being stored, and changes when either input does.
std::string AdapterGuidName(std::string_view name, uint32_t index) {
  std::string seed = "quilo adapter\n" + std::string(name) + "\n" + std::to_string(index);
  std::string h = base::Sha256(seed);
  auto* b = reinterpret_cast<const unsigned char*>(h.data());
  char out[40];
  // Bytes 6 and 8 carry the UUID version and variant bits: a byte 6 of 0xC7 becomes 0x57, and a
  // byte 8 of 0xC7 becomes 0x87.
  std::snprintf(out, sizeof(out),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], (b[6] & 0x0F) | 0x50, b[7], (b[8] & 0x3F) | 0x80,
                b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

bool Exists(std::string_view name) { return IndexByName(name).has_value(); }

base::Result<uint32_t> IndexByName(std::string_view name) {
  if (!validName(name)) return base::Fail(ErrNotFound);
  std::string n(name);
  unsigned index = if_nametoindex(n.c_str());
  if (index == 0) return base::Fail(base::Wrap(ErrNotFound, "interface " + n + ": %w"));
  return index;
}

base::Result<std::string> NameByIndex(uint32_t index) {
  char buf[IF_NAMESIZE] = {};
  if (index == 0 || if_indextoname(index, buf) == nullptr) return base::Fail(ErrNotFound);
  return std::string(buf);
}

base::Result<Family> SocketFamily(int fd) {
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return base::Fail(base::OsErr("getsockopt SO_DOMAIN", "", errno));
  }
  if (domain == AF_INET) return Family::kV4;
  if (domain == AF_INET6) return Family::kV6;
  return Family::kOther;
}

base::Error BindSocketToInterface(int fd, uint32_t index) {
  // The option takes a signed int, and 0 would remove a binding instead of making one.
  if (index == 0 || index > static_cast<uint32_t>(INT32_MAX)) return ErrBindMismatch;
  // The kernel takes any index; a binding to an interface that is not there is refused here.
  if (!NameByIndex(index)) return base::Wrap(ErrNotFound, "interface " + std::to_string(index) + ": %w");
  int value = static_cast<int>(index);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof(value)) != 0) {
    return base::OsErr("setsockopt SO_BINDTOIFINDEX", "", errno);
  }
  // Success is reported only once the socket itself names the requested index.
  auto bound = SocketInterface(fd);
  if (!bound) return bound.error();
  if (*bound != index) return ErrBindMismatch;
  return {};
}

// An unbound socket yields 0, which is a value and not an error.
base::Result<uint32_t> SocketInterface(int fd) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, &len) != 0) {
    return base::Fail(base::OsErr("getsockopt SO_BINDTOIFINDEX", "", errno));
  }
  return static_cast<uint32_t>(value);
}

base::Result<DefaultInterface> DefaultRouteInterface() {
  auto nl = Netlink::Open();
  if (!nl) return base::Fail(nl.error());
  std::optional<DefaultInterface> best;
  // IPv4 has to come first: a later route replaces best only with a strictly lower metric, so this
  // order settles ties.
  for (int family : {AF_INET, AF_INET6}) {
    NetlinkMessage msg(RTM_GETROUTE, 0, sizeof(rtmsg));
    msg.Header<rtmsg>()->rtm_family = static_cast<uint8_t>(family);
    base::Error err = nl->Dump(msg, "list routes", [&](const nlmsghdr* nlh) {
      if (nlh->nlmsg_type != RTM_NEWROUTE) return;
      const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
      // A destination length of 0 marks a default route; the type check leaves out unreachable and
      // blackhole routes.
      if (rtm->rtm_family != family || rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST) {
        return;
      }
      auto attrs = ParseAttributes(nlh, sizeof(*rtm), RTA_MAX);
      // rtm_table has only 8 bits, so the attribute, which holds the full table number, wins when
      // present.
      uint32_t table = attrs[RTA_TABLE] != nullptr ? mnl_attr_get_u32(attrs[RTA_TABLE])
                                                   : rtm->rtm_table;
      if (table != RT_TABLE_MAIN) return;
      uint32_t oif = 0;
      unsigned nh_flags = rtm->rtm_flags;
      if (attrs[RTA_OIF] != nullptr) {
        oif = mnl_attr_get_u32(attrs[RTA_OIF]);
      } else if (attrs[RTA_MULTIPATH] != nullptr &&
                 mnl_attr_get_payload_len(attrs[RTA_MULTIPATH]) >= sizeof(rtnexthop)) {
        // Only the first hop of a multipath route is considered, with its own flags in place of
        // the route's.
        const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(attrs[RTA_MULTIPATH]));
        oif = static_cast<uint32_t>(nh->rtnh_ifindex);
        nh_flags = nh->rtnh_flags;
      }
      if (oif == 0 || (nh_flags & RTNH_F_LINKDOWN) != 0) return;
      // A route without a priority attribute counts as metric 0, which no other route can beat.
      uint32_t metric = attrs[RTA_PRIORITY] != nullptr ? mnl_attr_get_u32(attrs[RTA_PRIORITY]) : 0;
      if (best && best->metric <= metric) return;
      auto name = NameByIndex(oif);
      if (!name) return;
      best = DefaultInterface{*name, oif, family == AF_INET ? Family::kV4 : Family::kV6, metric};
    });
    if (err) return base::Fail(err);
  }
  if (!best) return base::Fail(ErrNoDefaultRoute);
  return *best;
}

namespace {

// A thread sleeps in poll on the netlink socket and an eventfd. Netlink events only prompt a fresh
// read of the default route; the eventfd ends the thread. The callback runs on that thread, so
// Close, which joins it, belongs on another one.
class MonitorImpl : public DefaultRouteMonitor {
 public:
  MonitorImpl(Netlink nl, base::UniqueFd wake, Callback cb)
      : nl_(std::move(nl)), wake_(std::move(wake)), cb_(std::move(cb)) {}
  ~MonitorImpl() override { Close(); }

  // The first read precedes the thread, so Current() is filled in when Start returns and the
  // callback is not called for the initial state. The socket is already subscribed, so a change
  // during this read still wakes the loop.
  void Begin() {
    read();
    thread_ = std::thread([this] { loop(); });
  }

  std::optional<DefaultInterface> Current() const override {
    std::lock_guard lock(mu_);
    return current_;
  }

  base::Error Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return close_err_;
    closed_ = true;
    uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof(one)) != sizeof(one)) {
      close_err_ = base::OsErr("monitor wake", "", errno);
      return close_err_;
    }
    // The thread polls both descriptors, so it has to be finished before either is closed.
    if (thread_.joinable()) thread_.join();
    {
      // Moving the socket into a local closes it at the end of this block.
      Netlink gone = std::move(nl_);
    }
    close_err_ = wake_.Close();
    return close_err_;
  }

 private:
  // Reads the default interface; true when it changed.
  bool read() {
    // Any failure, including having no default route, leaves this empty and so reads as no default
    // interface.
    std::optional<DefaultInterface> now;
    if (auto d = DefaultRouteInterface()) now = *d;
    // Locked only after the dumps, so Current() does not wait for the kernel's answers.
    std::lock_guard lock(mu_);
    if (now == current_) return false;
    current_ = now;
    return true;
  }

  void loop() {
    for (;;) {
      pollfd fds[2] = {{nl_.fd(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the events, so that a busy socket cannot delay closing.
      if (fds[1].revents != 0) return;
      auto n = nl_.DrainEvents([](const nlmsghdr*) {});
      if (!n) return;
      // A burst of events leads to at most one callback, and none if the default interface is
      // unchanged. mu_ is not held during the call, so the callback may use Current().
      if (*n > 0 && read() && cb_) {
        try {
          cb_(Current());
        } catch (...) {
          // A callback's failure must not end the monitor.
        }
      }
    }
  }

  Netlink nl_;
  base::UniqueFd wake_;
  Callback cb_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::optional<DefaultInterface> current_;
  // Held across the join, so a second caller waits and gets the same result. The loop never takes
  // it, or the join would deadlock.
  std::mutex close_mu_;
  bool closed_ = false;
  base::Error close_err_;
};

}  // namespace

base::Result<std::unique_ptr<DefaultRouteMonitor>> DefaultRouteMonitor::Start(Callback callback) {
  // Link events are needed too, as a link going down can change the default without a route
  // message.
  auto nl = Netlink::Open(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!nl) return base::Fail(nl.error());
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::Fail(base::OsErr("eventfd", "", errno));
  auto m = std::make_unique<MonitorImpl>(std::move(*nl), std::move(wake), std::move(callback));
  m->Begin();
  return std::unique_ptr<DefaultRouteMonitor>(std::move(m));
}

}  // namespace quilo::netif
