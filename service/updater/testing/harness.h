// What the coordinator's tests put around it: the connection runtime and Run's timers as fakes,
// a feed served by the release server with the install fixture's releases, and a relay between
// the update client and that server that can hold back what the server sends, so that a test can
// look at a check while it is under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fake_clock.h"
#include "core/update/release.h"
#include "core/update/transport.h"
#include "core/windowsinstall/testing/fixture.h"
#include "service/updater/coordinator.h"
#include "testing/releaseserver/releaseserver.h"

namespace quilo::updater {

// Single checks, apply ticks and wake requests, without Run or a management peer.
struct TestAccess {
  static base::Error Check(Coordinator& c, const base::Context& ctx = {}) { return c.check(ctx); }
  static void TryApply(Coordinator& c, const base::Context& ctx = {}) { c.tryApply(ctx); }
  static base::Result<std::string> RequestInstall(Coordinator& c, std::string_view id) {
    return c.requestInstall(id);
  }
  static void Wake(Coordinator& c) { c.wakeRun(); }
};

}  // namespace quilo::updater

namespace quilo::updater::testing {

inline const std::string kEpoch(32, 'e');

// The connection runtime: its state, its reservations and their release. Safe from any thread.
class FakeRuntime {
 public:
  void Bind(Options& o);

  // Back to an idle runtime with no reservations made.
  void Reset();
  void SetSnapshot(runtime::Snapshot s);
  void RefuseReserve(bool refuse);
  void RefuseRelease(bool refuse);
  std::vector<std::string> Reserved() const;  // operations, in order
  std::vector<std::string> Released() const;  // operations of the tokens given back

 private:
  mutable std::mutex mu_;
  runtime::Snapshot snapshot_{.epoch = kEpoch, .phase = autoconnect::Phase::kIdle};
  bool refuse_reserve_ = false;
  bool refuse_release_ = false;
  std::vector<std::string> reserved_;
  std::vector<std::string> released_;
};

// Run's clock and timers: a fake clock that every timer is armed on, each one recorded once it
// is armed.
class FakeTimers {
 public:
  static constexpr std::chrono::milliseconds kTick{500};
  FakeTimers();
  void Bind(Options& o);

  base::FakeClock& clock() { return clock_; }
  void Advance(std::chrono::nanoseconds d) { clock_.Advance(d); }
  // Waits until n check timers (every timer but the 500 ms apply tick) have been armed in all,
  // and returns the durations of all of them; fewer when 30 s of real time pass first.
  std::vector<std::chrono::nanoseconds> WaitChecks(size_t n);
  // Waits until the apply tick has been armed n times in all.
  bool WaitTicks(size_t n);
  size_t Ticks() const;
  // One apply tick: the clock moves on 500 ms and the test waits until Run has run it and armed
  // the next. Every event Run received before it has been handled by then.
  bool Tick();

 private:
  base::FakeClock clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::nanoseconds> checks_;
  size_t ticks_ = 0;
};

// A TCP relay on loopback in front of the release server. While held, each connection passes at
// most `after` bytes from the server to the client and then stops until Resume.
class Relay {
 public:
  static base::Result<std::unique_ptr<Relay>> Start(http::ConnectTo upstream);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The hook that sends the client here instead.
  http::ConnectTo ConnectTo();
  void Hold(size_t after);
  void Resume();
  // Waits until a connection has stopped at the hold.
  bool WaitHeld();

  struct State;

 private:
  explicit Relay(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The release server publishing the fixture's releases below the policy's feed folder.
class Feed {
 public:
  static base::Result<std::unique_ptr<Feed>> Start(windowsinstall::testing::InstallFixture& fx);

  releaseserver::ReleaseServer& server() { return *server_; }
  Relay& relay() { return *relay_; }
  // A client of this server, through the relay.
  update::UpdateClient Client() const;

  // The descriptor and signature the committed release seq was installed from.
  base::Error PublishInstalled(uint64_t seq);
  // Release seq with its package (the fixture's files, with overrides), published; the signed
  // descriptor is returned.
  base::Result<update::testing::SignedRelease> PublishRelease(
      uint64_t seq, const std::map<std::string, std::string>& overrides = {});
  void PublishDescriptor(const update::testing::SignedRelease& r, std::string etag = "\"d1\"");
  // How many times the descriptor and the signature were asked for.
  size_t DescriptorRequests() const;
  size_t SignatureRequests() const;

  static constexpr std::string_view kDescriptorPath = "/feed/release.json";
  static constexpr std::string_view kSignaturePath = "/feed/release.sig";

 private:
  Feed() = default;
  windowsinstall::testing::InstallFixture* fx_ = nullptr;
  std::unique_ptr<releaseserver::ReleaseServer> server_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<http::Transport> transport_;
};

// Release seq of the fixture staged under a fresh operation and recorded in ready.json as
// validated at `at`, as a check leaves it; a coordinator made afterwards finds it ready.
struct StagedReady {
  std::string operation;
  std::string release_id;
};
base::Result<StagedReady> StageReady(windowsinstall::testing::InstallFixture& fx, uint64_t seq,
                                     base::Time at);

// The bytes of a zip holding the files (stored, not compressed), written at path.
base::Result<std::string> MakeZip(const std::string& path,
                                  const std::map<std::string, std::string>& files);

}  // namespace quilo::updater::testing
