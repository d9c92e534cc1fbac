// The Mieru companion: our client multiplexer of the Mieru protocol (proxyengine/mierumux),
// served to the first engine as a loopback SOCKS5 proxy whose every client is served to the end
// with the owned serving of serving.h. One companion of this family lives per process. The
// multiplexer never opens a socket by itself: it dials through the tunnel's protected network,
// which pins every socket with the installed protector (or refuses it) and owns it until the
// tunnel closes.
//
// Failures are the fixed errors of errors.h. Once the tunnel exists, a failed start hands it
// back (already closed once) with the error; a tunnel whose close failed keeps the running flag
// set, so no companion of this family starts again in this process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/resolver.h"
#include "base/task_group.h"
#include "service/enginelifetime/companion.h"
#include "service/enginelifetime/kit.h"
#include "service/mieru/network.h"
#include "service/mieru/platform.h"
#include "service/mieru/profile.h"
#include "service/mieru/serving.h"
#include "service/server/server.h"

namespace quilo::mieru {

// One companion. Safe to call from any thread.
class Tunnel final : public enginelifetime::Tunnel {
 public:
  ~Tunnel() override;  // CloseAndWait
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // "127.0.0.1:<port>" of the SOCKS5 listener; "" before it exists.
  std::string ProxyAddress() const override;
  // The server's host route, or empty.
  std::vector<std::string> RouteExclusions() const override;
  // Closes the listener, every owned socket (clients and underlays), waits for dials in flight
  // and for every serving task, then stops the SOCKS5 server and closes the multiplexer. Runs
  // once; every caller gets the stored result: nothing, or the joined errors of every recorded
  // failure (ErrCleanupIncomplete when the work ended abnormally). Only success clears the flag.
  base::Error CloseAndWait() override;
  void Close() { (void)CloseAndWait(); }

  // The tunnel's network lifetime (its sockets), for tests and benchmarks that count them.
  const NetworkLifetime& network() const { return *network_; }

 private:
  friend class Family;
  explicit Tunnel(std::string route_prefix);
  base::Error closeWork();
  void acceptLoop();

  const std::string route_prefix_;
  std::shared_ptr<NetworkLifetime> network_ = NetworkLifetime::New();
  // Set by the start before the tunnel is handed out, unchanged afterwards.
  std::unique_ptr<Multiplexer> mux_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<SocksServer> socks_;
  std::string proxy_address_;
  base::TaskGroup work_;  // the accept task and one task per client
  enginelifetime::TunnelClose close_;
};

struct Options {
  // Null: the process's default resolver at each start.
  std::shared_ptr<base::Resolver> resolver;
  // Tells the time of the resolution and dial deadlines and of the handshake time-outs.
  base::Clock* clock = &base::RealClock();
  // Members left empty take DefaultPlatform()'s.
  Platform platform;
};

// The family the tunnel engine starts Mieru companions from. All families share the kind's
// process-wide running flag and protector.
class Family final : public enginelifetime::MieruCompanion {
 public:
  explicit Family(Options options = {});

  // Installs (or with an empty function clears) the protector every later dial pins with.
  void SetSocketProtector(enginelifetime::SocketProtector protector) override;
  // Validates, resolves the server (IPv4, 5 s), takes the running flag, builds the client
  // profile, the multiplexer, the listener and the SOCKS5 server, and starts accepting.
  enginelifetime::StartResult Start(server::Server server) override;

 private:
  // Everything after the tunnel exists; on failure the tunnel has been closed once and comes
  // back with the error.
  enginelifetime::StartResult build(std::shared_ptr<Tunnel> tunnel, const ClientProfile& profile);

  Options options_;
};

}  // namespace quilo::mieru
