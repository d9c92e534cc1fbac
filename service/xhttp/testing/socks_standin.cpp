/*
 * Turns the one listener handed over for the inbound into a running SOCKS5 server and returns it
 * wrapped as an EngineInstance. The callable from Func drops the configuration text and forwards
 * to start, which checks the hand-over before serving. Dials happen later, when clients connect,
 * and update the counters through the captured pointer.
 */
#include "service/xhttp/testing/socks_standin.h"

#include "proxyengine/socks5/server.h"
#include "service/xhttp/errors.h"
#include "service/xhttp/profile.h"

namespace quilo::xhttp::testing {
namespace {

class ServedInstance : public EngineInstance {
 public:
  explicit ServedInstance(std::unique_ptr<socks5::Server> server) : server_(std::move(server)) {}
  base::Error CloseAndWait() override { return server_->CloseAndWait(); }

 private:
  std::unique_ptr<socks5::Server> server_;
};

}  // namespace

StartRetainedFunc SocksStandIn::Func() {
  return [this](std::string_view format, std::string_view,
                std::vector<second::HandedListener> listeners) {
    return start(format, std::move(listeners));
  };
}

RetainedStart SocksStandIn::start(std::string_view format,
                                  std::vector<second::HandedListener> listeners) {
  // The size is tested before listeners[0] is touched, so an empty vector fails here instead of
  // being indexed.
  if (format != "json" || listeners.size() != 1 || listeners[0].tag != kInboundTag ||
      !listeners[0].listener.valid()) {
    return {nullptr, ErrStartFailed};
  }
  socks5::ServeOptions options;
  options.connect = [this](const base::Context& ctx,
                           const socks5::Address& target) -> base::Result<socket::Conn> {
    ++dials_;
    base::Result<socket::Conn> conn = socket::DialTcpWithHook(
        ctx, target.ip, target.port, [](int fd) { return ProtectDialedSocket(fd); });
    // The dial is already in dials_, so one refusal leaves dials 1 and refused 1; other failures
    // change dials_ alone.
    if (!conn && base::Is(conn.error(), ErrSocketNotProtected)) ++refused_;
    return conn;
  };
  base::Result<std::unique_ptr<socks5::Server>> server =
      socks5::Server::Serve(std::move(listeners[0].listener), std::move(options));
  if (!server) return {nullptr, server.error()};
  ++served_;
  return {std::make_shared<ServedInstance>(std::move(*server)), {}};
}

}  // namespace quilo::xhttp::testing
