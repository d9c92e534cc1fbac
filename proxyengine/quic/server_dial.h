// The QUIC connection of an outbound to its server, for the engines over QUIC (Hysteria2, TUIC,
// Naive over HTTP/3): the server's addresses looked up and tried as every outbound's are, TLS for
// its server name, the socket pinned like every engine socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/quic/quic.h"

namespace quilo::quic {

// How an outbound's QUIC connection to its server runs.
struct DialOptions {
  std::string alpn;  // offered when the outbound's TLS names none
  Congestion congestion = Congestion::kCubic;
  bool datagrams = false;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds keep_alive{0};       // pings while it is quiet; 0: none
  base::Clock* clock = nullptr;                  // null: the real clock
  std::shared_ptr<PacketObfuscator> obfuscator;  // null: packets as they are
};

// A connection to the outbound's server: its addresses (datapath::ResolveServer) tried in turn,
// TLS for the outbound's server name (else the server's address) with its ALPN (options.alpn
// when it names none) and env's roots, the socket pinned as env's socket options say. When every
// address fails they are forgotten, so that the next dial looks the name up again.
base::Result<std::shared_ptr<Connection>> DialServer(const base::Context& ctx,
                                                     const datapath::DialEnv& env,
                                                     const datapath::ServerAddress& server,
                                                     const datapath::TlsOutboundSettings& tls,
                                                     const DialOptions& options);

}  // namespace quilo::quic
