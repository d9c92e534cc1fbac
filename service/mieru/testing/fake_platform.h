// Fakes of the Mieru companion's multiplexer, for tests that run the companion and its SOCKS5
// serving (on real loopback sockets) without a Mieru server. Each stream the fake opens is one
// end of a loopback TCP pair whose other end the test plays the server on; associations are
// packet queues. Everything the fake is asked is recorded in one shared MuxRecord.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "platform/socket/socket.h"
#include "service/mieru/platform.h"
#include "service/server/server.h"

namespace quilo::mieru::testing {

// A valid Mieru profile for 192.0.2.7:8964: TCP, MTU 1400, MULTIPLEXING_LOW, standard handshake.
server::Server MieruProfile();

// Both ends of a fresh loopback TCP connection: the companion's as a lifetime connection, and
// the test's.
struct LoopbackPair {
  std::unique_ptr<lifetime::Connection> near;
  socket::Conn far;
};
base::Result<LoopbackPair> MakeLoopbackPair();

// Reads exactly n bytes from conn (less when it ends or a real minute passes).
std::string ReadN(socket::Conn& conn, size_t n);

// A connection whose close fails with a given error after really closing.
class FailingClose final : public lifetime::Connection {
 public:
  FailingClose(std::unique_ptr<lifetime::Connection> conn, base::Error err)
      : conn_(std::move(conn)), err_(std::move(err)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }
  base::Error Close() override {
    (void)conn_->Close();
    return err_;
  }

 private:
  std::unique_ptr<lifetime::Connection> conn_;
  base::Error err_;
};

class FakeAssociation final : public mierumux::Association {
 public:
  explicit FakeAssociation(socks5::Address bound) : bound_(std::move(bound)) {}
  base::Error WritePacket(std::span<const uint8_t> packet) override;
  base::Result<size_t> ReadPacket(std::span<uint8_t> buf) override;
  socks5::Address BoundAddress() const override { return bound_; }
  socket::Address RemoteAddress() const override { return {}; }
  void Abort() override;
  base::Error Close() override;

  // What the companion sent, packet by packet; and the server's side of the queue.
  base::Queue<std::string> sent;
  base::Queue<std::string> received;
  bool Closed() const;

 private:
  socks5::Address bound_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

struct MuxRecord {
  mutable std::mutex mu;
  std::condition_variable_any changed;

  std::vector<socks5::Address> streams;  // destinations, in order
  std::deque<socket::Conn> server_ends;  // the test's end of each stream, to take
  std::vector<std::shared_ptr<FakeAssociation>> associations;
  int closes = 0;

  // Waits (up to a real minute, so that a broken test fails) until pred holds under mu.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(1), pred);
  }
  // The test's end of the next stream, waiting for it to be opened.
  std::optional<socket::Conn> TakeServerEnd();
};

struct FakeMuxOptions {
  base::Error open_error;    // OpenStream and OpenAssociation fail with it
  base::Error stream_close;  // each stream's close fails with it (after closing)
  socks5::Address bound{base::IpAddress::V4({198, 18, 0, 9}), "", 4321};
  socket::Address remote{base::IpAddress::V4({192, 0, 2, 7}), 8964};
  // The association's bound address.
  socks5::Address udp_bound{base::IpAddress::V4({0, 0, 0, 0}), "", 0};
  base::Error close_error;  // the multiplexer's own close result
};

class FakeMux final : public Multiplexer {
 public:
  FakeMux(std::shared_ptr<MuxRecord> record, FakeMuxOptions options)
      : record_(std::move(record)), options_(std::move(options)) {}
  base::Result<std::shared_ptr<mierumux::Stream>> OpenStream(
      const base::Context& ctx, const socks5::Address& destination) override;
  base::Result<std::shared_ptr<mierumux::Association>> OpenAssociation(
      const base::Context& ctx) override;
  base::Error Close() override;

 private:
  std::shared_ptr<MuxRecord> record_;
  FakeMuxOptions options_;
};

}  // namespace quilo::mieru::testing
