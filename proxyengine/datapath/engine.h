// The proxy engine's data path: the TUN inbound with the system stack, the route rules, the DNS
// servers and the outbounds, started from a run configuration and closed as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/resolver.h"
#include "proxyengine/config/options.h"
#include "proxyengine/datapath/outbound.h"
#include "platform/tun/tun.h"

namespace quilo::datapath {

inline const base::Error ErrEngineConfig = base::Error::New("engine configuration not runnable");
inline const base::Error ErrUnsupported = base::Error::New("not supported by this engine");
inline const base::Error ErrEngineClose = base::Error::New("engine close incomplete");

struct TunConfig {
  std::string name;
  std::vector<tun::Address> addresses;
  uint32_t mtu = 9000;
  bool auto_route = false;
  std::vector<base::IpPrefix> route_exclude;
  config::TunStack stack = config::TunStack::kSystem;
};

struct DnsServerConfig {
  config::DNSServerType type = config::DNSServerType::kLocal;
  std::string tag;
  std::string server;
  uint16_t port = 443;
  std::string path = "/dns-query";
  std::string detour;  // outbound tag; "" means the route's final outbound
};

struct RuleConfig {
  config::RuleAction action = config::RuleAction::kRoute;
  std::string outbound;  // for kRoute
  std::vector<std::string> protocol;
  bool ip_is_private = false;
  std::vector<base::IpPrefix> ip_cidr;
  std::vector<std::string> domain;
};

struct DirectSettings {};
// An outbound type this engine validates but cannot run; Start refuses it with reason.
struct UnsupportedSettings {
  std::string reason;
};

struct OutboundConfig {
  std::string type;
  std::string tag;
  std::string detour;  // the outbound the server is dialled through; "" directly
  std::variant<DirectSettings, SocksSettings, HttpSettings, ShadowsocksSettings, TrojanSettings,
               VlessSettings, NaiveSettings, UnsupportedSettings, VmessSettings,
               AnyTlsSettings, ShadowTlsSettings, SnellSettings,
               Hysteria2Settings, TuicSettings>
      settings;
};

struct RunConfig {
  std::optional<TunConfig> tun;
  std::vector<DnsServerConfig> dns_servers;
  std::string dns_final;
  std::string dns_strategy;
  std::vector<RuleConfig> rules;
  std::string final_outbound;  // "" means the first outbound
  bool auto_detect_interface = false;
  std::string default_domain_resolver;
  std::vector<OutboundConfig> outbounds;
};

// What the process gives the engine beyond its configuration.
struct Environment {
  std::shared_ptr<const base::RootPool> roots;  // TLS trust; null means the system's roots
  // For "local" and for server names; null means the process default. With
  // auto_detect_interface its sockets are pinned to the default interface through
  // WithSocketHook; a resolver that cannot take the hook fails those lookups (ErrNoBypass).
  std::shared_ptr<base::Resolver> resolver;
  // The clock of the wait for a connection dialled at its SYN to be accepted; null: the real one.
  base::Clock* clock = nullptr;
  uint32_t route_table = 2022;                  // the TUN's policy-routing table
  uint32_t rule_priority = 9000;
  // Makes "naive" outbounds (proxyengine/naive's Maker); null: such an outbound refuses to start
  // (ErrUnsupported).
  NaiveMaker naive;
  // Makes "hysteria2" outbounds (proxyengine/hysteria2's Maker); null: such an outbound refuses
  // to start (ErrUnsupported).
  Hysteria2Maker hysteria2;
  // Makes the stream transports ("ws", ...) of outbounds that name one (proxyengine/transport's
  // Maker); null: such an outbound refuses to start (ErrUnsupported).
  TransportMaker transports;
};

// Counts of what a running engine holds, for tests and diagnostics.
struct EngineStats {
  size_t tcp_sessions = 0;      // translations in the stack's table
  size_t connections = 0;       // connections being served
  size_t udp_associations = 0;  // UDP flows with a socket
};

class Engine {
 public:
  // Builds and starts everything in the calling thread's network namespace; on failure closes
  // what was opened and returns the error (ErrEngineConfig, ErrUnsupported, or the system's).
  static base::Result<std::unique_ptr<Engine>> Start(const base::Context& ctx, RunConfig config,
                                                     Environment env = {});
  virtual ~Engine() = default;
  // The TUN interface's index (0 without a TUN inbound); its name is the configuration's.
  virtual uint32_t TunIndex() const = 0;
  // What the engine holds right now; any thread, any time before the engine is destroyed.
  virtual EngineStats Stats() const = 0;
  // Closes every listener, socket and task and removes the TUN. The first caller does the work;
  // every caller gets its result (ErrEngineClose joined with the causes when a part failed).
  virtual base::Error CloseAndWait() = 0;
};

}  // namespace quilo::datapath
