// What the outbound tests of the multiplexed and camouflaged protocols share: a test CA and a
// server certificate for 127.0.0.1, a TCP echo target on loopback, and a DialEnv that dials
// directly, so that an outbound can be driven without the engine or a namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/outbound.h"
#include "testing/peers/peers.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::datapath::testing {

inline const base::IpAddress kLoopback = *base::IpAddress::Parse("127.0.0.1");

// A TCP server on loopback that sends back what it gets and ends its side when the client does.
class TcpEcho {
 public:
  TcpEcho() {
    auto l = socket::Listener::Listen(kLoopback, 0);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto a = listener_.Accept();
        if (!a) return;
        std::lock_guard lock(mu_);
        auto conn = std::make_shared<socket::Conn>(std::move(a->conn));
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::vector<uint8_t> buf(16 * 1024);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n || *n == 0) break;
            if (conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
          }
          conn->CloseWrite();
        });
      }
    });
  }
  ~TcpEcho() {
    listener_.Shutdown();
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) c->Abort();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return listener_.port(); }
  Destination destination() const { return {kLoopback, "", port()}; }

 private:
  socket::Listener listener_;
  std::thread thread_;
  std::mutex mu_;  // guards conns_ and threads_
  std::vector<std::shared_ptr<socket::Conn>> conns_;
  std::vector<std::thread> threads_;
};

class LoopbackPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = tempdir::TempDir::Make("quilo-loopback-");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<tempdir::TempDir>(std::move(*dir));
    auto certs = peers::Certificates::Make(*dir_, {kLoopback}, "test.example");
    ASSERT_TRUE(certs) << certs.error().Text();
    certs_ = *certs;
    roots_ = std::make_shared<base::RootPool>();
    ASSERT_FALSE(roots_->AddPem(certs_.ca_pem));
  }

  DialEnv env() const {
    DialEnv e;
    e.roots = roots_;
    e.socket_options = [] { return SocketOptions{}; };
    e.resolve = [](const base::Context&,
                   const std::string&) -> base::Result<std::vector<base::IpAddress>> {
      return base::Fail(ErrDial);
    };
    e.dial = [](const base::Context& c,
                const Destination& d) -> base::Result<std::unique_ptr<Stream>> {
      return DialTcp(c, d.ip, d.port, SocketOptions{});
    };
    return e;
  }

  static TlsOutboundSettings testTls() {
    TlsOutboundSettings t;
    t.enabled = true;
    t.server_name = "test.example";
    return t;
  }

  // Writes text on s, half-closes, and reads until the end: what came back, or the error.
  static base::Result<std::string> RoundTrip(Stream& s, const std::string& text) {
    if (base::Error err = s.Write(text)) return base::Fail(err);
    s.CloseWrite();
    std::string got;
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = s.Read(buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return got;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  }

  std::unique_ptr<tempdir::TempDir> dir_;
  peers::Certificates certs_;
  std::shared_ptr<base::RootPool> roots_;
  TcpEcho echo_;
};

}  // namespace quilo::datapath::testing
