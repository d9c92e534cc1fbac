/*
 * Fakes a client multiplexer in memory, so that tests can play the server without a network beyond
 * loopback. Opening a stream makes a loopback TCP pair: the near end goes to the code under test
 * inside the stream, the far end is queued in the shared record, where the test collects it.
 * Associations carry no socket at all, just two queues that the test fills and drains directly.
 * Changes to the record are made under its mutex and announced afterwards, so a test thread can
 * wait for what the serving thread does.
 */
#include "service/mieru/testing/fake_platform.h"

#include "proxyengine/second/dialer.h"

namespace quilo::mieru::testing {
namespace {

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

class FakeStream final : public mierumux::Stream {
 public:
  FakeStream(std::unique_ptr<lifetime::Connection> conn, const FakeMuxOptions& options)
      : conn_(std::move(conn)),
        remote_(options.remote),
        bound_(options.bound),
        close_error_(options.stream_close) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }
  // The real connection is closed first, so the far end sees the close even when the configured
  // error is returned in place of the actual result.
  base::Error Close() override {
    base::Error err = conn_->Close();
    return close_error_ ? close_error_ : err;
  }
  socket::Address RemoteAddress() const override { return remote_; }
  std::optional<socks5::Address> BoundAddress() const override { return bound_; }

 private:
  std::unique_ptr<lifetime::Connection> conn_;
  socket::Address remote_;
  socks5::Address bound_;
  base::Error close_error_;
};

}  // namespace

server::Server MieruProfile() {
  server::Server s;
  s.protocol = server::Protocol::kMieru;
  s.address = "192.0.2.7";
  s.port = 8964;
  s.username = "user";
  s.password = "pass";
  s.mieru = server::MieruOptions{.profile = "default",
                                 .transport = "TCP",
                                 .mtu = 1400,
                                 .multiplexing = "MULTIPLEXING_LOW",
                                 .handshake_mode = "HANDSHAKE_STANDARD"};
  return s;
}

// Dialing before accepting on one thread does not deadlock: the system completes the TCP handshake
// from the listen backlog. The dialing end becomes near, the accepted one far.
base::Result<LoopbackPair> MakeLoopbackPair() {
  auto listener = socket::Listener::Listen(kLoopback, 0);
  if (!listener) return base::Fail(listener.error());
  auto near = socket::DialTcp(base::Context(), kLoopback, listener->port());
  if (!near) return base::Fail(near.error());
  auto far = listener->Accept();
  if (!far) return base::Fail(far.error());
  return LoopbackPair{std::make_unique<second::TcpConnection>(std::move(*near)),
                      std::move(far->conn)};
}

// Returns fewer than n bytes when the peer ends, a read fails or a minute passes without data, so
// callers compare the content rather than check an error.
std::string ReadN(socket::Conn& conn, size_t n) {
  std::string out;
  std::vector<uint8_t> buf(n);
  while (out.size() < n && conn.WaitReadable(base::Context(), std::chrono::minutes(1))) {
    // Capped at what is still missing, so later bytes stay in the socket for the next call: with n
    // = 10 and 4 bytes read, this asks for 6.
    auto got = conn.Read(std::span(buf.data(), n - out.size()));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  return out;
}

base::Error FakeAssociation::WritePacket(std::span<const uint8_t> packet) {
  if (Closed()) return lifetime::ErrConnectionClosed;
  return sent.Push(std::string(reinterpret_cast<const char*>(packet.data()), packet.size()));
}

base::Result<size_t> FakeAssociation::ReadPacket(std::span<uint8_t> buf) {
  base::Result<std::string> packet = received.Pop(base::Context());
  if (!packet) return base::Fail(lifetime::ErrConnectionClosed);
  // The packet has already left the queue, so one that does not fit is lost, not cut or retried.
  if (packet->size() > buf.size()) return base::Fail(mierumux::ErrPacketSize);
  std::copy(packet->begin(), packet->end(), buf.begin());
  return packet->size();
}

// Leaves closed_ unset: Closed() still reports false, and a later Close() succeeds as the first
// one.
void FakeAssociation::Abort() { received.Close(); }

base::Error FakeAssociation::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return lifetime::ErrConnectionClosed;
    closed_ = true;
  }
  received.Close();
  sent.Close();
  return {};
}

bool FakeAssociation::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<socket::Conn> MuxRecord::TakeServerEnd() {
  std::unique_lock lock(mu);
  // The predicate is checked under the lock before waiting, so an end queued earlier is returned
  // at once.
  if (!changed.wait_for(lock, std::chrono::minutes(1), [&] { return !server_ends.empty(); })) {
    return std::nullopt;
  }
  socket::Conn conn = std::move(server_ends.front());
  server_ends.pop_front();
  return conn;
}

base::Result<std::shared_ptr<mierumux::Stream>> FakeMux::OpenStream(
    const base::Context&, const socks5::Address& destination) {
  // Refused before anything is recorded, so the record's streams stay empty after a failed open.
  if (options_.open_error) return base::Fail(options_.open_error);
  base::Result<LoopbackPair> pair = MakeLoopbackPair();
  if (!pair) return base::Fail(pair.error());
  auto stream = std::make_shared<FakeStream>(std::move(pair->near), options_);
  {
    std::lock_guard lock(record_->mu);
    record_->streams.push_back(destination);
    record_->server_ends.push_back(std::move(pair->far));
  }
  record_->changed.notify_all();
  return std::shared_ptr<mierumux::Stream>(std::move(stream));
}

base::Result<std::shared_ptr<mierumux::Association>> FakeMux::OpenAssociation(
    const base::Context&) {
  if (options_.open_error) return base::Fail(options_.open_error);
  auto association = std::make_shared<FakeAssociation>(options_.udp_bound);
  {
    std::lock_guard lock(record_->mu);
    record_->associations.push_back(association);
  }
  record_->changed.notify_all();
  return std::shared_ptr<mierumux::Association>(std::move(association));
}

base::Error FakeMux::Close() {
  {
    std::lock_guard lock(record_->mu);
    ++record_->closes;
  }
  record_->changed.notify_all();
  return options_.close_error;
}

}  // namespace quilo::mieru::testing
