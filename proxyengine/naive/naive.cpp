/*
 * Opens tunnels to one proxy server with CONNECT requests over HTTP/2 or HTTP/3 and wraps each
 * accepted stream in a PaddedStream. New checks the settings first; the constructor then builds a
 * fixed pool of HTTP/2 clients, or none at all for QUIC. Dial prepares one request for both
 * transports, then either takes the next client in turn or goes to dialH3, which shares a single
 * QUIC connection made on demand and replaced once closed. Either way a status other than 200
 * becomes ErrRefused, and the reply's padding header decides how the stream is wrapped.
 */
#include "proxyengine/naive/naive.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "proxyengine/h3/h3.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/httpwire/tunnel.h"
#include "proxyengine/naive/padding.h"
#include "proxyengine/quic/server_dial.h"

namespace quilo::naive {
namespace {

// A header name HTTP/2 carries as given: a token, not one of the fields this outbound writes
// itself or the connection-specific ones HTTP/2 drops.
bool usableHeader(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // The comparison uses the lowered name, so "Host" and "TE" are refused too. Pseudo-headers such
  // as ":path" have already failed above, as a colon is not a token character.
  const std::string lower = base::AsciiLowered(name);
  for (std::string_view own :
       {"proxy-authorization", "padding", "host", "connection", "keep-alive", "proxy-connection",
        "transfer-encoding", "upgrade", "content-length", "te"}) {
    if (lower == own) return false;
  }
  return true;
}

// One QUIC connection to the server and its HTTP/3 session.
struct H3Link {
  std::shared_ptr<quic::Connection> conn;
  std::unique_ptr<h3::Session> session;
  ~H3Link() {
    // The session was made on conn, so it goes before the connection is closed.
    session.reset();
    if (conn) conn->Close();
  }
};

// Dial may run on several threads at once: next_ is atomic and h3_ has its own mutex, while the
// settings and auth_ do not change after construction.
class Naive final : public datapath::Outbound {
 public:
  Naive(std::string tag, datapath::NaiveSettings s, datapath::DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {
    // Replaces any ALPN list from the settings, so the server is offered just the protocol this
    // mode speaks.
    s_.tls.alpn = {s_.quic ? h3::kAlpn : "h2"};
    // Over QUIC one connection carries every tunnel: its streams do not block one another.
    for (int i = 0; i < (s_.quic ? 0 : s_.concurrency); ++i) {
      httpwire::H2Options o;
      o.dial = [this](const base::Context& ctx) -> base::Result<httpwire::Dialed> {
        auto conn = datapath::DialServer(ctx, env_, s_.server, &s_.tls, "naive");
        if (!conn) return base::Fail(conn.error());
        httpwire::Dialed d;
        d.stream = std::move(*conn);
        return d;
      };
      clients_.push_back(std::make_unique<httpwire::H2Client>(std::move(o)));
    }
    // A username or a password alone is enough for the header: user "u" with an empty password is
    // encoded as "u:".
    if (!s_.username.empty() || !s_.password.empty()) {
      std::string cred = s_.username + ":" + s_.password.Reveal();
      auth_ = base::Secret("Basic " + base::Base64Encode(cred));
      base::Secret(std::move(cred)).Clear();
    }
  }
  ~Naive() override {
    // The dial callbacks hold this and read env_ and s_, so the clients are shut down while those
    // members still exist.
    for (auto& c : clients_) (void)c->CloseAndWait();
    std::lock_guard lock(h3_mu_);
    h3_.reset();
  }

  const std::string& tag() const override { return tag_; }

  base::Result<std::unique_ptr<datapath::Stream>> Dial(const base::Context& ctx,
                                                       const datapath::Destination& dest) override {
    auto padding = NewPaddingValue();
    if (!padding) return base::Fail(padding.error());
    httpwire::Request r;
    r.method = "CONNECT";
    r.authority = dest.String();
    r.path.clear();
    if (!auth_.empty()) r.headers.push_back({"proxy-authorization", auth_.Reveal()});
    r.headers.push_back({kPaddingHeader, *padding});
    for (const auto& [name, value] : s_.extra_headers) r.headers.push_back({name, value});
    // Has to come before a client is picked: with QUIC clients_ is empty, and the modulo below
    // would divide by zero.
    if (s_.quic) return dialH3(ctx, dest, std::move(r));
    // With three clients, successive calls take 0, 1, 2 and then 0 again.
    httpwire::H2Client& client = *clients_[next_++ % clients_.size()];
    auto t = httpwire::OpenTunnel(ctx, client, std::move(r));
    const std::string where = "naive server " + s_.server.server + ": %w";
    if (!t) return base::Fail(base::Wrap(t.error(), where));
    if (t->status != 200) {
      std::string why = t->status == 407 ? " (the credentials)" : "";
      return base::Fail(base::Wrap(ErrRefused, "naive server " + s_.server.server +
                                                   ": %w: status " + std::to_string(t->status) +
                                                   why + " for " + dest.String()));
    }
    // The header's presence counts, not its value.
    const bool padded = httpwire::FindHeader(t->headers, kPaddingHeader).has_value();
    return std::unique_ptr<datapath::Stream>(
        std::make_unique<PaddedStream>(std::move(t->stream), padded));
  }

 private:
  // The request r as an HTTP/3 CONNECT on the shared QUIC connection.
  base::Result<std::unique_ptr<datapath::Stream>> dialH3(const base::Context& ctx,
                                                         const datapath::Destination& dest,
                                                         httpwire::Request r) {
    const std::string where = "naive server " + s_.server.server + ": %w";
    auto link = h3Link(ctx);
    if (!link) return base::Fail(base::Wrap(link.error(), where));
    h3::RequestHead head;
    head.method = "CONNECT";
    head.authority = r.authority;
    for (auto& [name, value] : r.headers) head.headers.emplace_back(name, std::move(value));
    auto ex = (*link)->session->Request(ctx, head, false);
    // The values include the Proxy-Authorization credentials, so they are wiped as soon as Request
    // returns, whether it failed or not.
    for (auto& [name, value] : head.headers) base::Wipe(value);
    if (!ex) return base::Fail(base::Wrap(ex.error(), where));
    const int status = (*ex)->response().status;
    if (status != 200) {
      std::string why = status == 407 ? " (the credentials)" : "";
      return base::Fail(base::Wrap(ErrRefused, "naive server " + s_.server.server +
                                                   ": %w: status " + std::to_string(status) + why +
                                                   " for " + dest.String()));
    }
    bool padded = false;
    for (const auto& [name, value] : (*ex)->response().headers) padded |= name == kPaddingHeader;
    return std::unique_ptr<datapath::Stream>(
        std::make_unique<PaddedStream>(std::move(*ex), padded));
  }

  // The live QUIC connection, dialled when there is none or the last one ended.
  base::Result<std::shared_ptr<H3Link>> h3Link(const base::Context& ctx) {
    // Callers that arrive during a dial wait here and then find the new link, instead of each
    // opening a connection of their own.
    std::lock_guard lock(h3_mu_);
    if (h3_ && !h3_->conn->Closed()) return h3_;
    // Dropped before the new dial, so a failed dial leaves h3_ empty and the next call tries
    // again.
    h3_.reset();
    quic::DialOptions o;
    o.alpn = h3::kAlpn;
    o.keep_alive = std::chrono::seconds(10);  // a quiet tunnel is not ended by the idle timeout
    auto conn = quic::DialServer(ctx, env_, s_.server, s_.tls, o);
    if (!conn) return base::Fail(conn.error());
    auto session = h3::Session::Client(ctx, *conn);
    // No H3Link owns the connection yet, so no destructor of one will close it; that has to happen
    // here.
    if (!session) {
      (*conn)->Close();
      return base::Fail(session.error());
    }
    auto link = std::make_shared<H3Link>();
    link->conn = std::move(*conn);
    link->session = std::move(*session);
    h3_ = std::move(link);
    return h3_;
  }

  std::string tag_;
  datapath::NaiveSettings s_;
  datapath::DialEnv env_;
  base::Secret auth_;  // the Proxy-Authorization value; empty without credentials
  std::vector<std::unique_ptr<httpwire::H2Client>> clients_;
  std::atomic<size_t> next_{0};
  std::mutex h3_mu_;  // guards h3_; held while its connection is dialled
  std::shared_ptr<H3Link> h3_;
};

}  // namespace

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag, datapath::NaiveSettings s,
                                                      datapath::DialEnv env) {
  if (base::Error err = datapath::CheckServer(s.server, "naive")) return base::Fail(err);
  if (!s.tls.enabled) return base::Fail(base::Wrap(ErrSettings, "%w: naive needs TLS"));
  if (s.tls.reality) return base::Fail(base::Wrap(ErrSettings, "%w: naive does not run Reality"));
  if (s.quic && env.detoured) {
    return base::Fail(base::Wrap(ErrSettings, "%w: naive over QUIC cannot run through a detour"));
  }
  // Zero or a negative count becomes 1, which keeps clients_ non-empty for the modulo in Dial.
  if (s.concurrency < 1) s.concurrency = 1;
  for (const auto& [name, value] : s.extra_headers) {
    // CR, LF and NUL are not allowed in an HTTP field value; one bad header refuses the whole
    // outbound.
    if (!usableHeader(name) || value.find_first_of("\r\n", 0) != std::string::npos ||
        value.find('\0') != std::string::npos) {
      return base::Fail(base::Wrap(ErrSettings, "%w: extra header \"" + name + "\""));
    }
  }
  return std::unique_ptr<datapath::Outbound>(
      std::make_unique<Naive>(std::move(tag), std::move(s), std::move(env)));
}

datapath::NaiveMaker Maker() {
  return [](std::string tag, datapath::NaiveSettings s, datapath::DialEnv env) {
    return New(std::move(tag), std::move(s), std::move(env));
  };
}

}  // namespace quilo::naive
