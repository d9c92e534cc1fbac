#include "proxyengine/naive/naive.h"

#include <atomic>
#include <vector>

#include "base/ascii.h"
#include "base/encoding.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/httpwire/tunnel.h"
#include "proxyengine/naive/padding.h"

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
  const std::string lower = base::AsciiLowered(name);
  for (std::string_view own :
       {"proxy-authorization", "padding", "host", "connection", "keep-alive", "proxy-connection",
        "transfer-encoding", "upgrade", "content-length", "te"}) {
    if (lower == own) return false;
  }
  return true;
}

class Naive final : public datapath::Outbound {
 public:
  Naive(std::string tag, datapath::NaiveSettings s, datapath::DialEnv env)
      : tag_(std::move(tag)), s_(std::move(s)), env_(std::move(env)) {
    s_.tls.alpn = {"h2"};
    for (int i = 0; i < s_.concurrency; ++i) {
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
    if (!s_.username.empty() || !s_.password.empty()) {
      std::string cred = s_.username + ":" + s_.password.Reveal();
      auth_ = base::Secret("Basic " + base::Base64Encode(cred));
      base::Secret(std::move(cred)).Clear();
    }
  }
  ~Naive() override {
    for (auto& c : clients_) (void)c->CloseAndWait();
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
    const bool padded = httpwire::FindHeader(t->headers, kPaddingHeader).has_value();
    return std::unique_ptr<datapath::Stream>(
        std::make_unique<PaddedStream>(std::move(t->stream), padded));
  }

 private:
  std::string tag_;
  datapath::NaiveSettings s_;
  datapath::DialEnv env_;
  base::Secret auth_;  // the Proxy-Authorization value; empty without credentials
  std::vector<std::unique_ptr<httpwire::H2Client>> clients_;
  std::atomic<size_t> next_{0};
};

}  // namespace

base::Result<std::unique_ptr<datapath::Outbound>> New(std::string tag, datapath::NaiveSettings s,
                                                      datapath::DialEnv env) {
  if (base::Error err = datapath::CheckServer(s.server, "naive")) return base::Fail(err);
  if (!s.tls.enabled) return base::Fail(base::Wrap(ErrSettings, "%w: naive needs TLS"));
  if (s.tls.reality) return base::Fail(base::Wrap(ErrSettings, "%w: naive does not run Reality"));
  if (s.concurrency < 1) s.concurrency = 1;
  for (const auto& [name, value] : s.extra_headers) {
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
