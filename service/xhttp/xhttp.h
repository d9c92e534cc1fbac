// The XHTTP companion: VLESS over XHTTP, or over plain TCP with Reality, served to the first
// engine as a loopback SOCKS5 proxy by an instance of the second engine. One companion of this
// kind lives per process; every socket the second engine dials while a protector is installed is
// pinned by it or refused.
//
// Failures are the fixed errors of errors.h. A start whose own clean-up failed hands its tunnel
// back with the error, to be closed again later; a tunnel whose close failed keeps the running
// flag set, so no companion of this kind starts again in this process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/resolver.h"
#include "proxyengine/second/instance.h"
#include "service/enginelifetime/companion.h"
#include "service/enginelifetime/kit.h"
#include "service/server/server.h"

namespace quilo::xhttp {

// A started (or half-started) engine instance: the one thing left to do with it is close it.
class EngineInstance {
 public:
  virtual ~EngineInstance() = default;
  // Closes the instance and everything it owns, waits for it; runs once, every call returns the
  // stored result.
  virtual base::Error CloseAndWait() = 0;
};

// What a retained start hands back: an instance whenever one was made (also with an error; the
// caller must close it), and the start's error.
struct RetainedStart {
  std::shared_ptr<EngineInstance> instance;
  base::Error error;
};

// Starts an engine instance from a configuration (format "json") and the listening sockets its
// inbounds serve on, by tag, instead of listening themselves: the port stays ours from the
// reservation to the serving.
using StartRetainedFunc =
    std::function<RetainedStart(std::string_view format, std::string_view config,
                                std::vector<second::HandedListener> listeners)>;

// The second engine's retained start: the default of Options::start_retained.
RetainedStart StartSecondEngine(std::string_view format, std::string_view config,
                                std::vector<second::HandedListener> listeners);

// The control hook of the second engine's dialer, installed by the first Family: consults the
// kind's protector for a socket about to connect. Nothing when none is installed or it pinned the
// socket; ErrSocketNotProtected when it refused (the dialer then must not connect the socket).
base::Error ProtectDialedSocket(int64_t socket);

// One running companion.
class Tunnel final : public enginelifetime::Tunnel {
 public:
  Tunnel(std::shared_ptr<EngineInstance> instance, std::string proxy_address,
         std::string route_prefix);

  std::string ProxyAddress() const override { return proxy_address_; }
  std::vector<std::string> RouteExclusions() const override;
  // Closes the engine instance: ErrCleanupFailed when that fails (the running flag stays set),
  // ErrCleanupIncomplete when the close ended abnormally.
  base::Error CloseAndWait() override;
  void Close() { (void)CloseAndWait(); }

 private:
  std::shared_ptr<EngineInstance> instance_;
  const std::string proxy_address_;
  const std::string route_prefix_;
  enginelifetime::TunnelClose close_;
};

struct Options {
  // Null: the process's default resolver at each start.
  std::shared_ptr<base::Resolver> resolver;
  // Tells the resolution deadline's time.
  base::Clock* clock = &base::RealClock();
  // Null: StartSecondEngine.
  StartRetainedFunc start_retained;
};

// The family the tunnel engine starts XHTTP companions from. All families share the kind's
// process-wide running flag and protector.
class Family final : public enginelifetime::XHTTPCompanion {
 public:
  explicit Family(Options options = {});

  // Installs (or with an empty function clears) the protector that every socket the second
  // engine dials consults.
  void SetSocketProtector(enginelifetime::SocketProtector protector) override;
  // Validates the VLESS XHTTP profile, resolves its server, takes the running flag and starts
  // the engine instance.
  enginelifetime::StartResult Start(server::Server server) override;
  // The same for a VLESS profile over plain TCP with Reality.
  enginelifetime::StartResult StartTCPReality(server::Server server) override;

 private:
  enginelifetime::StartResult startValidated(server::Server server);
  // The instance serving the profile: (instance or none, proxy address, error).
  struct Engine {
    std::shared_ptr<EngineInstance> instance;
    std::string proxy_address;
    base::Error error;
  };
  Engine startEngine(const server::Server& server);

  Options options_;
};

}  // namespace quilo::xhttp
