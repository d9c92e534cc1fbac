// The pieces an AmneziaWG companion is built from, each behind a small interface and made through
// a function value of Platform: the user-space network stack, the tunnel device over the stack's
// packet side, and the loopback sockets of the relay. DefaultPlatform() makes the real ones; tests
// put fakes in their place and run the companion without a device, a stack or a namespace.
//
// Failures: every operation reports its own error; a close of something already closed reports
// lifetime::ErrConnectionClosed, which the companion counts as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "platform/socket/socket.h"
#include "platform/tun/device.h"

namespace quilo::amneziawg {

// Something the tunnel owns and closes at the latest when it retires.
class Closable {
 public:
  virtual ~Closable() = default;
  // Closes it: blocked and later operations fail. lifetime::ErrConnectionClosed when it was
  // closed before. Any thread.
  virtual base::Error Close() = 0;
};

// A TCP stream: a relay client on the loopback listener, or a stream dialled inside the stack.
// One thread may read while another writes.
class StreamConn : public Closable {
 public:
  // Up to buf.size() bytes, blocking until some arrive; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // All of data, blocking while the peer is slow.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // Makes blocked and later reads and writes fail at once (a deadline that has passed). Any thread.
  virtual void Abort() = 0;
  base::Error Write(std::string_view s) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

// A UDP flow to one remote address inside the stack.
class DatagramFlow : public Closable {
 public:
  // Fails once the deadline has passed.
  virtual base::Error Send(std::span<const uint8_t> payload) = 0;
  // Blocks until one datagram arrives: its size (cut to buf.size()). Fails once the deadline has
  // passed, also when it passes while waiting.
  virtual base::Result<size_t> Receive(std::span<uint8_t> buf) = 0;
  // Where replies come from: the address and port the flow was dialled to.
  virtual socket::Address RemoteAddress() const = 0;
  // The instant on the monotonic clock after which sends and receives fail.
  virtual void SetDeadline(base::MonoTime deadline) = 0;
};

// The user-space TCP/IP stack: the tunnel device carries its packets, the relay dials through it.
class NetStack {
 public:
  virtual ~NetStack() = default;
  // The stack's packet side, to hand to the tunnel device; null when it has none.
  virtual std::shared_ptr<tun::Device> Device() = 0;
  // A stream to host_port ("1.2.3.4:80", "[2001:db8::1]:443", or a name the stack may fail to
  // resolve), until ctx ends.
  virtual base::Result<std::shared_ptr<StreamConn>> DialTcp(const base::Context& ctx,
                                                            std::string_view host_port) = 0;
  virtual base::Result<std::shared_ptr<DatagramFlow>> DialUdp(const base::IpAddress& ip,
                                                              uint16_t port) = 0;
  // The addresses of host as the stack knows them (it has no DNS servers: IP literals only).
  virtual base::Result<std::vector<base::IpAddress>> LookupHost(std::string_view host) = 0;
  // Ends the stack; after the tunnel device has closed its packet side.
  virtual base::Error Close() = 0;
};

struct StackOptions {
  std::vector<base::IpAddress> addresses;  // the tunnel's own addresses
  uint32_t mtu = 1408;
};

// The raw handles of the device's UDP sockets, for the socket protector.
class SocketPeek {
 public:
  virtual ~SocketPeek() = default;
  // The IPv4 (IPv6) socket's handle; lifetime::ErrConnectionClosed when there is no such socket.
  virtual base::Result<int> PeekLookAtSocketFd4() = 0;
  virtual base::Result<int> PeekLookAtSocketFd6() = 0;
};

// The AmneziaWG (or WireGuard) device over a packet device, with its own UDP bind.
class TunnelDevice {
 public:
  virtual ~TunnelDevice() = default;
  // Applies a UAPI configuration text; an unknown key or bad value rejects all of it.
  virtual base::Error IpcSet(std::string_view uapi) = 0;
  // Opens the bind's sockets and starts the device's tasks.
  virtual base::Error Up() = 0;
  // The bind's socket handles; null when the bind offers no peeking.
  virtual SocketPeek* Peekable() = 0;
  // Stops the device, closes its packet device and its bind. Runs once.
  virtual base::Error Close() = 0;
};

// The relay's loopback TCP listener.
class StreamListener {
 public:
  virtual ~StreamListener() = default;
  virtual uint16_t Port() const = 0;
  // The next client, waiting for one; fails after Close (and on the system's errors).
  virtual base::Result<std::shared_ptr<StreamConn>> Accept() = 0;
  // Wakes a blocked Accept; it and every later one fail. Any thread.
  virtual base::Error Close() = 0;
};

// The relay's loopback UDP socket.
class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  virtual uint16_t Port() const = 0;
  // Waits for one datagram into buf: its size (cut to buf.size()) and sender; fails after Close.
  virtual base::Result<std::pair<size_t, socket::Address>> ReceiveFrom(std::span<uint8_t> buf) = 0;
  virtual base::Error SendTo(const socket::Address& to, std::span<const uint8_t> payload) = 0;
  // Wakes a blocked ReceiveFrom; it and every later one fail. Any thread.
  virtual base::Error Close() = 0;
};

struct Platform {
  std::function<base::Result<std::unique_ptr<NetStack>>(const StackOptions&)> create_stack;
  // The device over packets, with a new standard bind and no logging. Null when it cannot be made.
  std::function<std::unique_ptr<TunnelDevice>(std::shared_ptr<tun::Device> packets)> create_device;
  // Listeners on 127.0.0.1 at a port the system chooses.
  std::function<base::Result<std::unique_ptr<StreamListener>>()> listen_tcp;
  std::function<base::Result<std::unique_ptr<PacketSocket>>()> listen_udp;
};

// The user-space stack and device of this build and real loopback sockets.
Platform DefaultPlatform();
// Real loopback sockets (the default of listen_tcp and listen_udp).
base::Result<std::unique_ptr<StreamListener>> ListenLoopbackTcp();
base::Result<std::unique_ptr<PacketSocket>> ListenLoopbackUdp();

}  // namespace quilo::amneziawg
