// A layer-3 virtual interface: created by name, given its addresses, MTU and routes, read and
// written one IP packet at a time, and removed again when closed.
//
// auto_route captures the namespace's traffic by policy routing: a table of its own holds a
// default route over the interface for every family it has an address of, and a rule sends all
// traffic to that table, after higher-priority rules that keep the route exclusions in the main
// table. Sockets pinned to another interface find no route in that table and fall through to the
// main table, which is how the engine's own connections avoid the tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"

namespace quilo::netif {
class Netlink;
}  // namespace quilo::netif

namespace quilo::tun {

inline const base::Error ErrBadOptions = base::Error::New("invalid tun options");
// An interface of that name is there already.
inline const base::Error ErrExists = base::Error::New("network interface already exists");
// Close could not prove the interface, its routes and its rules gone.
inline const base::Error ErrNotRemoved = base::Error::New("tun interface not removed");

// An interface address with its prefix length; the host part is kept (172.19.0.1/30).
struct Address {
  base::IpAddress address;
  int bits = 0;
};

struct Options {
  std::string name;  // 1 to 15 characters, no '/', ':' or white space
  std::vector<Address> addresses;
  uint32_t mtu = 9000;  // 576 to 65535 for IPv4 only, at least 1280 with an IPv6 address
  bool auto_route = false;
  // Destinations kept out of the tunnel when auto_route is on.
  std::vector<base::IpPrefix> route_exclude;
  // The policy-routing table and the priority of its first rule (exclusions); the capture rule
  // takes rule_priority + 1.
  uint32_t table = 2022;
  uint32_t rule_priority = 9000;
  // Segmentation and checksum offload, where the kernel grants it: every packet on the
  // descriptors is then preceded by a kVnetHeaderSize-byte header, TCP packets may be up to
  // 64 KiB segments with a partial checksum (the header says so), and, where the kernel has UDP
  // segmentation, so may UDP packets (several datagrams of the header's segment size). Cuts the
  // packets the reader handles by an order of magnitude. Where the kernel refuses every offload
  // set the interface is a plain one (options().offload reads false then).
  bool offload = false;
  // Packet queues, each a descriptor of its own for one reader thread (1 to kMaxQueues). With
  // several the kernel keeps each flow on one queue: it sends a flow's packets to the queue the
  // flow's last packet was written on, or else the one its hash picks.
  uint32_t queues = 1;
};

inline constexpr uint32_t kMaxQueues = 16;

// The offload flags (TUNSETOFFLOAD) Create asks for, best first.
inline constexpr unsigned kOffloadChecksum = 0x01;  // TUN_F_CSUM
inline constexpr unsigned kOffloadTso4 = 0x02;      // TUN_F_TSO4
inline constexpr unsigned kOffloadTso6 = 0x04;      // TUN_F_TSO6
inline constexpr unsigned kOffloadUso4 = 0x20;      // TUN_F_USO4
inline constexpr unsigned kOffloadUso6 = 0x40;      // TUN_F_USO6

// The offload sets to offer in turn until grant (the kernel) takes one: the set granted, or
// nothing when none was, which means a plain interface.
std::optional<unsigned> NegotiateOffloads(const std::function<bool(unsigned)>& grant);

// The offload header (struct virtio_net_hdr) before each packet when Options::offload is set.
inline constexpr size_t kVnetHeaderSize = 10;

class Tun {
 public:
  // Creates and configures the interface. Fails with ErrBadOptions, ErrExists, or the system's
  // error; a failed create leaves nothing behind.
  static base::Result<std::unique_ptr<Tun>> Create(const Options& options);
  ~Tun();
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  const std::string& name() const { return options_.name; }
  uint32_t index() const { return index_; }
  uint32_t mtu() const { return options_.mtu; }
  // The options as granted: offload false where the kernel refused every offload set.
  const Options& options() const { return options_; }
  // The offload flags the kernel granted (0 without offload).
  unsigned offloads() const { return offloads_; }
  // The packet descriptor of queue (0 to queues - 1), to watch in a socket::Poller (readable
  // when a packet is waiting). Valid until Close.
  int fd(size_t queue = 0) const { return fds_[queue].get(); }
  size_t queues() const { return fds_.size(); }

  // One packet in, one packet out (without the offload header: Write adds an empty one, Read
  // drops it). Read blocks until a packet is there; a reader that must be stopped polls fd()
  // together with a wake descriptor of its own instead. Neither may run concurrently with Close.
  base::Result<size_t> Read(std::span<uint8_t> packet);
  base::Error Write(std::span<const uint8_t> packet);

  // The same with the offload header left in place, for a reader that handles it (one
  // kVnetHeaderSize-byte header before the packet when Options::offload is set). ReadFrame does
  // not block: the frame's size, 0 when none is waiting or the read failed. WriteFrame returns
  // false when the frame was dropped (a full queue). Neither may run concurrently with Close.
  // The queue forms read and write that queue's descriptor.
  size_t ReadFrame(std::span<uint8_t> frame) { return ReadFrame(0, frame); }
  bool WriteFrame(std::span<const uint8_t> frame) { return WriteFrame(0, frame); }
  size_t ReadFrame(size_t queue, std::span<uint8_t> frame);
  bool WriteFrame(size_t queue, std::span<const uint8_t> frame);

  // Removes the rules, the routes and the interface (closing every queue), and checks that they
  // are gone. May be called
  // from any thread, in any namespace. Later calls return the first result.
  base::Error Close();

 private:
  Tun(Options options, std::vector<base::UniqueFd> fds, unsigned offloads, uint32_t index,
      std::unique_ptr<netif::Netlink> nl);
  bool linkExists();
  base::Error configure();
  base::Error removeRules();

  Options options_;
  std::vector<base::UniqueFd> fds_;  // one per queue
  unsigned offloads_ = 0;
  uint32_t index_ = 0;
  // Opened in the interface's namespace at create, so that Close works from any thread.
  std::unique_ptr<netif::Netlink> nl_;
  struct Rule {
    int family;
    uint32_t priority;
    uint32_t table;
    std::optional<base::IpPrefix> dst;
  };
  std::vector<Rule> rules_;  // added by configure, in order
  bool closed_ = false;
  base::Error close_err_;
};

// Removes the policy rules that Create with these options adds (the exclusions and the capture
// rule into options.table), where an earlier process left them when it ended without closing its
// interface; rules that are not there are no error. For an owner of options.table and
// options.rule_priority to call before Create, which refuses to add a rule that exists.
base::Error RemoveLeftoverRules(const Options& options);

// Checks a name as Create would.
base::Error ValidateName(std::string_view name);

}  // namespace quilo::tun
