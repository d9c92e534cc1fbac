/*
 * Creates and changes network namespaces by sending routing netlink messages from threads that
 * have entered the namespace concerned. A handle is one open descriptor. Link, address and route
 * operations pass a lambda to Run, which goes through runInside: it starts a thread, calls setns
 * there, runs the lambda and joins. Inside the lambda, indexHere turns a name into an index, and a
 * Request is filled in, sent and acknowledged. Helpers ending in Here act on whatever namespace
 * the calling thread is in, so they must be called only after that thread has switched.
 */
#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace quilo::netns {
namespace {

// The error number is a parameter so that callers can save errno before a cleanup call such as
// close overwrites it.
base::Error sysError(std::string_view what, int err) {
  return base::Wrap(ErrNetns, std::string(what) + ": " + std::strerror(err) + ": %w");
}

// One request to the routing netlink of the calling thread's namespace, answered by an ack.
class Request {
 public:
  // The header is written into buf_ and nlh_ points there, so the buffer must not be resized while
  // the request is in use.
  Request(uint16_t type, uint16_t flags) : buf_(MNL_SOCKET_BUFFER_SIZE) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer successful requests too; without it Send would wait for a
    // reply that never comes.
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    nlh_->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  }
  nlmsghdr* nlh() { return nlh_; }
  template <typename T>
  T* header() {
    // libmnl zeroes the added header, so callers set only the fields they need. It must come
    // before any attribute.
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }

  // Opens a socket for this one request, so it talks to the namespace the calling thread is in at
  // that moment. An empty error means the kernel accepted the change.
  base::Error Send(std::string_view what) {
    mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
    if (!nl) return sysError("netlink socket", errno);
    base::Error err;
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
      err = sysError("netlink bind", errno);
    } else if (mnl_socket_sendto(nl, nlh_, nlh_->nlmsg_len) < 0) {
      err = sysError(what, errno);
    } else {
      const uint32_t port = mnl_socket_get_portid(nl);
      std::vector<char> reply(MNL_SOCKET_BUFFER_SIZE);
      ssize_t n = mnl_socket_recvfrom(nl, reply.data(), reply.size());
      if (n < 0) {
        // An ack carrying an error code makes mnl_cb_run return a negative value with errno set to
        // it; the sequence number and port must also match the request.
        err = sysError(what, errno);
      } else if (mnl_cb_run(reply.data(), static_cast<size_t>(n), nlh_->nlmsg_seq, port, nullptr,
                            nullptr) < 0) {
        err = sysError(what, errno);
      }
    }
    mnl_socket_close(nl);
    return err;
  }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
};

base::Error linkUpHere(int index) {
  Request r(RTM_NEWLINK, 0);
  auto* ifm = r.header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = index;
  // ifi_change is the mask of flags to alter, so only IFF_UP changes and the other flags stay as
  // they are.
  ifm->ifi_change = IFF_UP;
  ifm->ifi_flags = IFF_UP;
  return r.Send("link up");
}

base::Result<int> indexHere(std::string_view ifname) {
  // The copy supplies the terminating NUL that if_nametoindex needs and a string_view does not
  // promise.
  const std::string name(ifname);
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return base::Fail(sysError("interface " + name, errno));
  return static_cast<int>(idx);
}

int family(const base::IpAddress& a) { return a.IsV4() ? AF_INET : AF_INET6; }
size_t addrLen(const base::IpAddress& a) { return a.IsV4() ? 4 : 16; }

base::Result<int> openCurrent() {
  // thread-self matters here: /proc/self would give the main thread's namespace even after this
  // thread has moved. The caller owns the returned descriptor.
  int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open own namespace", errno));
  return fd;
}

}  // namespace

base::Result<NetNamespace> NetNamespace::Create() {
  int fd = -1;
  base::Error err;
  // unshare moves only the thread that calls it, so a short-lived thread takes the new namespace
  // and the caller stays put. The open descriptor keeps the namespace alive after that thread
  // ends, and the join makes fd and err readable without a lock.
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = sysError("unshare", errno);
      return;
    }
    auto own = openCurrent();
    if (!own) {
      err = own.error();
      return;
    }
    fd = *own;
    err = linkUpHere(1);  // loopback is always index 1 in a new namespace
  });
  t.join();
  if (err) {
    if (fd >= 0) ::close(fd);
    return base::Fail(err);
  }
  return NetNamespace(fd);
}

base::Result<NetNamespace> NetNamespace::OfCallingThread() {
  auto fd = openCurrent();
  if (!fd) return base::Fail(fd.error());
  return NetNamespace(*fd);
}

NetNamespace& NetNamespace::operator=(NetNamespace&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken over; other is left with -1, so its
    // destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NetNamespace::path() const {
  // With process 1234 and descriptor 7 this gives /proc/1234/fd/7, which other processes can open
  // too, given permission.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd_);
}

bool NetNamespace::Current() const {
  struct stat mine {}, ours {};
  if (fd_ < 0 || ::stat("/proc/thread-self/ns/net", &mine) != 0 || ::fstat(fd_, &ours) != 0) {
    return false;
  }
  // Two descriptors name the same namespace exactly when device and inode both match; the inode
  // alone is unique only within one device.
  return mine.st_dev == ours.st_dev && mine.st_ino == ours.st_ino;
}

base::Error NetNamespace::runInside(const std::function<void()>& fn) const {
  if (fd_ < 0) return base::Wrap(ErrNetns, "no namespace: %w");
  base::Error err;
  // The join keeps fn and err, both captured by reference, alive for the thread's whole life. fn
  // must not throw here, since an exception leaving a thread ends the process; Run catches them
  // first.
  std::thread t([&] {
    if (setns(fd_, CLONE_NEWNET) != 0) {
      err = sysError("setns", errno);
      return;
    }
    fn();
  });
  t.join();
  return err;
}

std::jthread NetNamespace::Start(std::function<void(std::stop_token)> fn) const {
  // Only the descriptor number is captured, so the handle object may be moved, but the descriptor
  // must stay open until the new thread has called setns.
  const int fd = fd_;
  return std::jthread([fd, fn = std::move(fn)](std::stop_token st) {
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
    fn(st);
  });
}

std::jthread NetNamespace::Start(std::function<void()> fn) const {
  // The wrapper takes a stop token, so it matches the other overload and does not call itself.
  return Start([fn = std::move(fn)](std::stop_token) { fn(); });
}

base::Error NetNamespace::LinkUp(std::string_view ifname) const {
  auto r = Run([&]() -> base::Error {
    auto idx = indexHere(ifname);
    if (!idx) return idx.error();
    return linkUpHere(*idx);
  });
  // Two layers of failure: r fails when the namespace could not be entered, while *r is the
  // outcome of the change itself.
  return r ? *r : r.error();
}

base::Error NetNamespace::AddAddress(std::string_view ifname, const base::IpAddress& address,
                                     int prefix_len) const {
  // A prefix of 32 passes for IPv4 and 33 does not; IPv6 goes up to 128. Checking here also keeps
  // the narrowing to uint8_t below lossless.
  if (!address.valid() || prefix_len < 0 || prefix_len > (address.IsV4() ? 32 : 128)) {
    return base::Wrap(ErrNetns, "bad address: %w");
  }
  auto r = Run([&]() -> base::Error {
    auto idx = indexHere(ifname);
    if (!idx) return idx.error();
    // NLM_F_EXCL turns adding an address that is already there into an error.
    Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = req.header<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(family(address));
    ifa->ifa_prefixlen = static_cast<uint8_t>(prefix_len);
    ifa->ifa_index = static_cast<uint32_t>(*idx);
    // No duplicate address detection: an IPv6 address is usable at once.
    ifa->ifa_flags = IFA_F_NODAD;
    // Both attributes carry the same address because there is no separate point-to-point peer, for
    // which IFA_ADDRESS would differ.
    mnl_attr_put(req.nlh(), IFA_LOCAL, addrLen(address), address.bytes().data());
    mnl_attr_put(req.nlh(), IFA_ADDRESS, addrLen(address), address.bytes().data());
    mnl_attr_put_u32(req.nlh(), IFA_FLAGS, IFA_F_NODAD);
    return req.Send("add address " + address.String());
  });
  return r ? *r : r.error();
}

base::Error NetNamespace::AddRoute(const base::IpPrefix& dst,
                                   std::optional<base::IpAddress> gateway,
                                   std::string_view ifname) const {
  // An on-link route needs no gateway, but a given one must be of the destination's family.
  if (!dst.address.valid() || (gateway && gateway->family() != dst.address.family())) {
    return base::Wrap(ErrNetns, "bad route: %w");
  }
  auto r = Run([&]() -> base::Error {
    auto idx = indexHere(ifname);
    if (!idx) return idx.error();
    Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    auto* rtm = req.header<rtmsg>();
    rtm->rtm_family = static_cast<uint8_t>(family(dst.address));
    rtm->rtm_dst_len = static_cast<uint8_t>(dst.bits);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_BOOT;
    // Without a gateway the destination is directly on the link, hence the narrower scope.
    rtm->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    // A prefix length of 0 is the default route, which is expressed by leaving RTA_DST out.
    if (dst.bits > 0) mnl_attr_put(req.nlh(), RTA_DST, addrLen(dst.address), dst.address.bytes().data());
    if (gateway) mnl_attr_put(req.nlh(), RTA_GATEWAY, addrLen(*gateway), gateway->bytes().data());
    mnl_attr_put_u32(req.nlh(), RTA_OIF, static_cast<uint32_t>(*idx));
    return req.Send("add route " + dst.String());
  });
  return r ? *r : r.error();
}

base::Result<int> NetNamespace::IfIndex(std::string_view ifname) const {
  auto r = Run([&] { return indexHere(ifname); });
  if (!r) return base::Fail(r.error());
  // The value of r is itself a Result, so an unknown interface name comes back as its error.
  return *r;
}

base::Error NetNamespace::DeleteLink(std::string_view ifname) const {
  auto r = Run([&]() -> base::Error {
    auto idx = indexHere(ifname);
    if (!idx) return idx.error();
    Request req(RTM_DELLINK, 0);
    auto* ifm = req.header<ifinfomsg>();
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = *idx;
    return req.Send("delete link " + std::string(ifname));
  });
  return r ? *r : r.error();
}

// setns affects the calling thread, so the object must be destroyed on the thread that called
// Enter. The descriptor is closed only after it has been used to go back.
NetNamespace::Entered::~Entered() {
  (void)setns(previous_, CLONE_NEWNET);
  ::close(previous_);
}

base::Result<std::unique_ptr<NetNamespace::Entered>> NetNamespace::Enter() const {
  // The way back has to be opened before setns, because afterwards thread-self names the new
  // namespace.
  auto previous = openCurrent();
  if (!previous) return base::Fail(previous.error());
  if (setns(fd_, CLONE_NEWNET) != 0) {
    int e = errno;
    ::close(*previous);
    return base::Fail(sysError("setns", e));
  }
  return std::unique_ptr<Entered>(new Entered(*previous));
}

base::Error AddVethPair(const NetNamespace& a, std::string_view name_a, const NetNamespace& b,
                        std::string_view name_b) {
  // IFNAMSIZ is 16 and counts the terminating NUL, so names of 1 to 15 characters pass.
  if (name_a.empty() || name_a.size() >= IFNAMSIZ || name_b.empty() ||
      name_b.size() >= IFNAMSIZ) {
    return base::Wrap(ErrNetns, "bad interface name: %w");
  }
  const std::string na(name_a), nb(name_b);
  // Descriptors are shared by all threads of the process, so b's number is still valid on the
  // thread that runs inside a.
  const int peer_fd = b.fd();
  auto r = a.Run([&]() -> base::Error {
    Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifm = req.header<ifinfomsg>();
    ifm->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(req.nlh(), IFLA_IFNAME, na.c_str());
    // The nests go IFLA_LINKINFO, IFLA_INFO_DATA, VETH_INFO_PEER, and must be closed in reverse
    // because each end computes its length from the current end of the message.
    nlattr* info = mnl_attr_nest_start(req.nlh(), IFLA_LINKINFO);
    mnl_attr_put_strz(req.nlh(), IFLA_INFO_KIND, "veth");
    nlattr* data = mnl_attr_nest_start(req.nlh(), IFLA_INFO_DATA);
    nlattr* peer = mnl_attr_nest_start(req.nlh(), VETH_INFO_PEER);
    // The peer's attributes start with a link header of their own.
    auto* pifm = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload_tail(req.nlh()));
    std::memset(pifm, 0, sizeof *pifm);
    // The peer header is written by hand, so the message length must grow by its aligned size or
    // the next attribute would overwrite it.
    req.nlh()->nlmsg_len += MNL_ALIGN(sizeof(ifinfomsg));
    mnl_attr_put_strz(req.nlh(), IFLA_IFNAME, nb.c_str());
    // The peer is created directly in b, so its name never has to be free in a.
    mnl_attr_put_u32(req.nlh(), IFLA_NET_NS_FD, static_cast<uint32_t>(peer_fd));
    mnl_attr_nest_end(req.nlh(), peer);
    mnl_attr_nest_end(req.nlh(), data);
    mnl_attr_nest_end(req.nlh(), info);
    return req.Send("add veth " + na);
  });
  return r ? *r : r.error();
}

base::Result<PeerLink> PeerLink::Create(uint8_t subnet) {
  PeerLink link;
  auto client = NetNamespace::Create();
  if (!client) return base::Fail(client.error());
  auto peer = NetNamespace::Create();
  if (!peer) return base::Fail(peer.error());
  link.client = std::move(*client);
  link.peer = std::move(*peer);
  link.client_address = base::IpAddress::V4({198, 18, subnet, 1});
  link.peer_address = base::IpAddress::V4({198, 18, subnet, 2});
  if (auto err = AddVethPair(link.client, link.client_if, link.peer, link.peer_if)) {
    return base::Fail(err);
  }
  // The tuples hold pointers to the namespaces, since those cannot be copied, and copies of the
  // names and addresses.
  for (auto [ns, ifname, address] :
       {std::tuple{&link.client, link.client_if, link.client_address},
        std::tuple{&link.peer, link.peer_if, link.peer_address}}) {
    if (auto err = ns->AddAddress(ifname, address, 24)) return base::Fail(err);
    if (auto err = ns->LinkUp(ifname)) return base::Fail(err);
  }
  auto ci = link.client.IfIndex(link.client_if);
  if (!ci) return base::Fail(ci.error());
  auto pi = link.peer.IfIndex(link.peer_if);
  if (!pi) return base::Fail(pi.error());
  link.client_ifindex = *ci;
  link.peer_ifindex = *pi;
  return link;
}

}  // namespace quilo::netns
