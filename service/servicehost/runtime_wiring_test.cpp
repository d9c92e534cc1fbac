#include "service/servicehost/runtime_wiring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "base/resolver.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"
#include "platform/wfp/filterd.h"
#include "platform/wfp/nft_enforcer.h"
#include "service/engine/errors.h"
#include "service/runtime/errors.h"
#include "testing/netns/netns.h"

namespace quilo::servicehost {
namespace {

// The hosts come from account::AccountOriginHost (its own table is in the account tests).
TEST(RuntimeWiringTest, ControlHostsAreTheOriginsHostsWithoutPort) {
  const std::vector<std::string> hosts = ControlHosts();
  EXPECT_EQ(hosts.size(), 5u);
  for (const std::string& h : hosts) {
    EXPECT_FALSE(h.empty());
    EXPECT_EQ(h.find(':'), std::string::npos) << h;
  }
}

TEST(RuntimeWiringTest, TheMissingPartsRefuseClearly) {
  UnavailableOwner owner;
  EXPECT_EQ(json::EnumName(owner.Snapshot().state), "idle");
  EXPECT_FALSE(owner.Stop(base::Context(), "1"));
  UnavailableLeases leases;
  EXPECT_EQ(leases.ConnectionLeasesEnabled(base::Context()).error(),
            runtime::ErrConnectionUnavailable);
  EXPECT_EQ(leases.CloseConnection(base::Context(), base::Secret("t"), base::Uuid{}),
            runtime::ErrConnectionUnavailable);
}

TEST(RuntimeWiringTest, TheEngineCollaboratorsAreTheRealOwnerAndItsProofs) {
  auto owner = std::make_shared<engine::Owner>();
  runtime::EngineCollaborators engine = EngineCollaboratorsOver(owner);
  ASSERT_TRUE(engine.owner);
  EXPECT_EQ(json::EnumName(engine.owner->Snapshot().state), "idle");
  // No run: every proof names a generation that is not running.
  EXPECT_EQ(owner->VerifyTraffic(base::Context(), "0123"), engine::ErrGenerationRejected);
  EXPECT_EQ(engine.owner->Stop(base::Context(), "0123"), engine::ErrGenerationRejected);
  EXPECT_EQ(GuardedVerifier(owner, nullptr)(base::Context(), "0123"),
            engine::ErrTrafficNotVerified);
  // The guarded proof runs only over the engine's own owner: the guard's factory finds it only
  // behind an adapter made for the runtime.
  EngineOwners owners;
  runtime::EngineCollaborators made = owners.Make();
  ASSERT_TRUE(made.owner);
  EXPECT_NE(owners.Find(made.owner), nullptr);
  EXPECT_EQ(owners.Find(engine.owner), nullptr);  // not made here
  auto other = std::make_shared<UnavailableOwner>();
  EXPECT_EQ(owners.Find(other), nullptr);
  EXPECT_EQ(GuardedVerifier(owners.Find(other), nullptr)(base::Context(), "0123"),
            engine::ErrTrafficNotVerified);
}

// The service's runtime with the real traffic guard builds and answers snapshots. Everything that
// could reach the firewall runs on one thread inside a namespace of the test's own.
TEST(RuntimeWiringTest, TheServiceRuntimeBuildsOverTheMachinesGuard) {
  if (identity::EffectiveUid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = netns::NetNamespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().Text();
  pipe::testing::TempRoot root;
  const paths::MachinePaths machine = paths::MachinePaths::UnderRoot(root.path());
  const std::shared_ptr<base::Resolver> resolver = base::DefaultResolver();
  auto ran = ns->Run([&] {
    // The machine's filter daemon, as the boot starts it before any service.
    wfp::NftOptions nft;
    nft.netns_path = ns->path();
    auto enforcer = wfp::NftEnforcer::Create(nft);
    ASSERT_TRUE(enforcer) << enforcer.error().Text();
    ASSERT_TRUE(base::MakeFolders(std::string(base::ParentPath(FilteringStatePath(machine)))));
    auto filterd = wfp::Daemon::Start({.state_path = FilteringStatePath(machine),
                                       .socket_path = wfp::FilterdSocketPath(machine.run),
                                       .enforcer = *enforcer});
    ASSERT_TRUE(filterd) << filterd.error().Text();
    auto runtime = runtime::Runtime::New(ServiceRuntimeOptions(machine));
    ASSERT_TRUE(runtime.has_value()) << runtime.error().Text();
    const runtime::Snapshot s = (*runtime)->Snapshot();
    EXPECT_EQ(s.epoch.size(), 32u);
    EXPECT_EQ(s.phase, autoconnect::Phase::kIdle);
    EXPECT_FALSE(s.traffic_blocked);
    EXPECT_FALSE(s.busy);
    EXPECT_FALSE((*runtime)->Close(base::Context::Background()));
  });
  // The service's own lookups went to the guard's resolvers; this process's go back.
  EXPECT_NE(base::DefaultResolver(), resolver);
  base::SetDefaultResolver(resolver);
  ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  EXPECT_TRUE(std::filesystem::exists(FilteringStatePath(machine)));
}

}  // namespace
}  // namespace quilo::servicehost
