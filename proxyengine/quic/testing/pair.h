// A QUIC server and a client connected to it, for tests: a fresh test CA, a listener on a
// loopback address (or any address a namespace has), and the first connection on both sides.
#pragma once

#include <memory>
#include <string>

#include "proxyengine/quic/quic.h"

namespace quilo::quic::testing {

struct PairOptions {
  std::string server_name = "quic.test";       // what the client asks for and the certificate names
  std::vector<std::string> certificate_names;  // default: server_name and the address
  bool datagrams = true;
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  base::Clock* client_clock = nullptr;
  std::shared_ptr<PacketObfuscator> client_obfuscator;
  std::shared_ptr<PacketObfuscator> server_obfuscator;
  Congestion congestion = Congestion::kCubic;
  FlowLimits flow;
};

// The certificate material of a test server: the CA's roots, the leaf's PEMs.
struct TestCerts {
  std::shared_ptr<const base::RootPool> roots;
  std::string cert_pem;
  std::string key_pem;
};
base::Result<TestCerts> MakeCerts(const std::vector<std::string>& names);

struct QuicPair {
  // Listens on address (a literal), dials it, and accepts the connection.
  static base::Result<std::unique_ptr<QuicPair>> Make(const std::string& address,
                                                      const PairOptions& options);
  TestCerts certs;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> server;
  ClientOptions client_options;  // to dial again
};

}  // namespace quilo::quic::testing
