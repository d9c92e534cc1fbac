// Small socket helpers for network tests. They act in the calling thread's namespace, so call
// them from inside NetNamespace::Run or Start.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/netaddr.h"

namespace quilo::netns {

// The socket address of address:port; returns its length.
socklen_t ToSockaddr(const base::IpAddress& address, uint16_t port, sockaddr_storage& out);

// A TCP listener that accepts every connection and closes it at once.
class TcpListener {
 public:
  // Listens on address:port (port 0: any free port).
  static base::Result<TcpListener> Open(const base::IpAddress& address, uint16_t port = 0);
  TcpListener(TcpListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  TcpListener& operator=(TcpListener&& o) noexcept;
  ~TcpListener();
  uint16_t port() const { return port_; }
  // Accepts and closes the connections that are waiting; returns how many there were.
  int Drain();

 private:
  TcpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Connects to address:port and closes again; fails when the connection is refused, dropped or
// not made within timeout. When fsuid is given the socket is made with that file-system user
// id (the thread's, for this call only), as a process of that user would make it.
base::Error TcpConnect(const base::IpAddress& address, uint16_t port,
                       std::chrono::milliseconds timeout, std::optional<uint32_t> fsuid = {});

// A UDP server that sends every datagram back to its sender, on a thread of its own, until it is
// destroyed.
class UdpEcho {
 public:
  // Binds address:port (port 0: any free port) in the calling thread's namespace.
  static base::Result<std::unique_ptr<UdpEcho>> Open(const base::IpAddress& address,
                                                     uint16_t port = 0);
  ~UdpEcho();
  uint16_t port() const { return port_; }

 private:
  UdpEcho(int fd, int stop, uint16_t port);
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
};

// Sends one datagram to address:port and waits for an answer; fails when sending is refused or
// no answer comes within timeout.
base::Error UdpExchange(const base::IpAddress& address, uint16_t port,
                        std::chrono::milliseconds timeout);

// Sends one datagram to address:port from a new UDP socket bound to local_port (0: any, else
// with SO_REUSEADDR) and returns the socket's local port; 0 when the socket could not be made or
// bound. A send the firewall refuses is no failure here: what arrives is for the receiver to
// count.
uint16_t UdpSendFrom(const base::IpAddress& address, uint16_t port, uint16_t local_port);

// Sends payload to address:port in one send that the kernel segments into datagrams of segment
// bytes (the last one shorter), as a sender of bulk UDP does (UDP_SEGMENT); false when the send
// fails.
bool UdpSendSegmented(const base::IpAddress& address, uint16_t port, std::string_view payload,
                      uint16_t segment);

}  // namespace quilo::netns
