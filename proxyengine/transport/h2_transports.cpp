/*
 * Carries proxy streams as HTTP/2 requests over one client per transport. Each Open fills in a
 * request and passes it to the shared base, which sends it, checks the answer and returns the
 * exchange as a stream. The client is built before any server dial is known, so every Open puts
 * its own dial into the context values, where the client's dial hook finds it when a connection is
 * needed. The gRPC transport also wraps the stream in gun framing.
 */
#include "proxyengine/transport/h2_transports.h"

#include <atomic>

#include "proxyengine/httpwire/gun.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/httpwire/tunnel.h"
#include "proxyengine/transport/transport.h"

namespace quilo::transport {
namespace {

// The dial of the Open that is running, for the HTTP/2 client to reach the server with: the
// client dials only inside a request's round trip, on that request's thread.
const base::ContextKey<datapath::ServerDialFn> kDialKey;

// One HTTP/2 connection to the server shared by a transport's streams.
class H2Base : public datapath::StreamTransport {
 public:
  H2Base() {
    httpwire::H2Options o;
    o.dial = [](const base::Context& ctx) -> base::Result<httpwire::Dialed> {
      // The dial used is that of the Open whose request needs the connection; streams that find
      // one already up share it, whatever dial they brought.
      auto dial = ctx.Value(kDialKey);
      if (!dial) return base::Fail(base::Wrap(ErrHandshake, "%w: no dial for the connection"));
      auto s = (*dial)(ctx);
      if (!s) return base::Fail(s.error());
      httpwire::Dialed d;
      d.stream = std::move(*s);
      return d;
    };
    client_ = std::make_unique<httpwire::H2Client>(std::move(o));
  }

  std::vector<std::string> Alpn() const override { return {"h2"}; }
  void Close() override { (void)client_->CloseAndWait(); }

 protected:
  // Opens the exchange of request; ErrHandshake unless the answer is 200.
  base::Result<std::unique_ptr<datapath::Stream>> open(const base::Context& ctx,
                                                       const datapath::ServerDialFn& dial,
                                                       httpwire::Request request,
                                                       std::string_view what) {
    // Built on Background, so it carries the dial but neither the end nor the values of ctx, which
    // goes to OpenTunnel separately. The dial is copied to the heap and does not depend on the
    // caller's reference.
    const base::Context values =
        base::WithValue(base::Context::Background(), kDialKey,
                        std::make_shared<const datapath::ServerDialFn>(dial));
    auto t = httpwire::OpenTunnel(ctx, *client_, std::move(request), values);
    if (!t) return base::Fail(t.error());
    if (t->status != 200) {
      return base::Fail(base::Wrap(ErrHandshake, std::string(what) + " server answered " +
                                                     std::to_string(t->status) + ": %w"));
    }
    // A gRPC server can answer 200 and still refuse the call, with grpc-status among the response
    // headers. A call that goes on has no such header yet, so its absence is no error.
    if (auto status = httpwire::FindHeader(t->headers, "grpc-status"); status && *status != "0") {
      return base::Fail(base::Wrap(ErrHandshake, std::string(what) + " server failed the call (" +
                                                     std::string(*status) + "): %w"));
    }
    return std::unique_ptr<datapath::Stream>(std::move(t->stream));
  }

  std::unique_ptr<httpwire::H2Client> client_;
};

class HttpTransport final : public H2Base {
 public:
  HttpTransport(const datapath::TransportSettings& s, const datapath::TransportTarget& target)
      : path_(RequestPath(s.path)) {
    for (const std::string& h : s.host) {
      if (!h.empty()) hosts_.push_back(HostHeader(target, h));
    }
    // With no usable host in the settings the server's own name is used. hosts_ is therefore never
    // empty, which the modulo in Open relies on.
    if (hosts_.empty()) hosts_.push_back(HostHeader(target, target.host));
  }

  base::Result<std::unique_ptr<datapath::Stream>> Open(
      const base::Context& ctx, const datapath::ServerDialFn& dial) override {
    httpwire::Request r;
    r.method = "PUT";
    // Each stream names one of the hosts in turn.
    r.authority = hosts_[next_++ % hosts_.size()];
    r.path = path_;
    return open(ctx, dial, std::move(r), "http");
  }

 private:
  std::string path_;
  std::vector<std::string> hosts_;
  // Atomic, so that Opens on several threads each draw a count of their own.
  std::atomic<size_t> next_{0};
};

class GrpcTransport final : public H2Base {
 public:
  GrpcTransport(const datapath::TransportSettings& s, const datapath::TransportTarget& target)
      : path_(httpwire::GunPath(s.service_name)), authority_(HostHeader(target, target.host)) {}

  base::Result<std::unique_ptr<datapath::Stream>> Open(
      const base::Context& ctx, const datapath::ServerDialFn& dial) override {
    httpwire::Request r;
    r.method = "POST";
    r.authority = authority_;
    r.path = path_;
    r.headers = {{"content-type", "application/grpc"}};
    auto s = open(ctx, dial, std::move(r), "grpc");
    if (!s) return s;
    // The gun stream takes ownership of the raw one, so closing or destroying it is the caller's
    // only duty.
    return std::unique_ptr<datapath::Stream>(std::make_unique<httpwire::GunStream>(std::move(*s)));
  }

 private:
  std::string path_;
  std::string authority_;
};

}  // namespace

std::shared_ptr<datapath::StreamTransport> NewHttp(const datapath::TransportSettings& s,
                                                   const datapath::TransportTarget& target) {
  return std::make_shared<HttpTransport>(s, target);
}

std::shared_ptr<datapath::StreamTransport> NewGrpc(const datapath::TransportSettings& s,
                                                   const datapath::TransportTarget& target) {
  return std::make_shared<GrpcTransport>(s, target);
}

}  // namespace quilo::transport
