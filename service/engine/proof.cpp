/*
 * Proves that traffic passes through one interface by making a single HTTPS request over sockets
 * that carry a binding hook. The interface is checked first, then the options are turned into a
 * ready request, then lookup, dial, handshake and request run in turn under one time budget. A
 * shared progress record notes the step reached, and a failure is given its stage from that step,
 * the context and the error. An answer in time counts only if the interface still passes the same
 * check afterwards.
 */
#include "service/engine/proof.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/netaddr.h"
#include "core/account/origins.h"
#include "platform/dnsclient/client.h"
#include "platform/socket/socket.h"
#include "proxyengine/datapath/tls.h"
#include "service/engine/errors.h"
#include "service/engine/proof_bound.h"
#include "service/engine/proof_failure.h"
#include "service/engine/proof_https.h"
#include "service/engine/proof_progress.h"

namespace quilo::engine {
namespace {

// A CA bundle is a few hundred kilobytes at most.
constexpr size_t kCaFileLimit = 4 << 20;

std::optional<dnsclient::Server> nameServerOf(std::string_view text) {
  auto hp = base::HostPort::Parse(text);
  if (!hp || hp->port == 0) return std::nullopt;
  auto ip = base::IpAddress::Parse(hp->host);
  if (!ip) return std::nullopt;
  return dnsclient::Server{*ip, hp->port};
}

// Everything the proof needs before it touches the network; an option that cannot be used
// leaves the request unformed (ErrTrafficNotVerified, no stage).
struct Prepared {
  ProofTarget target;
  dnsclient::Server name_server;
  datapath::TlsSettings tls;
};

base::Result<Prepared> prepare(const ProofOptions& options) {
  const std::string url = options.url.empty()
                              ? account::webOrigin() + std::string(kConnectivityCheckPath)
                              : options.url;
  auto target = ProofTargetOf(url);
  auto server = nameServerOf(options.name_server);
  // A zero or negative budget is refused here, so no proof starts with its time already used up.
  if (!target || !server || options.budget <= std::chrono::milliseconds::zero()) {
    return base::Fail(ErrTrafficNotVerified);
  }
  Prepared p{*target, *server, {}};
  p.tls.server_name = target->hostname;
  // HTTP/1.1 is the only protocol offered, so a server that also speaks HTTP/2 cannot select it.
  p.tls.alpn = {"http/1.1"};
  if (!options.ca_file.empty()) {
    auto pem = base::ReadFileCapped(options.ca_file, kCaFileLimit);
    auto roots = std::make_shared<base::RootPool>();
    // A file that cannot be read, does not parse or adds no certificate fails the proof; it never
    // falls back to the default roots.
    if (!pem || roots->AddPem(*pem) || roots->empty()) return base::Fail(ErrTrafficNotVerified);
    p.tls.roots = std::move(roots);
  }
  return p;
}

// Looks the host up, connects, runs the handshake and exchanges the request, every socket
// through hook, noting each step in progress.
base::Result<ProofAnswer> exchange(const base::Context& ctx, const Prepared& p,
                                   const base::SocketHook& hook, std::chrono::nanoseconds budget,
                                   ProofProgress& progress) {
  progress.LookupStarted();
  dnsclient::Options dns;
  dns.servers = {p.name_server};
  // One server only: a silent one is waited for as long as the proof lasts.
  dns.attempt_limit = budget;
  // The lookup's sockets take the same hook as the connection, so name resolution is part of what
  // is proved.
  dns.socket_hook = hook;
  dnsclient::Client resolver(std::move(dns));
  auto addresses = resolver.Lookup(ctx, p.target.hostname);
  if (!addresses) return base::Fail(addresses.error());
  progress.LookupDone();

  // Starts as a failure so that an empty address list ends in an error.
  base::Result<socket::Conn> conn = base::Fail(ErrTrafficNotVerified);
  for (const base::IpAddress& address : *addresses) {
    conn = socket::DialTcpWithHook(ctx, address, p.target.port, hook);
    // An ordinary dial error moves on to the next address, and the last one is returned if none
    // connects. An error that already carries a stage, or a finished context, ends the loop at
    // once.
    if (conn || ProofStageOf(conn.error()) || ctx.Done()) break;
  }
  if (!conn) return base::Fail(conn.error());

  progress.HandshakeStarted();
  // Derived from ctx, so the shorter limit wins: with a 10 s budget and 3 s spent on lookup and
  // dial, the handshake has 7 s, not 10.
  auto [handshake_ctx, handshake_done] =
      base::WithTimeout(ctx, base::RealClock(), kProofHandshakeLimit);
  auto tls = datapath::TlsClient(
      handshake_ctx, std::make_unique<datapath::SocketStream>(std::move(*conn)), p.tls);
  handshake_done();
  if (!tls) return base::Fail(tls.error());
  progress.Connected();

  // Neither the write nor the read takes ctx, so abort is given both ctx and the connection. It is
  // declared after tls and therefore destroyed before it.
  datapath::AbortOnDone abort(ctx, tls->get());
  if (base::Error err = (*tls)->Write(ProofRequestText(p.target))) return base::Fail(err);
  return ReadProofAnswer(**tls);
}

}  // namespace

base::Error ProveBoundInterface(const base::Context& ctx, std::string_view interface_name,
                                uint32_t interface_index, const ProofOptions& options) {
  // Comes before the options are looked at, so a missing interface is reported as such even when
  // they are unusable too.
  if (!ProofInterfaceCurrent(interface_name, interface_index)) {
    return ProofFailed(ProofStage::kInterfaceMissing);
  }
  auto prepared = prepare(options);
  if (!prepared) return prepared.error();

  auto [proof_ctx, cancel] = base::WithTimeout(ctx, base::RealClock(), options.budget);
  ProofProgress progress;
  const std::string name(interface_name);
  // The connection is closed here, whatever the answer: no keep-alive.
  auto answer = exchange(proof_ctx, *prepared, ProofSocketHook(name, interface_index),
                         options.budget, progress);
  base::Error failed;
  if (!answer) {
    failed = ProofFailed(ProofFailureStage(progress.Load(), proof_ctx, answer.error()));
  } else if (proof_ctx.Done()) {
    // An answer that was read but came as the context ended still fails; there is no error to
    // pass, so the step and the context decide the stage.
    failed = ProofFailed(ProofFailureStage(progress.Load(), proof_ctx, {}));
  }
  // Must follow the stage selection: ProofFailureStage reads proof_ctx, and a context cancelled
  // here could turn a stage such as https_failed into deadline.
  cancel();
  if (failed) return failed;
  if (options.before_final_check) options.before_final_check();
  // A 200, a 204 followed by a body byte, and an interface that went away during the exchange all
  // end in the same stage.
  if (answer->status != 204 || answer->body_byte ||
      !ProofInterfaceCurrent(interface_name, interface_index)) {
    return ProofFailed(ProofStage::kResponseInvalid);
  }
  return {};
}

base::Error ProveNativeInterface(const base::Context& ctx, std::string_view interface_name,
                                 uint32_t interface_index) {
  return ProveBoundInterface(ctx, interface_name, interface_index, ProofOptions{});
}

}  // namespace quilo::engine
