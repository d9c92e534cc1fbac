// DNS for the tunnel: the messages the hijack answers, and the servers queries go to ("local"
// through the process's resolver, "https" through an outbound), with the engine's strategy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/resolver.h"
#include "proxyengine/datapath/outbound.h"

namespace quilo::datapath {

inline const base::Error ErrDns = base::Error::New("dns query failed");

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;

struct DnsQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;  // lower case, no trailing dot
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t question_end = 0;  // where the question ends in the message
};

// A standard query with one question (QR clear, opcode 0); nothing otherwise.
std::optional<DnsQuery> ParseQuery(std::span<const uint8_t> message);
// A query message for name and type with the given id (recursion desired).
base::Result<std::vector<uint8_t>> BuildQuery(std::string_view name, uint16_t type, uint16_t id);
// An answer to query with rcode and the addresses of the query's type, each with ttl.
std::vector<uint8_t> BuildAnswer(std::span<const uint8_t> query, const DnsQuery& q, uint8_t rcode,
                                 const std::vector<base::IpAddress>& addresses, uint32_t ttl);
// The rcode and the addresses of type (following aliases) of the answer to the query (id, name,
// type); an answer to another query fails.
base::Result<std::pair<uint8_t, std::vector<base::IpAddress>>> ParseAnswer(
    std::span<const uint8_t> message, uint16_t id, std::string_view name, uint16_t type);

class DnsServer {
 public:
  virtual ~DnsServer() = default;
  // Answers query (a whole message); the answer carries the query's id.
  virtual base::Result<std::vector<uint8_t>> Exchange(const base::Context& ctx,
                                                      std::span<const uint8_t> query) = 0;
  // Addresses of name.
  virtual base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx,
                                                            const std::string& name,
                                                            base::Resolver::Want want);
};

// The engine's own lookups could not be kept out of the tunnel.
inline const base::Error ErrNoBypass =
    base::Error::New("the engine's name lookup cannot bypass the tunnel");

// Resolves through the resolver given (the process's default when null), A and AAAA only. With
// pin set, every socket the resolver opens passes through pin first (so that the engine's own
// lookups bypass the tunnel); a resolver that cannot take it fails each lookup at once with
// ErrNoBypass rather than asking through the tunnel.
std::unique_ptr<DnsServer> NewLocalDns(std::shared_ptr<base::Resolver> resolver,
                                       base::SocketHook pin = {});

struct HttpsDnsSettings {
  std::string server;  // IP literal or name
  uint16_t port = 443;
  std::string path = "/dns-query";
};
// DNS over HTTPS (RFC 8484, POST) through dial (the detour's outbound), verified with roots
// (the system's when null). A server name is resolved with resolve.
std::unique_ptr<DnsServer> NewHttpsDns(HttpsDnsSettings settings, Outbound* detour,
                                       std::shared_ptr<const base::RootPool> roots,
                                       std::function<base::Result<std::vector<base::IpAddress>>(
                                           const base::Context&, const std::string&)>
                                           resolve);

// The body of one HTTP/1.1 answer read from s: framed by Content-Length, by chunked transfer
// coding (the trailer is read and dropped) or by the end of the stream. An answer other than 200,
// a malformed one, or a body above max bytes fails with ErrDns.
base::Result<std::string> ReadHttpBody(Stream& s, size_t max);

enum class Strategy { kAsIs, kPreferV4, kPreferV6, kV4Only, kV6Only };
base::Result<Strategy> ParseStrategy(const std::string& text);

// Answers the tunnel's queries with the final server, keeping to the strategy: with ipv4_only an
// AAAA query is answered empty without asking anyone (and A with ipv6_only).
class DnsRouter {
 public:
  DnsRouter(DnsServer* final_server, Strategy strategy)
      : final_(final_server), strategy_(strategy) {}
  // An answer for the message; a query that fails is answered SERVFAIL. Nothing when the message
  // is not a query.
  std::optional<std::vector<uint8_t>> Answer(const base::Context& ctx,
                                             std::span<const uint8_t> message);

 private:
  DnsServer* final_;
  Strategy strategy_;
};

}  // namespace quilo::datapath
