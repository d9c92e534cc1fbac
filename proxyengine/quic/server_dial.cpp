/*
 * Turns the settings of an outbound into one set of client options and dials the resolved
 * addresses with it, changing only the address between tries. The first connection made is
 * returned at once. Failures are collected and joined into a single error, so the caller sees why
 * each try failed.
 */
#include "proxyengine/quic/server_dial.h"

#include <utility>
#include <vector>

namespace quilo::quic {

base::Result<std::shared_ptr<Connection>> DialServer(const base::Context& ctx,
                                                     const datapath::DialEnv& env,
                                                     const datapath::ServerAddress& server,
                                                     const datapath::TlsOutboundSettings& tls,
                                                     const DialOptions& options) {
  auto ips = datapath::ResolveServer(ctx, env, server);
  if (!ips) return base::Fail(ips.error());
  ClientOptions o;
  o.port = server.port;
  o.tls.server_name = tls.server_name.empty() ? server.server : tls.server_name;
  o.tls.alpn = tls.alpn.empty() ? std::vector<std::string>{options.alpn} : tls.alpn;
  o.tls.insecure = tls.insecure;
  o.tls.roots = env.roots;
  if (env.socket_options) o.socket = env.socket_options();
  o.congestion = options.congestion;
  o.idle_timeout = options.idle_timeout;
  o.keep_alive = options.keep_alive;
  o.datagrams = options.datagrams;
  o.clock = options.clock;
  o.obfuscator = options.obfuscator;
  std::vector<base::Error> errs;
  for (const base::IpAddress& ip : *ips) {
    o.address = ip;
    auto c = Connection::Dial(ctx, o);
    // Success is checked before the context, so a connection made just as the context ends is
    // still returned. After a failure, an ended context stops the loop, since further tries would
    // have no time left.
    if (c) return c;
    errs.push_back(c.error());
    if (ctx.Done()) break;
  }
  // A dial given up with its context says nothing about the addresses.
  if (!ctx.Done() && env.server_addresses) env.server_addresses->Forget(server.server);
  return base::Fail(base::Join(std::move(errs)));
}

}  // namespace quilo::quic
