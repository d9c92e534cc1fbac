// A user-space TCP/IP stack: the network side of a user-space tunnel. Each Stack owns one
// interface with its own addresses and MTU; the packets it sends are read from its packet device
// (Device()->Read) and the packets the tunnel received are written to it (Device()->Write). On
// that interface the stack dials TCP streams and UDP flows to IP literals. It has no DNS
// servers: host names are refused with ErrNoNameResolution.
//
// The stack runs on the lwIP library. Its core thread is started by the first Create and lives
// for the rest of the process: it cannot be stopped, so a process that has made a stack has one
// thread more for good. Everything else a stack holds (its interface, connections, queued
// packets) is released by Close.
//
// Failures: a refused, reset or timed-out connection gives ErrConnectionRefused,
// ErrConnectionReset or ErrConnectionTimedOut; a deadline that has passed fails blocked and later
// reads and writes with ErrIoDeadline; once the stack is closed, every connection's blocked and
// later calls fail with ErrStackClosed and its device with tun::ErrDeviceClosed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/tun/device.h"
#include "proxyengine/lifetime/connection.h"

namespace quilo::netstack {

inline const base::Error ErrStackClosed = base::Error::New("network stack closed");
inline const base::Error ErrNoNameResolution =
    base::Error::New("host names cannot be resolved: the network stack has no DNS servers");
inline const base::Error ErrConnectionRefused = base::Error::New("connection refused");
inline const base::Error ErrConnectionReset = base::Error::New("connection reset by peer");
inline const base::Error ErrConnectionTimedOut = base::Error::New("connection timed out");
// The deadline set with SetDeadline has passed; also a kind of base::ErrDeadlineExceeded.
inline const base::Error ErrIoDeadline = base::Derive(base::ErrDeadlineExceeded, "i/o timeout");
// The target's address family is one the stack has no address of, or the target is not one the
// stack can reach (unspecified, multicast, loopback or one of its own addresses).
inline const base::Error ErrUnreachableTarget =
    base::Error::New("target not reachable in the stack");
// Options the stack cannot be made with (no address, more than one IPv4 address, more IPv6
// addresses than an interface holds, an address that is not a unicast one, an MTU outside
// 576..65535).
inline const base::Error ErrBadOptions = base::Error::New("invalid network stack options");
// A datagram larger than a UDP datagram can be.
inline const base::Error ErrDatagramTooLarge = base::Error::New("datagram too large");

struct Options {
  std::vector<base::IpAddress> addresses;  // at most one IPv4 and up to six IPv6 addresses
  uint32_t mtu = 1408;
};

// An address and port of one end of a connection or flow.
struct Endpoint {
  base::IpAddress ip;
  uint16_t port = 0;
  // "ip:port", "[v6]:port".
  std::string String() const;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A TCP stream in the stack. One thread may read while another writes; Abort, Close and
// SetDeadline may come from any thread and wake blocked calls at once.
class TcpConn : public lifetime::Connection {
 public:
  // Read: up to buf.size() bytes, blocking until some arrive; 0 once the peer has ended its side
  // and everything before was read. Write: all of data, blocking while the peer's window or the
  // send buffer is full. Errors: ErrConnectionReset, ErrConnectionTimedOut (the peer stopped
  // acknowledging), ErrIoDeadline, ErrStackClosed,
  // datapath::ErrAborted after Abort, lifetime::ErrConnectionClosed after Close (and for a Write
  // after CloseWrite).
  // CloseWrite sends the end of stream after what was written; reading goes on.
  // Abort resets the connection; Close ends it gracefully (a reset when unread data is left).
  // Close: empty the first time, lifetime::ErrConnectionClosed after.

  // Sets the instant (steady clock) after which blocked and later reads and writes fail with
  // ErrIoDeadline; MonoTime::max() (the start value) means none. A later call replaces it.
  virtual void SetDeadline(base::MonoTime deadline) = 0;
  // The stack's own address and port of the stream.
  virtual Endpoint LocalAddress() const = 0;
  // The peer's address and port.
  virtual Endpoint RemoteAddress() const = 0;
};

// A connected UDP flow in the stack: it sends to its remote endpoint and receives only the
// datagrams that endpoint sends back. Send and Receive may run on different threads.
class UdpFlow {
 public:
  virtual ~UdpFlow() = default;
  // Sends payload as one datagram (empty is allowed; one beyond the MTU goes in fragments); does
  // not block. ErrDatagramTooLarge, ErrIoDeadline once the deadline has passed,
  // ErrUnreachableTarget when lwIP cannot send it, ErrStackClosed, lifetime::ErrConnectionClosed
  // after Close.
  virtual base::Error Send(std::span<const uint8_t> payload) = 0;
  // Blocks until a datagram from the remote endpoint is waiting and copies its payload into buf:
  // its size (a payload longer than buf is cut to buf's size, the rest dropped). A bounded queue
  // holds datagrams not yet received; beyond it new ones are dropped. lwIP puts a fragmented
  // datagram together from at most ten fragments (about 13 KiB at the usual MTU): a larger one is
  // lost. The errors of Send but ErrDatagramTooLarge.
  virtual base::Result<size_t> Receive(std::span<uint8_t> buf) = 0;
  // The endpoint the flow sends to.
  virtual Endpoint RemoteAddress() const = 0;
  // As TcpConn::SetDeadline, for Send and Receive.
  virtual void SetDeadline(base::MonoTime deadline) = 0;
  // Ends the flow and wakes a blocked Receive. Empty the first time, lifetime::ErrConnectionClosed
  // after.
  virtual base::Error Close() = 0;
};

namespace internal {
class StackCore;
struct StackAccess;
}  // namespace internal

class Stack {
 public:
  // A stack with options' addresses on an interface of options' MTU, and its packet device.
  // ErrBadOptions for options it cannot use.
  static base::Result<std::unique_ptr<Stack>> Create(const Options& options);
  // Closes the stack.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The stack's packet device, the same one on every call. Read gives the IP packets the stack
  // sends; Write hands it a received packet (packets not addressed to the stack's own addresses
  // are dropped, none is forwarded). Its Close closes the whole stack, as Stack::Close does.
  std::shared_ptr<tun::Device> Device();

  // A TCP stream to host_port ("ip:port" or "[v6]:port"). Gives up when ctx ends (its error).
  // ErrNoNameResolution for a host name; base's HostPort errors for malformed text;
  // ErrUnreachableTarget, ErrConnectionRefused, ErrConnectionReset, ErrConnectionTimedOut,
  // ErrStackClosed.
  base::Result<std::shared_ptr<TcpConn>> DialTcp(const base::Context& ctx,
                                                 std::string_view host_port);
  // A UDP flow from an ephemeral port of the stack to ip:port. ErrUnreachableTarget,
  // ErrStackClosed.
  base::Result<std::shared_ptr<UdpFlow>> DialUdp(const base::IpAddress& ip, uint16_t port);
  // An IP literal (bracketed or not) gives itself; a host name gives ErrNoNameResolution.
  base::Result<std::vector<base::IpAddress>> LookupHost(std::string_view host);

  // Aborts every connection and flow of the stack (their blocked calls wake with
  // ErrStackClosed), removes its interface and closes its packet device. Runs once; every
  // caller gets the first result.
  base::Error Close();

 private:
  friend struct internal::StackAccess;
  Stack(std::shared_ptr<internal::StackCore> core, std::shared_ptr<tun::Device> device);
  std::shared_ptr<internal::StackCore> core_;
  std::shared_ptr<tun::Device> device_;
};

}  // namespace quilo::netstack
