// The stack's inside, shared by its parts and by the test kit in testing/: the lwIP headers, the
// core lock, the per-stack interface and the list of what a stack's close must end.
//
// Lock rules: lwIP runs under its one process-wide core lock (CoreLock). Every lwIP call, every
// lwIP callback and every field documented "under the core lock" is made or touched with it
// held; it is not recursive, so nothing that runs inside a callback takes it again. A stack's
// packet queue has its own mutex, taken inside the core lock (core lock first) and never around
// a call into lwIP.
//
// Every pcb of a stack is bound to the stack's interface, so what a connection or flow sends
// leaves through that interface. What lwIP sends for no pcb (a reset for a closed port, an ICMP
// error) it routes by destination alone: with no default interface it is dropped, and with
// several stacks in the process one addressed to another stack's own address goes straight to
// that stack. The service runs one stack at a time; tests with two see it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/once.h"
#include "proxyengine/netstack/netstack.h"

// The library's own option header declares the core lock functions without C linkage, so every
// lwIP header is read as C.
extern "C" {
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
#include "lwip/udp.h"
}

namespace quilo::netstack::internal {

// lwIP's core lock as a BasicLockable, for std::unique_lock and std::condition_variable_any.
struct CoreLock {
  void lock() { sys_lock_tcpip_core(); }
  void unlock() { sys_unlock_tcpip_core(); }
};
inline CoreLock core_lock;
using CoreGuard = std::unique_lock<CoreLock>;

// Starts lwIP and its core thread the first time; later calls return at once.
void StartCore();

// The instant now on the clock deadlines are measured on.
base::MonoTime Now();

// lwIP's address of ip (IPv4-mapped addresses as IPv4), and back.
ip_addr_t ToLwip(const base::IpAddress& ip);
base::IpAddress FromLwip(const ip_addr_t& ip);

// Something of a stack that the stack's close must end: a connection, a flow, a listener.
class Member {
 public:
  // Under the core lock: drop the pcb (abort or close it without callbacks), fail blocked and
  // later calls with ErrStackClosed and wake them.
  virtual void StackClosed() = 0;

 protected:
  ~Member() = default;
};

// The IP packets the stack sends, waiting for the device's reader. Bounded: beyond kCapacity
// packets or kCapacityBytes new ones are dropped, as a full interface queue drops them.
class PacketQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  static constexpr size_t kCapacityBytes = 4 << 20;
  // Queues a copy of p's bytes; dropped when full or closed.
  void Push(const struct pbuf* p);
  // Blocks until a packet waits; copies it into packet (a longer one is dropped and the next
  // taken). tun::ErrDeviceClosed once closed.
  base::Result<size_t> Pop(std::span<uint8_t> packet);
  // Wakes every Pop and drops what waits.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;  // guards the fields below; taken inside the core lock
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> packets_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

// One stack: its lwIP interface, addresses, members and outgoing packets.
class StackCore {
 public:
  explicit StackCore(const Options& options);
  ~StackCore();
  StackCore(const StackCore&) = delete;
  StackCore& operator=(const StackCore&) = delete;

  // Adds and brings up the interface; an error when lwIP refuses it.
  base::Error Open();
  // The stack's close (see Stack::Close); runs once.
  base::Error Close();

  // The target checks of the dials: ErrUnreachableTarget for an address the stack cannot send
  // to; otherwise the stack's own address of the target's family. Under the core lock.
  base::Result<ip_addr_t> LocalAddressFor(const base::IpAddress& target) const;

  // Under the core lock.
  bool closed() const { return closed_; }
  struct netif* netif() {
    return &netif_;
  }
  void Add(Member* m) { members_.insert(m); }
  void Remove(Member* m) { members_.erase(m); }

  PacketQueue& queue() { return queue_; }
  uint32_t mtu() const { return mtu_; }
  int number() const { return number_; }
  // Feeds one received IP packet to the interface when it is addressed to the stack; others are
  // dropped. tun::ErrDeviceClosed once the stack is closed.
  base::Error Input(std::span<const uint8_t> packet);

 private:
  static err_t initNetif(struct netif* n);
  static err_t output4(struct netif* n, struct pbuf* p, const ip4_addr_t* dest);
  static err_t output6(struct netif* n, struct pbuf* p, const ip6_addr_t* dest);
  bool addressedToUs(std::span<const uint8_t> packet) const;
  bool isOwn(const base::IpAddress& ip) const;
  void endMembers();
  void dropPcbs();
  void removeNetif();

  const std::optional<base::IpAddress> v4_;
  const std::vector<base::IpAddress> v6_;
  const uint32_t mtu_;
  const int number_;
  PacketQueue queue_;
  base::Once<base::Error> close_{ErrStackClosed};

  // Under the core lock.
  struct netif netif_ {};
  bool added_ = false;
  bool closed_ = false;
  std::set<Member*> members_;
};

// The packet device of a stack; its Close closes the stack.
class PacketDevice final : public tun::Device {
 public:
  explicit PacketDevice(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}
  std::string Name() const override;
  uint32_t Mtu() const override { return core_->mtu(); }
  base::Result<size_t> Read(std::span<uint8_t> packet) override {
    return core_->queue().Pop(packet);
  }
  base::Error Write(std::span<const uint8_t> packet) override { return core_->Input(packet); }
  base::Error Close() override { return core_->Close(); }

 private:
  std::shared_ptr<StackCore> core_;
};

// Wraps a connected pcb (from a dial or a listener's accept) in a TcpConn of core: it takes over
// the pcb's callbacks and joins core's members. Under the core lock.
std::shared_ptr<TcpConn> AdoptTcp(std::shared_ptr<StackCore> core, struct tcp_pcb* pcb);

// The dials of Stack, on an IP address the caller has checked is one.
base::Result<std::shared_ptr<TcpConn>> DialTcp(const std::shared_ptr<StackCore>& core,
                                               const base::Context& ctx, const base::IpAddress& ip,
                                               uint16_t port);
base::Result<std::shared_ptr<UdpFlow>> DialUdp(const std::shared_ptr<StackCore>& core,
                                               const base::IpAddress& ip, uint16_t port);

// Reaches the inside of a Stack, for the stack's own parts and the test kit.
struct StackAccess {
  static const std::shared_ptr<StackCore>& Core(Stack& stack) { return stack.core_; }
};

}  // namespace quilo::netstack::internal
