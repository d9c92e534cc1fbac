/*
 * Runs RunFlow against an in-memory connection and a fake clock, and builds VLESS outbounds from
 * small configurations. A flow runs on its own thread: bytes written to its up pipe come out at
 * the server end of the connection, and answers come back through down. The test thread steers it
 * by writing, cancelling, closing the owner or advancing the clock, then reads the result, the
 * close counts and the dial counts. Clock, owner and dial state are declared before the flow that
 * uses them, because destruction runs in reverse and the flow's destructor joins the thread still
 * using them.
 */
#include "proxyengine/second/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/fake_clock.h"
#include "proxyengine/lifetime/cleanup.h"
#include "proxyengine/second/outbound.h"
#include "proxyengine/second/testing/pipe_connection.h"
#include "proxyengine/vless/vless.h"

namespace quilo::second {
namespace {

using namespace std::chrono_literals;
using testing::PipeConnection;

const base::Error ErrRefused = base::Error::New("test dial refused");

// The dials in these tests take just a context, so this destination reaches no network. It has to
// be well formed for RunFlow to accept it.
Destination tcpTo(uint16_t port) {
  Destination d;
  d.network = TargetNetwork::kTcp;
  d.address.ip = *base::IpAddress::Parse("192.0.2.1");
  d.address.port = port;
  return d;
}

// A view without a copy: the text must outlive the span, which string literals do.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One flow run on a thread of its own, with the inbound's ends of its link.
class Flow {
 public:
  Flow() = default;
  // Destroying a joinable std::thread would terminate the program, also when an ASSERT leaves the
  // test early. The join waits for RunFlow to return, so something must end the flow.
  ~Flow() {
    if (thread_.joinable()) thread_.join();
  }
  // The owner is held by reference and must outlive the thread; policy, context and spec are the
  // thread's own copies. The result is stored before the event is set, so a reader that waited for
  // the event needs no lock.
  void Start(ProcessLifetime& owner, Policy policy, base::Context ctx, FlowSpec spec) {
    thread_ = std::thread([this, &owner, policy, ctx, spec = std::move(spec)]() mutable {
      result_ = RunFlow(owner, policy, ctx, tcpTo(80), Link{up, down}, std::move(spec));
      done.Set();
    });
  }
  base::Error Result() {
    (void)done.Wait(base::Context::Background());
    return result_;
  }

  // Shared with the flow's Link, so a test can still ask a pipe whether it was interrupted after
  // RunFlow has returned.
  std::shared_ptr<Pipe> up = std::make_shared<Pipe>();    // inbound to outbound
  std::shared_ptr<Pipe> down = std::make_shared<Pipe>();  // outbound to inbound
  base::Event done;

 private:
  std::thread thread_;
  base::Error result_;
};

// A dial that hands out the client ends of in-memory connections, counting its calls.
struct Server {
  std::shared_ptr<PipeConnection> client, server;
  // Atomic because the flow's thread counts while the test's thread reads.
  std::atomic<int> dials{0};
  Server() { std::tie(client, server) = PipeConnection::Make(); }
  // The function captures this, so the Server must outlive the flow. Repeated calls hand out the
  // same client end, which the Server also keeps so that its closes can be counted afterwards.
  ProcessDialFn Dial() {
    return [this](const base::Context&) {
      ++dials;
      return DialOutcome{client, {}};
    };
  }
};

TEST(ProcessLifetime, FiveFailedDialsWaitAboutOnePointTwoSecondsAndReportTheLastError) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  std::atomic<int> attempts{0};
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(),
             {[&](const base::Context&) {
                ++attempts;
                return DialOutcome{nullptr, ErrRefused};
              },
              "", false});
  // Attempts 1 and 2 come at 0 ms, then 3 at 200, 4 at 600 and 5 at 1200 ms, the sum of the three
  // waits.
  const base::MonoTime start = clock.Monotonic();
  int expect = 2;  // the first two attempts come at once
  for (auto step : {200ms, 400ms, 600ms}) {
    // Wait until the flow sleeps on the clock; an advance made earlier would not count towards its
    // wait.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_EQ(attempts.load(), expect++);
    clock.Advance(step - 1ms);
    EXPECT_EQ(attempts.load(), expect - 1) << "no attempt before its wait is over";
    clock.Advance(1ms);
  }
  // The clock is not moved again, so the fifth failure must end the flow without a further wait.
  base::Error result = flow.Result();
  EXPECT_EQ(attempts.load(), 5);
  EXPECT_EQ(clock.Monotonic() - start, 1200ms);
  // The result must match both the general dial failure and the last dial's own error.
  EXPECT_TRUE(base::Is(result, ErrNativeDialFailed)) << result.Text();
  EXPECT_TRUE(base::Is(result, ErrRefused)) << result.Text();
  EXPECT_FALSE(lifetime::CleanupCause(result));
  EXPECT_FALSE(owner.Quarantined());
  // An Error tests true when it holds a failure, so this expects a clean close.
  EXPECT_FALSE(owner.Close());
}

TEST(ProcessLifetime, ADialErrorWithACleanupCauseEndsAtOnceAndQuarantinesTheHandler) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  const base::Error cause = base::Error::New("socket left open");
  std::atomic<int> attempts{0};
  FlowSpec spec{[&](const base::Context&) {
                  ++attempts;
                  // The cleanup cause is what separates this from the plain refusal, which is
                  // retried: one attempt, and the clock is never advanced.
                  return DialOutcome{nullptr, lifetime::WithCleanup(ErrRefused, cause)};
                },
                "", false};
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(), spec);
  base::Error result = flow.Result();
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(lifetime::CleanupCause(result), cause) << result.Text();
  EXPECT_TRUE(owner.Quarantined());

  Flow later;
  later.Start(owner, {}, base::Context::Background(), spec);
  base::Error refused = later.Result();
  // The second flow is refused before its dial, so the attempt count below stays at 1.
  EXPECT_TRUE(base::Is(refused, ErrHandlerUnavailable)) << refused.Text();
  EXPECT_NE(refused.Text().find("native cleanup incomplete"), std::string::npos);
  EXPECT_EQ(attempts.load(), 1);

  base::Error closed = owner.Close();
  EXPECT_EQ(closed.Text(), "native cleanup incomplete");
  EXPECT_EQ(lifetime::CleanupCause(closed), cause);
}

TEST(ProcessLifetime, CloseDuringACopyRetiresTheFlowReleasesItAndWaitsForIt) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server srv;
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(), {srv.Dial(), "H", false});
  ASSERT_FALSE(flow.up->Write(bytes("data")));
  // One header byte and four payload bytes. Having read them, the test knows the copy is running
  // when it closes the owner.
  EXPECT_EQ(srv.server->ReadN(5), "Hdata");

  EXPECT_FALSE(owner.Close());
  EXPECT_EQ(owner.Active(), 0u) << "the close returns after the flow finished";
  EXPECT_EQ(srv.client->Closes(), 1);
  EXPECT_TRUE(flow.up->Interrupted());
  EXPECT_TRUE(flow.down->Interrupted());
  // The retired flow reports an error although the close that retired it reported none.
  EXPECT_TRUE(flow.Result());
  EXPECT_FALSE(owner.Close());

  Flow later;
  later.Start(owner, {}, base::Context::Background(), {srv.Dial(), "", false});
  EXPECT_TRUE(base::Is(later.Result(), ErrHandlerUnavailable));
  EXPECT_EQ(srv.dials.load(), 1);
}

// The caller's context ends a flow, unless the flow is timeout-only: that one runs on until its
// idle timer (or an error, or the close) ends it.
TEST(ProcessLifetime, OnlyAFlowThatIsNotTimeoutOnlyEndsWithItsCallersContext) {
  for (const bool timeout_only : {false, true}) {
    SCOPED_TRACE(timeout_only ? "timeout-only" : "ordinary");
    base::FakeClock clock;
    ProcessLifetime owner(clock);
    Server srv;
    auto [caller, cancel] = base::WithCancel(base::Context::Background());
    // The flag travels as a context value, so it reaches the flow through the same context that
    // gets cancelled.
    base::Context ctx =
        base::WithValue(caller, kTimeoutOnlyKey, std::make_shared<const bool>(timeout_only));
    Policy policy;
    policy.idle = 10s;
    Flow flow;
    flow.Start(owner, policy, ctx, {srv.Dial(), "H", false});
    // Reading the header first makes sure the dial is over, so the cancel meets a running flow.
    EXPECT_EQ(srv.server->ReadN(1), "H");
    cancel();
    if (!timeout_only) {
      EXPECT_TRUE(flow.Result());  // the context's error or the copies' that it cut
      EXPECT_EQ(srv.client->Closes(), 1);
      continue;
    }
    // Still carried after the cancel.
    ASSERT_FALSE(flow.up->Write(bytes("x")));
    EXPECT_EQ(srv.server->ReadN(1), "x");
    EXPECT_FALSE(flow.done.IsSet());
    // A period with traffic re-arms the timer; the next one without ends the flow.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(10s);
    // The timer must be armed again before the second advance. At 10 s the earlier bytes count as
    // traffic; at 20 s nothing has moved since, and the flow ends.
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    EXPECT_FALSE(flow.done.IsSet());
    clock.Advance(10s);
    (void)flow.Result();
    EXPECT_EQ(srv.client->Closes(), 1);
  }
}

TEST(ProcessLifetime, AZeroIdleTimeoutRetiresTheFlowAtOnce) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server srv;
  Policy policy;
  // Zero means already expired, not unlimited.
  policy.idle = 0s;
  Flow flow;
  flow.Start(owner, policy, base::Context::Background(), {srv.Dial(), "", false});
  (void)flow.Result();  // no time passes
  EXPECT_EQ(srv.client->Closes(), 1);
  EXPECT_TRUE(flow.up->Interrupted());
  EXPECT_FALSE(owner.Close());
}

TEST(ProcessLifetime, AConnectionThatCameWithAnErrorIsClosedAndTheDialRetried) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server partial, srv;
  std::atomic<int> attempts{0};
  FlowSpec spec{[&](const base::Context&) {
                  // Both fields are set: the connection must be closed even though the attempt
                  // counts as failed. The retry needs no clock advance.
                  if (++attempts == 1) return DialOutcome{partial.client, ErrRefused};
                  return DialOutcome{srv.client, {}};
                },
                "H", false};
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(), spec);
  EXPECT_EQ(srv.server->ReadN(1), "H");
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(partial.client->Closes(), 1);
  // The good connection stays open until the owner's close ends the flow.
  EXPECT_EQ(srv.client->Closes(), 0);
  EXPECT_FALSE(owner.Close());
  EXPECT_EQ(srv.client->Closes(), 1);
}

// The answer's header is taken off however its bytes are split, and once the answer ended the
// uplink-only time-out ends a flow whose client keeps its side open.
TEST(ProcessLifetime, TheAnswerHeaderIsStrippedAndTheUplinkOnlyTimeoutEndsAHalfDoneFlow) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server srv;
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(), {srv.Dial(), "H", true});
  EXPECT_EQ(srv.server->ReadN(1), "H");
  // The length is given because a zero byte would otherwise end the text. This is the version byte
  // alone; the rest of the header comes in the next write.
  ASSERT_FALSE(srv.server->Write(std::string_view("\x00", 1)));
  // A length of 2, the two bytes it covers, then the first payload bytes: 1 + 2 + 3 = 6. The
  // literal is split because the hex escape would otherwise take "ab" as further digits.
  ASSERT_FALSE(
      srv.server->Write(std::string_view("\x02"
                                         "ab"
                                         "hel",
                                         6)));
  ASSERT_FALSE(srv.server->Write(std::string_view("lo")));
  srv.server->CloseWrite();
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto n = flow.down->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "hello");
  // The up pipe is still open, so the flow lives on until the clock moves.
  EXPECT_FALSE(flow.done.IsSet());
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(1s);
  (void)flow.Result();
  EXPECT_EQ(srv.client->Closes(), 1);
}

TEST(ProcessLifetime, AnAnswerOfAnotherVersionEndsTheFlow) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server srv;
  Flow flow;
  flow.Start(owner, {}, base::Context::Background(), {srv.Dial(), "", true});
  // Version 1 where the test above had 0, a zero length, then seven payload bytes: 9 in all.
  ASSERT_FALSE(srv.server->Write(std::string_view("\x01\x00payload", 9)));
  base::Error result = flow.Result();
  EXPECT_TRUE(base::Is(result, vless::ErrAnswerVersion)) << result.Text();
  // The empty span takes no data; the read just shows that the pipe was interrupted rather than
  // ended normally.
  EXPECT_EQ(flow.down->Read(std::span<uint8_t>()).error(), ErrPipeInterrupted);
  EXPECT_EQ(srv.client->Closes(), 1);
  // A protocol error leaves no cleanup undone, so the owner stays usable.
  EXPECT_FALSE(owner.Quarantined());
}

TEST(ProcessLifetime, InvalidInputIsRefusedBeforeAnythingBegins) {
  base::FakeClock clock;
  ProcessLifetime owner(clock);
  Server srv;
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Destination unset;
  // Each case breaks one precondition and keeps the others valid, so a refusal can be traced to
  // its cause.
  struct Case {
    const char* name;
    base::Context ctx;
    Destination dest;
    Link link;
    ProcessDialFn dial;
  } cases[] = {
      {"ended context",
       ended,
       tcpTo(80),
       {std::make_shared<Pipe>(), std::make_shared<Pipe>()},
       srv.Dial()},
      {"no reader",
       base::Context::Background(),
       tcpTo(80),
       {nullptr, std::make_shared<Pipe>()},
       srv.Dial()},
      {"unset network",
       base::Context::Background(),
       unset,
       {std::make_shared<Pipe>(), std::make_shared<Pipe>()},
       srv.Dial()},
      {"no dial",
       base::Context::Background(),
       tcpTo(80),
       {std::make_shared<Pipe>(), std::make_shared<Pipe>()},
       nullptr},
  };
  for (Case& c : cases) {
    // Called on the test's own thread, since a refusal returns without waiting for any traffic.
    EXPECT_EQ(RunFlow(owner, {}, c.ctx, c.dest, c.link, {c.dial, "", false}),
              ErrInvalidProcessInput)
        << c.name;
  }
  EXPECT_EQ(srv.dials.load(), 0);
}

// A complete TLS configuration that tests alter in one respect. The endpoint is a placeholder, as
// the tests start and close handlers without running a flow.
OutboundConfig vlessConfig(std::optional<VlessFlow> flow) {
  OutboundConfig config;
  config.tag = "proxy";
  config.protocol = OutboundProtocol::kVless;
  VlessSettings settings;
  VlessUser user;
  user.id = base::Secret("27a4f3a4-2b8d-4b9e-9d8a-6f2e1c0b5a11");
  user.flow = flow;
  settings.vnext.push_back({"127.0.0.1", 9, {std::move(user)}});
  config.settings = std::move(settings);
  StreamSettings stream;
  stream.network = Network::kTcp;
  stream.security = Security::kTls;
  stream.tls_settings = TlsSettings{};
  config.stream_settings = std::move(stream);
  return config;
}

// Reality security has a data path; a key or short id that does not decode is refused at once.
TEST(VlessOutbound, RealityHasADataPathAndItsTextsAreChecked) {
  OutboundEnv env;
  auto with = [](std::string key, std::string short_id) {
    OutboundConfig config = vlessConfig(std::nullopt);
    config.stream_settings->security = Security::kReality;
    // The TLS settings go when the security changes, leaving the reality settings alone in the
    // stream.
    config.stream_settings->tls_settings.reset();
    config.stream_settings->reality_settings =
        RealitySettings{"chrome", "edge.test", std::move(key), std::move(short_id)};
    return config;
  };
  auto handler = NewVlessOutbound(with(std::string(43, 'A'), "0102"), env);
  ASSERT_TRUE(handler) << handler.error().Text();
  EXPECT_FALSE((*handler)->Start());
  EXPECT_FALSE((*handler)->Close());
  // Against the accepted pair above: a key one character short, a short id that is not
  // hexadecimal, and one of 18 digits, nine bytes.
  for (const auto& [key, short_id] : std::vector<std::pair<std::string, std::string>>{
           {std::string(42, 'A'), ""}, {std::string(43, 'A'), "xyz"},
           {std::string(43, 'A'), "001122334455667788"}}) {
    auto bad = NewVlessOutbound(with(key, short_id), env);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrHandlerConfig)) << bad.error().Text();
  }
}

// A vision account is carried as a plain one, the flow named in its header and the bytes
// unpadded, with the same flow owner.
TEST(VlessOutbound, AVisionFlowIsCarriedWithAnOwner) {
  base::FakeClock clock;
  OutboundEnv env;
  env.clock = &clock;
  // With and without a flow name, the handler must be built, started and closed without an error.
  for (const auto& flow : {std::optional<VlessFlow>(VlessFlow::kVision),
                           std::optional<VlessFlow>()}) {
    auto handler = NewVlessOutbound(vlessConfig(flow), env);
    ASSERT_TRUE(handler) << handler.error().Text();
    EXPECT_FALSE((*handler)->Start());
    EXPECT_FALSE((*handler)->Close());
  }
}

}  // namespace
}  // namespace quilo::second
