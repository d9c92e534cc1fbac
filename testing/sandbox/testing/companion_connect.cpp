/*
 * Drives one connection through a companion and checks it from three sides: the service's control
 * replies, the capture in the world, and the socket table that ss prints. ConnectThroughCompanion
 * runs the whole sequence, with Control and WaitFor carrying its requests and the two socket
 * functions reading the service's sockets by process id. The capture starts before the connect
 * request and stops after the service is idle again, so its leak count covers the whole run.
 * Servers reached over UDP alone take a shorter branch with its own stop and final checks.
 */
#include "testing/sandbox/testing/companion_connect.h"

#include <gmock/gmock.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>

#include "base/ssl_socket.h"
#include "platform/socket/socket.h"
#include "testing/sandbox/sandbox.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {

namespace {

using namespace std::chrono_literals;

const BuildTree kBuild{QUILO_SANDBOX_BUILD_DIR};
constexpr std::string_view kDeviceToken = "sandbox-device-token-0123456789";

// A TLS session with the web host from this process, through whatever carries the sandbox's
// traffic (the tunnel, once protected), held open until it goes: its handshake done, every hop
// of the way there stands, the companion's connection to its server among them.
class HeldSession {
 public:
  // Dials by address, so the host name serves only for TLS. A constructor returns nothing, so a
  // failure is kept as text for the caller to check before relying on the session.
  explicit HeldSession(const base::IpAddress& web) {
    base::Result<socket::Conn> conn = socket::DialTcp(base::Context::Background(), web, 443);
    if (!conn) {
      failure_ = "dial: " + conn.error().Text();
      return;
    }
    conn_.emplace(std::move(*conn));
    const std::string host(kWebHost);
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_default_verify_paths(ctx_.get());
    // The handshake fails unless the web host's certificate chains to an authority in OpenSSL's
    // default verify paths.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    // The first call names the host to the server, the second makes verification require that name
    // in the certificate.
    SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
    SSL_set1_host(ssl_.get(), host.c_str());
    if (!base::SslSetSocket(ssl_.get(), conn_->handle()) || SSL_connect(ssl_.get()) != 1) {
      failure_ = "handshake failed";
    }
  }
  // "" once the session stands; what failed otherwise.
  const std::string& failure() const { return failure_; }

 private:
  // Members are destroyed in reverse order, so the TLS objects are freed before the connection
  // they run over.
  std::optional<socket::Conn> conn_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  std::string failure_;
};

}  // namespace

std::vector<std::string> TcpSocketsTo(uint32_t pid, const base::IpAddress& address, uint16_t port) {
  // Without -a, ss leaves out listening sockets; -H drops the heading, so each line read is a
  // socket, and -p adds the owner searched for below.
  base::Result<RunResult> r = RunAs(0, {"ss", "-Htnp"}, {.capture = true});
  EXPECT_TRUE(r.has_value() && r->exit_code == 0);
  std::vector<std::string> out;
  std::istringstream lines(r ? r->output : "");
  // The comma ends the number: "pid=12," does not match a line that holds "pid=123,".
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  const std::string to = base::HostPort{address.String(), port}.String();
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local, peer;
    // Splitting on white space relies on the column order of ss: state, two queue sizes, local
    // address, peer address.
    fields >> state >> recv_q >> send_q >> local >> peer;
    if (state == "ESTAB" && peer == to) out.push_back(local);
  }
  return out;
}

std::vector<std::string> UdpSocketsBoundTo(uint32_t pid, std::string_view ifname) {
  // The -a matters here: a UDP socket that is bound but not connected is otherwise not listed.
  base::Result<RunResult> r = RunAs(0, {"ss", "-Huanp"}, {.capture = true});
  EXPECT_TRUE(r.has_value() && r->exit_code == 0);
  std::vector<std::string> out;
  std::istringstream lines(r ? r->output : "");
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  const std::string bound = "%" + std::string(ifname) + ":";
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, recv_q, send_q, local;
    fields >> state >> recv_q >> send_q >> local;
    if (local.find(bound) != std::string::npos) out.push_back(local);
  }
  return out;
}

// A request without a reply is recorded as a test failure and yields an empty ControlReply, so the
// test goes on until a caller's own assertion stops it.
ControlReply CompanionConnectTest::Control(const std::string& request) {
  base::Result<ControlReply> r = ControlClient(kBuild, principal()).Send(request);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(ControlReply{});
}

ControlReply CompanionConnectTest::WaitFor(const std::function<bool(const ControlReply&)>& pred) {
  base::Result<ControlReply> r = ControlClient(kBuild, principal()).WaitFor(pred, 60s);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(ControlReply{});
}

// Failures come back as text, for instance "curl exit 28", so one comparison with the expected
// page both checks the fetch and shows what went wrong.
std::string CompanionConnectTest::FetchWebHost() {
  base::Result<RunResult> r = RunAs(
      principal(), {"curl", "-sS", "--max-time", "30", "https://" + std::string(kWebHost) + "/"},
      {.capture = true});
  if (!r) return r.error().Text();
  return r->exit_code == 0 ? r->output : "curl exit " + std::to_string(r->exit_code);
}

// A failed ASSERT returns from this function only, so a caller with more steps must check for a
// fatal failure itself.
void CompanionConnectTest::ConnectThroughCompanion(std::string_view profile_id,
                                                   std::string_view country,
                                                   const std::function<void()>& while_protected) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const ControlReply idle = Control(SnapshotRequest());
  ASSERT_EQ(idle.phase, "idle") << idle.text;
  const std::string profile(profile_id);
  const WorldPeer* peer = world_->Peer(profile);
  ASSERT_NE(peer, nullptr);
  // The capture is given the permits for control and resolver traffic and those of this one
  // candidate.
  std::vector<Permit> permits = world_->ControlAndResolverPermits();
  for (const Permit& p : world_->CandidatePermits({profile})) permits.push_back(p);
  base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  const std::shared_ptr<Capture> capture = *started;

  const ControlReply connect = Control(ConnectToCountryRequest(idle, kDeviceToken, country));
  ASSERT_EQ(connect.code, "ok") << connect.text;
  // "failed" and "idle" end the wait too, so a connect that did not work is reported at once and
  // not after 60 seconds.
  const ControlReply up = WaitFor([](const ControlReply& r) {
    return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
  });
  ASSERT_EQ(up.phase, "protected") << up.text;
  EXPECT_EQ(up.candidate, profile) << up.text;
  EXPECT_EQ(up.country, country) << up.text;

  const std::string label = "candidate " + profile;
  // The label must match the key the capture counts this candidate under; a label without an entry
  // counts as 0.
  auto throughServer = [&](const CaptureCounts& c) {
    const auto it = c.by_permit.find(label);
    return it == c.by_permit.end() ? uint64_t{0} : it->second;
  };
  const CaptureCounts at_protected = capture->Counts();
  EXPECT_EQ(at_protected.leaked, 0u);
  EXPECT_GT(throughServer(at_protected), 0u);

  // The web host answers through the tunnel: more segments to the server, none to the host.
  EXPECT_EQ(FetchWebHost(), "hello from the world\n");
  // Compares with the count taken at "protected", so the segments of the connect itself cannot
  // satisfy it.
  EXPECT_TRUE(capture->WaitFor(
      [&](const CaptureCounts& c) { return throughServer(c) > throughServer(at_protected); }));
  if (while_protected) while_protected();

  // Every socket to the server is pinned to the veth, among them the one that carries a session
  // held open meanwhile (a companion may keep none once its flows have ended).
  base::Result<scm::ServiceStatus> status = service_->QueryStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  // One endpoint with another transport is enough to choose the TCP checks below.
  const bool udp_only = std::all_of(peer->endpoints.begin(), peer->endpoints.end(),
                                    [](const Permit& p) { return p.transport == Transport::kUdp; });
  if (udp_only) {
    EXPECT_FALSE(UdpSocketsBoundTo(status->process_id, kSandboxLink).empty());
    // The stop request is built from a fresh snapshot, as the service's state has moved on since
    // the connect.
    const ControlReply stop = Control(StopRequest(Control(SnapshotRequest())));
    EXPECT_EQ(stop.code, "ok") << stop.text;
    const ControlReply down =
        WaitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
    EXPECT_FALSE(down.traffic_blocked) << down.text;
    EXPECT_THAT(UdpSocketsBoundTo(status->process_id, kSandboxLink), ::testing::IsEmpty());
    capture->Stop();
    EXPECT_EQ(capture->Counts().leaked, 0u);
    for (const Packet& p : capture->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
    return;
  }
  // Optional, so that the session can be closed before the stop while the function goes on.
  std::optional<HeldSession> held;
  held.emplace(world_->AddressOf(kWebHost));
  ASSERT_EQ(held->failure(), "");
  const std::vector<std::string> sockets =
      TcpSocketsTo(status->process_id, peer->address, peer->port);
  // Without this check an empty list would pass the loop below with nothing examined.
  ASSERT_FALSE(sockets.empty());
  for (const std::string& local : sockets) {
    EXPECT_THAT(local, ::testing::HasSubstr("%" + std::string(kSandboxLink) + ":"));
  }
  held.reset();

  const ControlReply stop = Control(StopRequest(Control(SnapshotRequest())));
  EXPECT_EQ(stop.code, "ok") << stop.text;
  const ControlReply down =
      WaitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
  EXPECT_FALSE(down.traffic_blocked) << down.text;
  // The service process still runs when idle, so the process id read earlier still finds its
  // sockets.
  EXPECT_THAT(TcpSocketsTo(status->process_id, peer->address, peer->port), ::testing::IsEmpty());
  capture->Stop();
  EXPECT_EQ(capture->Counts().leaked, 0u);
  for (const Packet& p : capture->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
}

}  // namespace quilo::sandbox
