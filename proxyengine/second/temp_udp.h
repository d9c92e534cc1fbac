// A SOCKS UDP association of the second engine: the temporary UDP socket a UDP ASSOCIATE opened,
// the client's TCP control connection that asked for it, and the one source whose datagrams are
// taken.
//
// The association owns both sockets and counts every input or output operation in flight. It
// retires when the client's control connection ends, on Close, after a failed handshake reply,
// or after an idle period (SetTimeout) without a datagram read from the client or written to it:
// the check is made once per period, so an association lives between one and two periods after
// its last datagram, and exactly one period after SetTimeout when there was none. Retiring it
// closes the control connection and the UDP socket (a blocked operation returns then), waits for
// the operations in flight and records the close result; after that every operation fails with
// lifetime::ErrConnectionClosed.
//
// The expected remote: a client that named its own IP (not the unspecified address) is taken only
// from that IP and port; otherwise from the control connection's IP, and the first datagram from
// that IP fixes the port. Datagrams from anywhere else are dropped.
//
// Locks: mu_ guards the lifetime's state, remote_mu_ the expected remote; neither is held during
// socket input or output or while waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/event.h"
#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/packet_socket.h"

namespace quilo::second {

// A socket close or the lifetime's task ended abnormally (contained).
inline const base::Error ErrTempUdpCleanupIncomplete =
    base::Error::New("temporary UDP native cleanup incomplete");

class TempUdpConn {
 public:
  // Starts the lifetime's task; there is no idle time-out until SetTimeout. control stays
  // valid until Close (or the end of the lifetime) has returned.
  TempUdpConn(std::unique_ptr<PacketSocket> packet, lifetime::Connection& control,
              socket::Address expected, base::Clock& clock);
  // Close, and joins the lifetime's task.
  ~TempUdpConn();
  TempUdpConn(const TempUdpConn&) = delete;
  TempUdpConn& operator=(const TempUdpConn&) = delete;

  // The next datagram from the expected remote (others are dropped): its size, cut to buf.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // One datagram to the expected remote.
  base::Error Write(std::span<const uint8_t> data);
  // One datagram from anyone, unfiltered; no activity.
  base::Result<std::pair<size_t, socket::Address>> ReadFrom(std::span<uint8_t> buf);
  // One datagram to `to`; no activity.
  base::Error WriteTo(std::span<const uint8_t> data, const socket::Address& to);
  socket::Address RemoteAddr() const;
  socket::Address LocalAddr() const { return packet_->LocalAddr(); }
  // The idle period from now on; 0 or less retires the association at once.
  void SetTimeout(std::chrono::nanoseconds interval);
  // Retires the association without waiting.
  void Retire();
  bool IsRetired() const;
  // Retires, waits for the cleanup; every call returns the same result.
  base::Error Close();

 private:
  bool admit();
  void release();
  void active();
  void retireLocked();
  void run();

  std::unique_ptr<PacketSocket> packet_;
  lifetime::Connection& control_;
  base::Clock& clock_;

  mutable std::mutex remote_mu_;  // guards remote_
  socket::Address remote_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool retired_ = false;
  std::chrono::nanoseconds interval_{0};
  std::optional<base::MonoTime> next_check_;
  bool activity_ = false;
  bool fired_ = false;  // the idle timer's call came
  bool alarm_armed_ = false;
  base::Timer alarm_;  // made by the first SetTimeout
  int io_ = 0;
  base::Error close_err_;
  base::Event done_;
  std::thread task_;
};

}  // namespace quilo::second
