/*
 * Builds a client and a peer namespace joined through a middle one, and relays Ethernet frames
 * between the two middle ends with loss, delay and a queue limit. Create wires the namespaces,
 * turns the offloads off, opens the packet sockets and starts the Relay, and only then brings the
 * outer ends up. The relay's thread polls both sockets and two eventfds: receive decides each
 * frame's fate, flush sends what is due and sets a timer, and the timer wakes the poll. Queues
 * belong to that thread; the counters are atomic so that Stats can read them from another.
 */
#include "testing/netns/impaired_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace quilo::netns {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMiddleClientIf = "veth-mc";
constexpr const char* kMiddlePeerIf = "veth-mp";
// Frames taken from one socket before the relay looks at the other again.
constexpr int kBatch = 64;
// The socket buffers of the relay: bursts of a fast sender wait here rather than being lost
// before the loss decides.
constexpr int kSocketBuffer = 8 << 20;

base::Error sysError(std::string_view what, int err) {
  return base::Wrap(ErrNetns, std::string(what) + ": " + std::strerror(err) + ": %w");
}

// The offloads DisableOffloads turns off, by their ethtool names.
bool unwantedOffload(std::string_view name) {
  static constexpr std::string_view kNamed[] = {
      "generic-receive-offload",
      "large-receive-offload",
      "rx-gro-hw",
      "rx-gro-list",
      "rx-udp-gro-forwarding",
      "tx-gso-list",
      "tx-gso-partial",
      "tx-vlan-hw-insert",
      "rx-vlan-hw-parse",
      "tx-vlan-stag-hw-insert",
      "rx-vlan-stag-hw-parse",
  };
  // The kernel has one feature per protocol here, such as tx-tcp-segmentation and
  // tx-tcp6-segmentation or tx-checksum-ipv4, so these match by pattern and not by a list.
  if (name.ends_with("-segmentation") || name.starts_with("tx-checksum")) return true;
  for (std::string_view n : kNamed) {
    if (name == n) return true;
  }
  return false;
}

// One ethtool request for ifname through fd; the ioctl's result, or -1 with errno.
int ethtool(int fd, const std::string& ifname, void* data) {
  ifreq ifr{};
  // The copy stops one byte short, and the zeroed struct supplies the terminating NUL for a name
  // that fills the field.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = static_cast<char*>(data);
  return ioctl(fd, SIOCETHTOOL, &ifr);
}

// Feature bits have no fixed numbers, so this asks the kernel for their count and names, clears
// the unwanted ones by position and reads the active set back. It acts on the calling thread's
// namespace, which is why DisableOffloads runs it through ns.Run.
base::Error disableOffloadsHere(const std::string& ifname) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("ethtool socket", errno);
  // The names of the feature bits.
  std::vector<uint8_t> info(sizeof(ethtool_sset_info) + sizeof(uint32_t));
  auto* sset = reinterpret_cast<ethtool_sset_info*>(info.data());
  sset->cmd = ETHTOOL_GSSET_INFO;
  sset->sset_mask = uint64_t{1} << ETH_SS_FEATURES;
  if (ethtool(fd.get(), ifname, sset) < 0) return sysError("feature count of " + ifname, errno);
  // The reply carries one 32-bit count per string set in the mask, right behind the header; one
  // set was asked for, so there is one count.
  uint32_t count = 0;
  std::memcpy(&count, info.data() + sizeof(ethtool_sset_info), sizeof count);
  std::vector<uint8_t> names(sizeof(ethtool_gstrings) + size_t{count} * ETH_GSTRING_LEN);
  auto* strings = reinterpret_cast<ethtool_gstrings*>(names.data());
  strings->cmd = ETHTOOL_GSTRINGS;
  strings->string_set = ETH_SS_FEATURES;
  strings->len = count;
  if (ethtool(fd.get(), ifname, strings) < 0) return sysError("feature names of " + ifname, errno);
  auto nameOf = [&](uint32_t i) {
    const char* p = reinterpret_cast<const char*>(names.data() + sizeof(ethtool_gstrings) +
                                                  size_t{i} * ETH_GSTRING_LEN);
    // Each name has a slot of ETH_GSTRING_LEN bytes; the view ends at the first NUL or, at the
    // latest, at the slot's end.
    return std::string_view(p, strnlen(p, ETH_GSTRING_LEN));
  };

  // Features are packed 32 to a block, rounded up: 60 of them need (60 + 31) / 32 = 2 blocks.
  const uint32_t blocks = (count + 31) / 32;
  std::vector<uint8_t> set(sizeof(ethtool_sfeatures) + blocks * sizeof(ethtool_set_features_block));
  auto* sf = reinterpret_cast<ethtool_sfeatures*>(set.data());
  sf->cmd = ETHTOOL_SFEATURES;
  sf->size = blocks;
  for (uint32_t i = 0; i < count; ++i) {
    // A valid bit says that the feature is to be changed; its requested bit stays 0 from the
    // zeroed buffer, which means off. Feature 37 is bit 5 of block 1.
    if (unwantedOffload(nameOf(i))) sf->features[i / 32].valid |= 1u << (i % 32);
  }
  // A positive answer says some could not be changed; the check below tells whether that matters.
  if (ethtool(fd.get(), ifname, sf) < 0) return sysError("set features of " + ifname, errno);

  std::vector<uint8_t> get(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* gf = reinterpret_cast<ethtool_gfeatures*>(get.data());
  gf->cmd = ETHTOOL_GFEATURES;
  gf->size = blocks;
  if (ethtool(fd.get(), ifname, gf) < 0) return sysError("features of " + ifname, errno);
  for (uint32_t i = 0; i < count; ++i) {
    // A wanted change may be refused for a fixed feature, which is harmless if it was off anyway;
    // what counts is whether it is active now.
    if (unwantedOffload(nameOf(i)) && (gf->features[i / 32].active & (1u << (i % 32))) != 0) {
      return base::Wrap(ErrNetns,
                        "offload " + std::string(nameOf(i)) + " stays on " + ifname + ": %w");
    }
  }
  return {};
}

// A packet socket of every frame that ifname (of the calling thread's namespace) receives, not
// those it sends, with room for bursts.
base::Result<base::UniqueFd> openPacketSocket(const std::string& ifname) {
  const unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) return base::Fail(sysError("interface " + ifname, errno));
  base::UniqueFd fd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
  if (!fd) return base::Fail(sysError("packet socket", errno));
  const int one = 1;
  if (setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
    return base::Fail(sysError("packet socket options", errno));
  }
  // The FORCE variants may exceed the system-wide buffer limits, and need CAP_NET_ADMIN for it.
  for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
    if (setsockopt(fd.get(), SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      return base::Fail(sysError("packet socket buffers", errno));
    }
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  // Binding to the index limits the socket to this one interface, so each middle end has a socket
  // of its own.
  sll.sll_ifindex = static_cast<int>(index);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    return base::Fail(sysError("bind packet socket to " + ifname, errno));
  }
  // Frames for the far end carry its address, not this one's.
  packet_mreq mr{};
  mr.mr_ifindex = static_cast<int>(index);
  mr.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) {
    return base::Fail(sysError("promiscuous " + ifname, errno));
  }
  return fd;
}

// No IPv6 on the links the calling thread's namespace gets from now on: the middle namespace only
// passes frames on, with no addresses of its own, none of IPv6's either.
void quietIpv6Here() {
  // "default" applies to interfaces created later, "all" to those already there. A file that can't
  // be opened is passed over, as on a kernel without IPv6.
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (fd) (void)!::write(fd.get(), "1", 1);
  }
}

// The state moves on by a fixed odd step, wrapping at 64 bits, and the rest mixes a copy of it;
// the sequence of draws therefore depends on the seed alone.
uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

LossDecider::LossDecider(double share, uint64_t seed)
    : threshold_(0), all_(share >= 1), state_(seed) {
  // Scales the share to the range of a 64-bit draw: 0.5 gives 2^63, so half of all draws lie below
  // it. A share of 1 would give 2^64, which doesn't fit, hence all_; at 0 the threshold stays 0
  // and no draw is below it.
  if (share > 0 && share < 1) {
    threshold_ = static_cast<uint64_t>(std::ldexp(share, 64));
  }
}

bool LossDecider::Drop() {
  // Takes exactly one draw per call, so the nth decision depends on the seed and n, and a second
  // decider can replay it.
  const uint64_t draw = splitmix(state_);
  return all_ || draw < threshold_;
}

// Moves frames between the two middle ends on a thread of its own. Only that thread touches the
// queues; a timer of the clock only wakes it.
class ImpairedLink::Relay {
 public:
  Relay(const Options& options, base::UniqueFd client_end, base::UniqueFd peer_end,
        base::UniqueFd wake, base::UniqueFd stop)
      : clock_(options.clock != nullptr ? options.clock : &base::RealClock()),
        wake_(std::move(wake)),
        stop_(std::move(stop)),
        dirs_{Dir(options.to_peer), Dir(options.to_client)} {
    // Frames to the peer come in at the client's end and leave at the peer's.
    dirs_[0].in = std::move(client_end);
    dirs_[1].in = std::move(peer_end);
    // Each packet socket serves both directions, read for one and written for the other. The out
    // descriptors are borrowed from the other direction's in, which keeps the ownership.
    dirs_[0].out = dirs_[1].in.get();
    dirs_[1].out = dirs_[0].in.get();
    // Started last, since run uses the sockets and queues at once.
    thread_ = std::thread([this] { run(); });
  }

  ~Relay() { Stop(); }

  // Wakes the thread through the stop eventfd, joins it and then drops what is held. A thread
  // already joined is not joinable, so a repeated call returns at once.
  void Stop() {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The join must come before the loop: until then the relay thread may still use the queues and
    // timers.
    thread_.join();
    for (Dir& d : dirs_) {
      if (d.timer) d.timer->StopAndWait();
      d.queue.clear();
      d.stats.held.store(0);
    }
  }

  // Each counter is read atomically, but they are not one snapshot: while frames flow, a frame may
  // be counted as received and not yet as dropped, held or sent.
  LinkStats Stats(Direction direction) const {
    const Counters& c = dirs_[direction == Direction::kToPeer ? 0 : 1].stats;
    return {c.frames.load(), c.dropped.load(),     c.overflow.load(),
            c.sent.load(),   c.send_errors.load(), c.held.load()};
  }

 private:
  struct Held {
    base::MonoTime due;
    std::vector<uint8_t> frame;
  };
  struct Counters {
    std::atomic<uint64_t> frames{0}, dropped{0}, overflow{0}, sent{0}, send_errors{0}, held{0};
  };
  struct Dir {
    explicit Dir(const Impairment& impairment)
        : impairment(impairment), loss(impairment.loss, impairment.seed) {}
    Impairment impairment;
    base::UniqueFd in;
    // Borrowed: the descriptor owned by the other direction's in.
    int out = -1;
    LossDecider loss;
    std::deque<Held> queue;  // in order of arrival, so in order of due time
    // Empty until the first frame is held, then reused for later ones.
    std::optional<base::Timer> timer;
    std::optional<base::MonoTime> armed;  // the due time the timer is set for
    Counters stats;
  };

  // A short or failed send counts as an error and the frame is gone; there is no retry, as on a
  // real link.
  void send(Dir& d, const uint8_t* frame, size_t n) {
    if (::send(d.out, frame, n, 0) == static_cast<ssize_t>(n)) {
      d.stats.sent.fetch_add(1);
    } else {
      d.stats.send_errors.fetch_add(1);
    }
  }

  void receive(Dir& d) {
    // The cap keeps a flood in one direction from starving the other. poll reports a socket for as
    // long as it has frames, so what is left over is taken in the next round.
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(d.in.get(), buf_.data(), buf_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      // Nothing more is waiting, or the read failed; either way control goes back to the poll.
      if (n <= 0) return;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      d.stats.frames.fetch_add(1);
      // Loss is decided before delay and limit, so which frames it drops depends on their order of
      // arrival and not on timing or on how full the queue is.
      if (d.loss.Drop()) {
        d.stats.dropped.fetch_add(1);
        continue;
      }
      const size_t size = static_cast<size_t>(n);
      // Without a delay the queue is bypassed, and the limit plays no part.
      if (d.impairment.delay <= 0ns) {
        send(d, buf_.data(), size);
        continue;
      }
      // With a limit of 4 and 4 frames held, the fifth is dropped here. Overflow is counted apart
      // from loss, so the loss counter still matches the seed's decisions.
      if (d.impairment.limit != 0 && d.queue.size() >= d.impairment.limit) {
        d.stats.overflow.fetch_add(1);
        continue;
      }
      // The delay runs from when the relay reads the frame. It is the same for every frame of a
      // direction, so flush needs to look only at the front of the queue.
      d.queue.push_back({base::internal::AddClamped(clock_->Monotonic(), d.impairment.delay),
                         std::vector<uint8_t>(buf_.begin(), buf_.begin() + n)});
      d.stats.held.store(d.queue.size());
    }
  }

  // Sends what is due and sets the timer for the next frame.
  void flush(Dir& d) {
    if (d.queue.empty()) return;
    const base::MonoTime now = clock_->Monotonic();
    while (!d.queue.empty() && d.queue.front().due <= now) {
      send(d, d.queue.front().frame.data(), d.queue.front().frame.size());
      d.queue.pop_front();
    }
    d.stats.held.store(d.queue.size());
    // The timer is already set for this frame. With a 50 ms delay and frames taken in at 0 and 10
    // ms, it is set for 50 once; when that fires, the first frame goes and the timer is set again
    // for the 10 ms left.
    if (d.queue.empty() || d.armed == d.queue.front().due) return;
    const base::MonoTime due = d.queue.front().due;
    d.armed = due;
    if (d.timer) {
      d.timer->Reset(due - now);
    } else {
      d.timer = clock_->AfterFunc(due - now, [this] { wake(); });
    }
    // The timer counts from when it was set: a clock that passed the due time meanwhile (a fake
    // one moved on) would leave the frame waiting for the next move.
    if (clock_->Monotonic() >= due) wake();
  }

  // Runs on the clock's side as the timer callback, or on the relay thread from flush. Wakes that
  // come before the next read add up in the eventfd and cost one round.
  void wake() {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    pollfd fds[4] = {{dirs_[0].in.get(), POLLIN, 0},
                     {dirs_[1].in.get(), POLLIN, 0},
                     {wake_.get(), POLLIN, 0},
                     {stop_.get(), POLLIN, 0}};
    while (true) {
      // No timeout is needed: due times arrive through the wake eventfd.
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at first, so that a stop wins over frames that are ready in the same round.
      if (fds[3].revents != 0) return;
      if (fds[2].revents != 0) {
        // The read sets the eventfd back to 0; otherwise every later poll would return at once.
        uint64_t n = 0;
        (void)!::read(wake_.get(), &n, sizeof n);
        // Whichever timer fired, both are set again for what is left.
        for (Dir& d : dirs_) d.armed.reset();
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents != 0) receive(dirs_[i]);
      }
      // Runs after receive, so that a frame just queued gets its timer before the thread sleeps
      // again.
      for (Dir& d : dirs_) flush(d);
    }
  }

  base::Clock* clock_;
  base::UniqueFd wake_;
  base::UniqueFd stop_;
  // Index 0 carries frames to the peer, index 1 those to the client; Stats and run rely on this
  // order.
  Dir dirs_[2];
  // Shared by both directions, as a single thread receives for both; held frames are copied out of
  // it.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
  std::thread thread_;
};

base::Error DisableOffloads(const NetNamespace& ns, std::string_view ifname) {
  const std::string name(ifname);
  // Two failures are possible: r itself when the namespace could not be entered, and the error
  // inside it from the ethtool work.
  auto r = ns.Run([&] { return disableOffloadsHere(name); });
  return r ? *r : r.error();
}

base::Result<std::unique_ptr<ImpairedLink>> ImpairedLink::Create(const Options& options) {
  for (const Impairment& imp : {options.to_peer, options.to_client}) {
    // Written as a negated range so that a NaN loss, for which every comparison is false, is
    // refused too.
    if (!(imp.loss >= 0 && imp.loss <= 1) || imp.delay < 0ns) {
      return base::Fail(base::Wrap(ErrNetns, "impairment out of range: %w"));
    }
  }
  std::unique_ptr<ImpairedLink> link(new ImpairedLink());
  PeerLink& ends = link->ends;
  auto client = NetNamespace::Create();
  if (!client) return base::Fail(client.error());
  auto peer = NetNamespace::Create();
  if (!peer) return base::Fail(peer.error());
  auto middle = NetNamespace::Create();
  if (!middle) return base::Fail(middle.error());
  ends.client = std::move(*client);
  ends.peer = std::move(*peer);
  link->middle_ = std::move(*middle);
  const NetNamespace& mid = link->middle_;
  ends.client_address = base::IpAddress::V4({198, 18, options.subnet, 1});
  ends.peer_address = base::IpAddress::V4({198, 18, options.subnet, 2});

  // Must come before the veth pairs, since new links take their IPv6 setting from the namespace's
  // default when they are created.
  if (auto r = mid.Run(quietIpv6Here); !r) return base::Fail(r.error());
  if (!options.ipv6) {
    for (const NetNamespace* ns : {&ends.client, &ends.peer}) {
      if (auto r = ns->Run(quietIpv6Here); !r) return base::Fail(r.error());
    }
  }
  if (auto err = AddVethPair(ends.client, ends.client_if, mid, kMiddleClientIf)) {
    return base::Fail(err);
  }
  if (auto err = AddVethPair(mid, kMiddlePeerIf, ends.peer, ends.peer_if)) return base::Fail(err);
  using End = std::pair<const NetNamespace*, std::string>;
  // All four ends are done while the links are still down, so no oversized or unchecksummed frame
  // can reach the relay.
  for (const auto& [ns, ifname] : {End{&ends.client, ends.client_if}, End{&mid, kMiddleClientIf},
                                   End{&mid, kMiddlePeerIf}, End{&ends.peer, ends.peer_if}}) {
    if (auto err = DisableOffloads(*ns, ifname)) return base::Fail(err);
  }
  for (const char* ifname : {kMiddleClientIf, kMiddlePeerIf}) {
    if (auto err = mid.LinkUp(ifname)) return base::Fail(err);
  }

  // The relay's sockets are bound before the outer ends come up, so it sees their first frames.
  base::Error err;
  base::UniqueFd client_end, peer_end;
  // A socket belongs to the namespace it was created in, so the relay thread can use these later
  // without entering the middle one.
  auto opened = mid.Run([&] {
    auto c = openPacketSocket(kMiddleClientIf);
    auto p = openPacketSocket(kMiddlePeerIf);
    if (!c) {
      err = c.error();
    } else if (!p) {
      err = p.error();
    } else {
      client_end = std::move(*c);
      peer_end = std::move(*p);
    }
  });
  if (!opened) return base::Fail(opened.error());
  if (err) return base::Fail(err);
  // Non-blocking, so that a wake never holds up the clock's callback.
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake || !stop) return base::Fail(sysError("eventfd", errno));
  link->relay_ = std::make_unique<Relay>(options, std::move(client_end), std::move(peer_end),
                                         std::move(wake), std::move(stop));

  for (auto [ns, ifname, address] : {std::tuple{&ends.client, ends.client_if, ends.client_address},
                                     std::tuple{&ends.peer, ends.peer_if, ends.peer_address}}) {
    if (auto e = ns->AddAddress(ifname, address, 24)) return base::Fail(e);
    if (auto e = ns->LinkUp(ifname)) return base::Fail(e);
  }
  auto ci = ends.client.IfIndex(ends.client_if);
  if (!ci) return base::Fail(ci.error());
  auto pi = ends.peer.IfIndex(ends.peer_if);
  if (!pi) return base::Fail(pi.error());
  ends.client_ifindex = *ci;
  ends.peer_ifindex = *pi;
  if (options.default_route) {
    if (auto e = ends.client.AddRoute(*base::IpPrefix::Parse("0.0.0.0/0"), ends.peer_address,
                                      ends.client_if)) {
      return base::Fail(e);
    }
  }
  return link;
}

ImpairedLink::~ImpairedLink() { Stop(); }

// There is no relay yet when Create gives up early and the half-built link is destroyed.
void ImpairedLink::Stop() {
  if (relay_) relay_->Stop();
}

LinkStats ImpairedLink::Stats(Direction direction) const {
  return relay_ ? relay_->Stats(direction) : LinkStats{};
}

}  // namespace quilo::netns
