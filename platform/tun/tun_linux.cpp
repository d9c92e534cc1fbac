// net/if.h comes before the kernel headers so that the two agree on struct ifreq.
#include <net/if.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "platform/netif/netif.h"
#include "platform/netif/rtnetlink.h"
#include "platform/tun/tun.h"

namespace quilo::tun {
namespace {

using netif::Netlink;
using netif::NetlinkMessage;

int familyOf(const base::IpAddress& a) { return a.IsV4() ? AF_INET : AF_INET6; }

// Builds additions and deletions alike, so that a deletion names the same family, priority, table
// and destination as the rule it is to match.
NetlinkMessage ruleMessage(uint16_t type, int family, uint32_t priority, uint32_t table,
                           const base::IpPrefix* dst) {
  // With NLM_F_EXCL the kernel refuses a rule that exists already, so a successful add means the
  // rule is this interface's own.
  uint16_t flags = type == RTM_NEWRULE ? (NLM_F_CREATE | NLM_F_EXCL) : 0;
  NetlinkMessage msg(type, flags, sizeof(fib_rule_hdr));
  auto* h = msg.Header<fib_rule_hdr>();
  h->family = static_cast<uint8_t>(family);
  h->action = FR_ACT_TO_TBL;
  // The header has only 8 bits for the table. A number such as 2022 goes in as RT_TABLE_UNSPEC,
  // and FRA_TABLE carries it whole.
  h->table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  msg.PutU32(FRA_TABLE, table);
  msg.PutU32(FRA_PRIORITY, priority);
  if (dst != nullptr) {
    h->dst_len = static_cast<uint8_t>(dst->bits);
    msg.PutBytes(FRA_DST, dst->address.bytes().data(), dst->address.IsV4() ? 4 : 16);
  }
  return msg;
}

// Opens /dev/net/tun and attaches it to the interface name: the first queue creates it (and
// refuses a name that appeared meanwhile), later queues join it.
base::Result<base::UniqueFd> openQueue(const Options& options, bool vnet, bool first) {
  // Non-blocking, so that ReadFrame can return at once when nothing waits; Read makes up for it by
  // polling.
  base::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(base::OsErr("open", "/dev/net/tun", errno));
  ifreq ifr{};
  // IFF_TUN_EXCL refuses to attach to an interface of that name that appeared meanwhile.
  int flags = IFF_TUN | IFF_NO_PI;
  if (first) flags |= IFF_TUN_EXCL;
  if (vnet) flags |= IFF_VNET_HDR;
  // The kernel wants this flag to agree between the interface and each descriptor that joins it,
  // so it follows options.queues and not the position of the queue.
  if (options.queues > 1) flags |= IFF_MULTI_QUEUE;
  ifr.ifr_flags = static_cast<short>(flags);
  // Relies on ValidateName having capped the name at 15 bytes: ifr starts zeroed, so the
  // terminating null stays in place.
  std::memcpy(ifr.ifr_name, options.name.data(), options.name.size());
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    // Kept at once, because building the error text may change errno.
    int e = errno;
    if (first && (e == EBUSY || e == EEXIST)) {
      return base::Fail(base::Wrap(ErrExists, "interface " + options.name + ": %w"));
    }
    return base::Fail(base::OsErr("TUNSETIFF", options.name, e));
  }
  return fd;
}

// The interface's queues, with the offloads the kernel grants when asked for: offloads is set to
// the flags granted, or 0 for a plain interface.
base::Result<std::vector<base::UniqueFd>> openQueues(const Options& options, unsigned& offloads) {
  offloads = 0;
  auto first = openQueue(options, options.offload, true);
  if (!first) return base::Fail(first.error());
  if (options.offload) {
    int size = static_cast<int>(kVnetHeaderSize);
    const int fd = first->get();
    std::optional<unsigned> granted;
    // A kernel that refuses the header size is treated like one that refuses the offloads: granted
    // stays empty and the plain path below is taken.
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) == 0) {
      granted =
          NegotiateOffloads([fd](unsigned set) { return ioctl(fd, TUNSETOFFLOAD, set) == 0; });
    }
    if (!granted) {
      // Nothing granted: the interface goes with its descriptor and comes back plain, so that no
      // reader ever sees a header the kernel does not fill.
      *first = base::UniqueFd();
      // The descriptor has to be closed before this second attempt, which claims the same name
      // exclusively again. With offload false the call cannot come back here, so there is one
      // retry at most.
      Options plain = options;
      plain.offload = false;
      return openQueues(plain, offloads);
    }
    offloads = *granted;
  }
  std::vector<base::UniqueFd> fds;
  fds.push_back(std::move(*first));
  for (uint32_t i = 1; i < options.queues; ++i) {
    auto q = openQueue(options, options.offload, false);
    // The queues opened so far close as fds goes out of scope, and the interface disappears with
    // them.
    if (!q) return base::Fail(q.error());
    fds.push_back(std::move(*q));
  }
  return fds;
}

}  // namespace

// Offers 0x67, then 0x07, then 0x01 and stops at the first set taken, because grant also puts that
// set into force. A granted set is never 0, which lets Create read 0 as a plain interface.
std::optional<unsigned> NegotiateOffloads(const std::function<bool(unsigned)>& grant) {
  constexpr unsigned kTcp = kOffloadChecksum | kOffloadTso4 | kOffloadTso6;
  // UDP segmentation only where the kernel has it (6.2 and later); TCP segmentation needs the
  // checksum offload; the checksum offload alone still spares the sender its checksums.
  for (unsigned set : {kTcp | kOffloadUso4 | kOffloadUso6, kTcp, kOffloadChecksum}) {
    if (grant(set)) return set;
  }
  return std::nullopt;
}

base::Error ValidateName(std::string_view name) {
  // IFNAMSIZ is 16 and counts the terminating null, so 15 bytes pass and 16 do not. The length is
  // in bytes: a name in a multi-byte encoding reaches the limit with fewer characters.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") {
    return base::Wrap(ErrBadOptions, "interface name must have 1 to 15 characters: %w");
  }
  for (char c : name) {
    // Compared unsigned, so that bytes from 0x80 up pass; as negative chars they would fall under
    // the 0x20 test.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '/' || c == ':') {
      return base::Wrap(ErrBadOptions, "interface name has a character not allowed: %w");
    }
  }
  return {};
}

// Walks families and exclusions as configure does, so a change to the rules added there has to be
// made here too. With the default numbers it deletes the exclusions at 9000 and the capture rule
// at 9001.
base::Error RemoveLeftoverRules(const Options& options) {
  if (!options.auto_route) return {};
  auto nl = Netlink::Open();
  if (!nl) return nl.error();
  std::vector<base::Error> errs;
  auto del = [&](NetlinkMessage msg) {
    base::Error err = nl->Request(msg, "remove leftover rule");
    // ENOENT and ESRCH mean the rule was not there. Other failures are gathered, so that one does
    // not keep the remaining rules from being tried.
    if (err && base::ErrnoOf(err) != ENOENT && base::ErrnoOf(err) != ESRCH) errs.push_back(err);
  };
  for (int family : {AF_INET, AF_INET6}) {
    bool has = false;
    for (const Address& a : options.addresses) has = has || familyOf(a.address) == family;
    if (!has) continue;
    for (const base::IpPrefix& p : options.route_exclude) {
      if (familyOf(p.address) == family) {
        del(ruleMessage(RTM_DELRULE, family, options.rule_priority, RT_TABLE_MAIN, &p));
      }
    }
    del(ruleMessage(RTM_DELRULE, family, options.rule_priority + 1, options.table, nullptr));
  }
  return base::Join(std::move(errs));
}

// Checks all options before it touches the system. From openQueues on, an early return drops the
// descriptors and so the interface; once configure has run, rules may exist as well and Close has
// to undo them.
base::Result<std::unique_ptr<Tun>> Tun::Create(const Options& options) {
  if (base::Error err = ValidateName(options.name)) return base::Fail(err);
  bool has_v6 = false;
  for (const Address& a : options.addresses) {
    int max = a.address.IsV4() ? 32 : 128;
    if (!a.address.valid() || a.bits < 1 || a.bits > max) {
      return base::Fail(base::Wrap(ErrBadOptions, "interface address is invalid: %w"));
    }
    has_v6 = has_v6 || a.address.IsV6();
  }
  // An MTU of 1000 passes with IPv4 addresses alone and fails as soon as one address is IPv6.
  if (options.mtu < 576 || options.mtu > 65535 || (has_v6 && options.mtu < 1280)) {
    return base::Fail(base::Wrap(ErrBadOptions, "mtu out of range: %w"));
  }
  if (options.queues < 1 || options.queues > kMaxQueues) {
    return base::Fail(base::Wrap(ErrBadOptions, "queue count out of range: %w"));
  }
  // Keeps clear of the kernel's default, main and local tables (253 to 255). The highest priority
  // let through is 32764, which puts the capture rule at 32765, just ahead of the kernel's own
  // rule for the main table at 32766.
  if (options.auto_route &&
      (options.table == 0 ||
       (options.table >= RT_TABLE_DEFAULT && options.table <= RT_TABLE_LOCAL) ||
       options.rule_priority == 0 || options.rule_priority >= 32765)) {
    return base::Fail(base::Wrap(ErrBadOptions, "routing table or rule priority is reserved: %w"));
  }
  // Catches the usual case before anything is opened; a name taken between this check and the open
  // is caught by IFF_TUN_EXCL.
  if (netif::Exists(options.name)) {
    return base::Fail(base::Wrap(ErrExists, "interface " + options.name + ": %w"));
  }

  unsigned offloads = 0;
  auto fds = openQueues(options, offloads);
  if (!fds) return base::Fail(fds.error());
  Options granted = options;
  // Read and Write decide by this flag whether a header precedes the packet, so it must tell what
  // was granted and not what was asked for.
  granted.offload = offloads != 0;
  auto index = netif::IndexByName(options.name);
  if (!index) return base::Fail(index.error());
  auto nl = Netlink::Open();
  if (!nl) return base::Fail(nl.error());
  std::unique_ptr<Tun> t(new Tun(granted, std::move(*fds), offloads, *index,
                                 std::make_unique<Netlink>(std::move(*nl))));
  if (base::Error err = t->configure()) {
    // The caller gets the error from configure, which is the cause; the result of this Close is
    // not reported.
    t->Close();
    return base::Fail(err);
  }
  return t;
}

// The order matters: the kernel takes the route only once the link is up, and within a family the
// capture rule comes last, so that traffic is diverted only when the route and the exclusions are
// in place. A failure returns at once and leaves the undoing to Create.
base::Error Tun::configure() {
  Netlink* nl = nl_.get();
  for (const Address& a : options_.addresses) {
    NetlinkMessage msg(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, sizeof(ifaddrmsg));
    auto* ifa = msg.Header<ifaddrmsg>();
    ifa->ifa_family = static_cast<uint8_t>(familyOf(a.address));
    ifa->ifa_prefixlen = static_cast<uint8_t>(a.bits);
    ifa->ifa_index = index_;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    size_t len = a.address.IsV4() ? 4 : 16;
    msg.PutBytes(IFA_LOCAL, a.address.bytes().data(), len);
    msg.PutBytes(IFA_ADDRESS, a.address.bytes().data(), len);
    // No duplicate-address detection: nothing else is on the link, and the address must be
    // usable as soon as the interface is up.
    if (a.address.IsV6()) msg.PutU32(IFA_FLAGS, IFA_F_NODAD);
    if (base::Error err = nl->Request(msg, "add address " + a.address.String())) return err;
  }
  {
    NetlinkMessage msg(RTM_NEWLINK, 0, sizeof(ifinfomsg));
    auto* ifi = msg.Header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = static_cast<int>(index_);
    ifi->ifi_flags = IFF_UP;
    // The mask limits the change to IFF_UP; the link's other flags stay as they are.
    ifi->ifi_change = IFF_UP;
    msg.PutU32(IFLA_MTU, options_.mtu);
    if (base::Error err = nl->Request(msg, "set link up")) return err;
  }
  if (!options_.auto_route) return {};

  for (int family : {AF_INET, AF_INET6}) {
    bool has = false;
    for (const Address& a : options_.addresses) has = has || familyOf(a.address) == family;
    // A family without an address gets neither route nor rules, so its traffic keeps using the
    // main table.
    if (!has) continue;
    NetlinkMessage route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, sizeof(rtmsg));
    auto* rtm = route.Header<rtmsg>();
    rtm->rtm_family = static_cast<uint8_t>(family);
    rtm->rtm_table = RT_TABLE_UNSPEC;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    // The route carries no destination, which makes it the default route, and no gateway, since
    // packets go straight to the interface. The table number is an attribute for the same reason
    // as in ruleMessage.
    route.PutU32(RTA_TABLE, options_.table);
    route.PutU32(RTA_OIF, index_);
    if (base::Error err = nl->Request(route, "add tunnel default route")) return err;

    for (const base::IpPrefix& p : options_.route_exclude) {
      if (familyOf(p.address) != family) continue;
      Rule r{family, options_.rule_priority, RT_TABLE_MAIN, p};
      NetlinkMessage rule = ruleMessage(RTM_NEWRULE, family, r.priority, r.table, &p);
      if (base::Error err = nl->Request(rule, "add exclusion rule " + p.String())) return err;
      // Recorded only after the kernel took the rule, so that a Close after a failure halfway
      // deletes just what was added.
      rules_.push_back(r);
    }
    // Lower numbers are looked at first: a destination excluded at 9000 is sent to the main table
    // before the capture rule at 9001 sees it.
    Rule capture{family, options_.rule_priority + 1, options_.table, std::nullopt};
    NetlinkMessage rule =
        ruleMessage(RTM_NEWRULE, family, capture.priority, capture.table, nullptr);
    if (base::Error err = nl->Request(rule, "add capture rule")) return err;
    rules_.push_back(capture);
  }
  return {};
}

base::Error Tun::removeRules() {
  Netlink* nl = nl_.get();
  std::vector<base::Error> errs;
  auto del = [&](NetlinkMessage msg, const std::string& what) {
    base::Error err = nl->Request(msg, what);
    // A rule that somebody else has already deleted counts as removed.
    if (err && base::ErrnoOf(err) != ENOENT && base::ErrnoOf(err) != ESRCH) errs.push_back(err);
  };
  // Only the rules this interface added: one that was there before is not ours to remove.
  for (const Rule& r : rules_) {
    del(ruleMessage(RTM_DELRULE, r.family, r.priority, r.table, r.dst ? &*r.dst : nullptr),
        "remove rule");
  }
  rules_.clear();
  return base::Join(std::move(errs));
}

base::Result<size_t> Tun::Read(std::span<uint8_t> packet) {
  uint8_t header[kVnetHeaderSize];
  iovec iov[2] = {{header, sizeof(header)}, {packet.data(), packet.size()}};
  // With offload the kernel's header lands in the first buffer and the packet in the second;
  // without it the first buffer is skipped and readv gets one.
  int first = options_.offload ? 0 : 1;
  for (;;) {
    ssize_t n = readv(fds_[0].get(), iov + first, 2 - first);
    if (n >= 0) {
      // The caller gets the packet's size alone: 1510 bytes read with offload are reported as
      // 1500. A read shorter than the header gives 0 instead of a negative size.
      if (options_.offload)
        n = n < static_cast<ssize_t>(kVnetHeaderSize) ? 0
                                                      : n - static_cast<ssize_t>(kVnetHeaderSize);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Fail(base::OsErr("read", options_.name, errno));
    // revents starts at 0, so after a poll cut short by a signal the test below finds nothing and
    // the loop reads again.
    pollfd p{fds_[0].get(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) {
      return base::Fail(base::OsErr("poll", options_.name, errno));
    }
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // poll reports these conditions in revents and not through errno, so an error number is
      // supplied here. Without this return the loop would spin on a dead descriptor.
      return base::Fail(base::OsErr("read", options_.name, EBADF));
    }
  }
}

base::Error Tun::Write(std::span<const uint8_t> packet) {
  // All zeros tells the kernel that the packet is complete: no checksum to fill in and no segments
  // to cut.
  uint8_t header[kVnetHeaderSize] = {};
  iovec iov[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  int first = options_.offload ? 0 : 1;
  for (;;) {
    ssize_t n = writev(fds_[0].get(), iov + first, 2 - first);
    // One call hands over one whole packet, so there is no remainder to write.
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // Unlike Read this does not wait: a full queue comes back as an error with EAGAIN.
    return base::OsErr("write", options_.name, errno);
  }
}

size_t Tun::ReadFrame(size_t queue, std::span<uint8_t> frame) {
  for (;;) {
    ssize_t n = read(fds_[queue].get(), frame.data(), frame.size());
    if (n >= 0) return static_cast<size_t>(n);
    // Only an interrupted read is repeated. An empty queue and a real failure both give 0, so a
    // caller cannot tell them apart here.
    if (errno != EINTR) return 0;
  }
}

bool Tun::WriteFrame(size_t queue, std::span<const uint8_t> frame) {
  // Nothing is retried; a write interrupted by a signal also counts as a dropped frame.
  return write(fds_[queue].get(), frame.data(), frame.size()) >= 0;
}

// Rules go first, since the kernel does not delete them along with the interface, and traffic
// returns to the main table while the tunnel route still exists. A failed step is noted and the
// next ones still run.
base::Error Tun::Close() {
  if (closed_) return close_err_;
  closed_ = true;
  std::vector<base::Error> errs;
  if (!rules_.empty()) {
    if (base::Error err = removeRules()) errs.push_back(err);
  }
  // The interface is not persistent: it goes away with its last descriptor, taking its
  // addresses and the routes of our table with it.
  for (base::UniqueFd& fd : fds_) {
    if (base::Error err = fd.Close()) errs.push_back(err);
  }
  // A copy of a descriptor, for example in a forked child, keeps the interface alive after the
  // loop above, so it is then deleted by index.
  if (linkExists()) {
    NetlinkMessage msg(RTM_DELLINK, 0, sizeof(ifinfomsg));
    msg.Header<ifinfomsg>()->ifi_index = static_cast<int>(index_);
    // The result is not looked at, because the second linkExists decides whether the deletion
    // worked.
    nl_->Request(msg, "remove interface");
    if (linkExists()) {
      errs.push_back(
          base::Wrap(ErrNotRemoved, "interface " + options_.name + " is still there: %w"));
    }
  }
  close_err_ = base::Join(std::move(errs));
  // Makes each failed Close testable as ErrNotRemoved while keeping the cause: a rule deletion
  // refused with EPERM yields both errors joined. When the interface itself was left, that error
  // is already in the list.
  if (close_err_ && !base::Is(close_err_, ErrNotRemoved)) {
    close_err_ = base::Join({base::Wrap(ErrNotRemoved, "%w"), close_err_});
  }
  return close_err_;
}

// Asks for the index and the name together, so that another interface which has meanwhile been
// given one of the two is not taken for this one and deleted.
bool Tun::linkExists() {
  NetlinkMessage msg(RTM_GETLINK, 0, sizeof(ifinfomsg));
  msg.Header<ifinfomsg>()->ifi_index = static_cast<int>(index_);
  bool same_name = false;
  base::Error err = nl_->Dump(msg, "find interface", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWLINK) return;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    // The dump may list other links as well, so each reply is checked against the index.
    if (ifi->ifi_index != static_cast<int>(index_)) return;
    auto attrs = netif::ParseAttributes(nlh, sizeof(*ifi), IFLA_MAX);
    same_name =
        attrs[IFLA_IFNAME] != nullptr && options_.name == mnl_attr_get_str(attrs[IFLA_IFNAME]);
  });
  return !err && same_name;
}

Tun::Tun(Options options, std::vector<base::UniqueFd> fds, unsigned offloads, uint32_t index,
         std::unique_ptr<Netlink> nl)
    : options_(std::move(options)),
      fds_(std::move(fds)),
      offloads_(offloads),
      index_(index),
      nl_(std::move(nl)) {}

// Drops the result, so an owner who must know whether the removal worked calls Close first; this
// call then changes nothing.
Tun::~Tun() { Close(); }

}  // namespace quilo::tun
