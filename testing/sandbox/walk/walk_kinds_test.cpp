// The walk of every profile kind the runtime knows, in one sandbox with one running service: for
// each kind in turn the world recommends its one profile alone, "connect" to that profile's
// country reaches "protected" through the world's peer of the kind, the web host answers through
// the tunnel, the capture on the world's side counts no leak, and "stop" brings the service back
// to idle for the next kind. A kind this build cannot start yet is reported by name as skipped;
// one it can start that does not connect fails the walk. (connect_kinds_test checks each kind on
// its own, with a fresh sandbox and the sockets' binding; this walk shows them all connecting one
// after another in the same service.)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "core/account/bootstrap.h"
#include "testing/sandbox/testing/companion_connect.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

constexpr std::string_view kDeviceToken = "sandbox-device-token-0123456789";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

class WalkKindsTest : public CompanionConnectTest {
 protected:
  // The world's peer of kind (its first), or nullptr.
  const WorldPeer* peerOfKind(std::string_view kind) const {
    for (const WorldPeer& p : world_->peers()) {
      if (p.profile.kind == kind) return &p;
    }
    return nullptr;
  }

  // One connect through peer to "protected", a fetch through the tunnel, no leak.
  void connectOnce(const WorldPeer& peer) {
    const std::string& profile = peer.profile.id;
    const std::string& country = peer.profile.country_code;
    world_->ServeAccount(base::Time::FromSystemClock(std::chrono::system_clock::now()), {profile});
    std::vector<Permit> permits = world_->ControlAndResolverPermits();
    // The kinds walked before may still finish their connections' teardown (a last ACK to their
    // server) while this one runs: packets to those servers are theirs, not a leak of this run.
    walked_.push_back(profile);
    for (const Permit& p : world_->CandidatePermits(walked_)) permits.push_back(p);
    base::Result<std::shared_ptr<Capture>> started = world_->StartCapture(permits);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    const std::shared_ptr<Capture> capture = *started;

    const ControlReply idle = Control(SnapshotRequest());
    ASSERT_EQ(idle.phase, "idle") << idle.text;
    const ControlReply connect = Control(ConnectToCountryRequest(idle, kDeviceToken, country));
    ASSERT_EQ(connect.code, "ok") << connect.text;
    const ControlReply up = WaitFor([](const ControlReply& r) {
      return r.phase == "protected" || r.phase == "failed" || r.phase == "idle";
    });
    ASSERT_EQ(up.phase, "protected") << up.text;
    EXPECT_EQ(up.candidate, profile) << up.text;
    EXPECT_EQ(up.country, country) << up.text;

    const std::string label = "candidate " + profile;
    auto throughServer = [&](const CaptureCounts& c) {
      const auto it = c.by_permit.find(label);
      return it == c.by_permit.end() ? uint64_t{0} : it->second;
    };
    const CaptureCounts at_protected = capture->Counts();
    EXPECT_GT(throughServer(at_protected), 0u);
    EXPECT_EQ(FetchWebHost(), "hello from the world\n");
    EXPECT_TRUE(capture->WaitFor(
        [&](const CaptureCounts& c) { return throughServer(c) > throughServer(at_protected); }));

    stopToIdle();
    capture->Stop();
    EXPECT_EQ(capture->Counts().leaked, 0u);
    for (const Packet& p : capture->Leaks()) ADD_FAILURE() << "leaked: " << p.String();
  }

  // The profiles connected so far, this run's last.
  std::vector<std::string> walked_;

  // Stops the run, wherever it got to, and waits for idle with traffic free again.
  void stopToIdle() {
    const ControlReply now = Control(SnapshotRequest());
    if (now.phase == "idle" && !now.busy) return;
    const ControlReply stop = Control(StopRequest(now));
    EXPECT_EQ(stop.code, "ok") << stop.text;
    const ControlReply down =
        WaitFor([](const ControlReply& r) { return r.phase == "idle" && !r.busy; });
    EXPECT_FALSE(down.traffic_blocked) << down.text;
  }
};

TEST_F(WalkKindsTest, EveryStartableKindReachesProtectedOneAfterAnother) {
  ASSERT_TRUE(StartService(ctx_, *service_, nullptr).has_value());
  const std::vector<std::string> startable = account::SupportedProfileKinds();
  std::vector<std::string> skipped;
  std::vector<std::string> tried;
  for (const account::ProfileKind& k : account::kProfileKinds) {
    const std::string kind(k.kind);
    if (std::find(startable.begin(), startable.end(), kind) == startable.end()) {
      skipped.push_back(kind);
      continue;
    }
    SCOPED_TRACE("kind " + kind);
    const WorldPeer* peer = peerOfKind(kind);
    if (peer == nullptr) {
      ADD_FAILURE() << "the world has no peer of the startable kind " << kind;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    connectOnce(*peer);
    // A connect that failed half-way leaves the service to be stopped before the next kind.
    stopToIdle();
    tried.push_back(kind);
    // Where the walk's time goes, kind by kind.
    std::cout << "walked " << kind << " in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  start)
                     .count()
              << " s" << std::endl;
  }
  EXPECT_EQ(tried.size() + skipped.size(), std::size(account::kProfileKinds));
  RecordProperty("tried", joined(tried));
  RecordProperty("skipped", joined(skipped));
  if (!skipped.empty()) {
    std::cout << "kinds skipped, not startable in this build: " << joined(skipped) << "\n";
  }
}

}  // namespace
}  // namespace quilo::sandbox
