/*
 * Builds both ends of a test connection in one call: certificates, listener, dial, accept. The
 * order matters, because the client trusts the roots made here and dials the port the listener
 * reports. An error at any step is returned, and the parts already made go away with the pair.
 */
#include "proxyengine/quic/testing/pair.h"

#include "testing/testca/testca.h"

namespace quilo::quic::testing {

// Each call makes its own CA, so the roots of one call do not verify a leaf of another.
base::Result<TestCerts> MakeCerts(const std::vector<std::string>& names) {
  auto ca = testca::TestCA::Make();
  if (!ca) return base::Fail(ca.error());
  auto leaf = ca->IssueServer(names);
  if (!leaf) return base::Fail(leaf.error());
  auto roots = std::make_shared<base::RootPool>();
  if (auto e = roots->AddPem(ca->cert_pem())) return base::Fail(e);
  return TestCerts{roots, leaf->cert_pem, leaf->key_pem};
}

base::Result<std::unique_ptr<QuicPair>> QuicPair::Make(const std::string& address,
                                                       const PairOptions& options) {
  auto ip = base::IpAddress::Parse(address);
  if (!ip) return base::Fail(ip.error());
  auto p = std::make_unique<QuicPair>();
  auto names = options.certificate_names;
  if (names.empty()) names = {options.server_name, address};
  auto certs = MakeCerts(names);
  if (!certs) return base::Fail(certs.error());
  p->certs = *certs;

  ServerOptions so;
  so.address = *ip;
  so.cert_pem = p->certs.cert_pem;
  so.key_pem = p->certs.key_pem;
  so.alpn = {"test/1"};
  so.datagrams = options.datagrams;
  so.idle_timeout = options.idle_timeout;
  so.obfuscator = options.server_obfuscator;
  so.congestion = options.congestion;
  so.flow = options.flow;
  auto listener = Listener::Listen(so);
  if (!listener) return base::Fail(listener.error());
  p->listener = std::move(*listener);

  ClientOptions& co = p->client_options;
  co.address = *ip;
  co.port = p->listener->port();
  co.tls.server_name = options.server_name;
  co.tls.alpn = {"test/1"};
  co.tls.roots = p->certs.roots;
  co.datagrams = options.datagrams;
  co.idle_timeout = options.idle_timeout;
  co.clock = options.client_clock;
  co.obfuscator = options.client_obfuscator;
  co.congestion = options.congestion;
  co.flow = options.flow;
  auto client = Connection::Dial(base::Context::Background(), co);
  if (!client) return base::Fail(client.error());
  p->client = std::move(*client);
  // Accept runs after Dial has succeeded and has no deadline: it waits until the listener has the
  // server's half ready.
  auto server = p->listener->Accept(base::Context::Background());
  if (!server) return base::Fail(server.error());
  p->server = std::move(*server);
  return p;
}

}  // namespace quilo::quic::testing
