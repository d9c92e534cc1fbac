// TCP and UDP sockets as the data path uses them: a connected stream, dialling with a context
// and an optional interface pin, listening and accepting, datagram sockets, and moving bytes
// between two connections inside the kernel.
//
// Every socket is made in the calling thread's network namespace. Descriptors are handles: the
// product code passes them to a Poller (platform/socket/poller.h) and never calls the system
// with them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/netaddr.h"
#include "base/resolver.h"

namespace quilo::socket {

// Abort was called on the connection (or the context of a wait ended).
inline const base::Error ErrAborted = base::Error::New("connection aborted");

// An IP address and a port.
struct Address {
  base::IpAddress ip;
  uint16_t port = 0;
  friend bool operator==(const Address&, const Address&) = default;
};

// A connected TCP socket in blocking mode. One thread may read while another writes; Abort may
// come from any thread.
class Conn {
 public:
  Conn() = default;
  explicit Conn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  Conn(Conn&& o) noexcept : fd_(std::move(o.fd_)), aborted_(o.aborted_.load()) {}
  Conn& operator=(Conn&& o) noexcept;

  bool valid() const { return fd_.valid(); }

  // Up to buf.size() bytes, blocking until some arrive; 0 at the end of the stream. ErrAborted
  // once Abort was called, the system's error otherwise.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // All of data, blocking while the send buffer is full. ErrAborted once Abort was called.
  base::Error Write(std::span<const uint8_t> data);
  // Tells the peer nothing more will be written (it reads the end of the stream).
  void CloseWrite();
  // Makes blocked and later Read and Write calls fail at once with ErrAborted. The descriptor
  // stays open until the connection is destroyed, so its number cannot be reused meanwhile.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

  // Sends small segments at once instead of gathering them.
  void SetNoDelay();
  // Waits up to timeout until bytes can be read; false on timeout or when ctx ends first.
  bool WaitReadable(const base::Context& ctx, std::chrono::milliseconds timeout);
  // Copies up to buf.size() of the bytes waiting without taking them and without blocking; 0
  // when none are waiting or the read failed.
  size_t Peek(std::span<uint8_t> buf);

  // The local and the peer's address and port (mapped IPv4 addresses as IPv4); the system's
  // error when the socket has none.
  base::Result<Address> LocalAddress() const;
  base::Result<Address> PeerAddress() const;

  // The handle to watch in a Poller.
  int handle() const { return fd_.get(); }

 private:
  friend bool Splice(Conn& from, Conn& to);
  base::UniqueFd fd_;
  std::atomic<bool> aborted_{false};
};

// Moves bytes from one connection to the other through a kernel pipe, without copying them
// through this process, until from's end of stream (true) or a failure or abort of either
// (false). The end is not passed on: the caller decides (CloseWrite). A peer of to that reset
// fails the move without raising SIGPIPE.
bool Splice(Conn& from, Conn& to);

// Connects to address:port, giving up when ctx ends (ErrAborted with ctx's error). With
// bind_interface not 0 the socket is pinned to that interface before it connects
// (netif::ErrBindMismatch when the pin does not hold). The connection sends without delay.
base::Result<Conn> DialTcp(const base::Context& ctx, const base::IpAddress& address, uint16_t port,
                           uint32_t bind_interface = 0);
// The same, with hook called on the new socket before it connects (to pin it and check the pin);
// an error from the hook fails the dial with that error and nothing is sent.
base::Result<Conn> DialTcpWithHook(const base::Context& ctx, const base::IpAddress& address,
                                   uint16_t port, const base::SocketHook& hook);

struct ListenOptions {
  // The address need not be configured on an interface yet.
  bool freebind = false;
  // Accept never waits: it fails when no connection is waiting.
  bool nonblocking = false;
};

// A listening TCP socket.
class Listener {
 public:
  // Listens on address:port (0: any free port); port() then tells the one it got.
  static base::Result<Listener> Listen(const base::IpAddress& address, uint16_t port,
                                       ListenOptions options = {});
  Listener() = default;

  bool valid() const { return fd_.valid(); }
  uint16_t port() const { return port_; }

  struct Accepted {
    Conn conn;
    Address peer;
  };
  // The next connection and its peer's address, waiting for one unless the listener is
  // nonblocking. Fails when none is waiting (nonblocking), after Shutdown, or with the system's
  // error.
  base::Result<Accepted> Accept();
  // Wakes an Accept blocked on another thread; it and every later one fail.
  void Shutdown();

  // The handle to watch in a Poller (readable when a connection is waiting).
  int handle() const { return fd_.get(); }

 private:
  Listener(base::UniqueFd fd, uint16_t port) : fd_(std::move(fd)), port_(port) {}
  base::UniqueFd fd_;
  uint16_t port_ = 0;
};

struct UdpBindOptions {
  // An IPv6 socket carries IPv6 only, so that an IPv4 socket may take the same port.
  bool v6_only = false;
};

// A datagram socket that never blocks.
class UdpSocket {
 public:
  // A socket for both families (IPv4 peers travel as IPv4, and appear as such in RecvFrom),
  // pinned to bind_interface when not 0 (netif::ErrBindMismatch when the pin does not hold).
  static base::Result<UdpSocket> OpenDualStack(uint32_t bind_interface = 0);
  // A socket of address's family bound to address:port (0: any free port).
  static base::Result<UdpSocket> Bind(const base::IpAddress& address, uint16_t port,
                                      UdpBindOptions options = {});
  UdpSocket() = default;

  // The local port the socket is bound to; 0 when it is not bound or the query fails.
  uint16_t LocalPort() const;
  // Marks the packets the socket sends, for policy routing (needs the network administration
  // capability); 0 removes the mark.
  base::Error SetMark(uint32_t mark);

  // Sends one datagram to `to`. Fails when the system refuses it (a full queue drops it).
  base::Error SendTo(const Address& to, std::span<const uint8_t> payload);
  // One waiting datagram into buf (cut to buf.size()): its size and its source. An empty
  // optional when none is waiting.
  base::Result<std::optional<std::pair<size_t, Address>>> RecvFrom(std::span<uint8_t> buf);
  // Waits up to timeout until a datagram is waiting; false on timeout.
  bool WaitReadable(std::chrono::milliseconds timeout);

  // Bulk datagram traffic (QUIC), a batch per system call.
  //
  // Sends the datagrams of one batch to `to`: payload holds them back to back, each `segment`
  // bytes but the last, which may be shorter. One system call where the system segments the
  // batch itself (UDP segmentation offload), else one per datagram. Fails when the system
  // refuses it.
  base::Error SendSegments(const Address& to, std::span<const uint8_t> payload, size_t segment);
  // The most datagrams SendSegments takes in one batch, and the most bytes.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBatchBytes = 65000;
  // One datagram slot of RecvMany: the buffer, and what arrived in it.
  struct Datagram {
    std::span<uint8_t> buf;
    size_t size = 0;
    Address from;
    bool truncated = false;  // larger than buf: what is there is cut
  };
  // Waiting datagrams into the slots, as many as wait (up to slots.size()), in one system call;
  // how many arrived (0 when none is waiting).
  base::Result<size_t> RecvMany(std::span<Datagram> slots);
  // Asks for socket buffers of the given sizes (the system caps them) so that a burst of a fast
  // sender is not dropped at the socket.
  void SetBufferSizes(int receive, int send);

  // The handle to watch in a Poller (readable when a datagram is waiting).
  int handle() const { return fd_.get(); }

 private:
  UdpSocket(base::UniqueFd fd, bool v6) : fd_(std::move(fd)), v6_(v6) {}
  base::UniqueFd fd_;
  bool v6_ = false;  // of the IPv6 family: IPv4 peers are reached by mapped addresses
  // Set once the system refused segmentation offload; read and written by every sender.
  std::shared_ptr<std::atomic<bool>> no_gso_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quilo::socket
