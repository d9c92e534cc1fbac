// "connect NL" end to end: the world's Reality peer in a country of its own, in front of its VLESS
// server, reached by the service's XHTTP and Reality companion over plain TCP. Every socket the
// companion opens to the peer is pinned to the veth, the principal's traffic goes through the
// tunnel, and the capture on the world's side counts no leak.
#include <gtest/gtest.h>

#include "testing/sandbox/testing/companion_connect.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using ConnectRealityTest = CompanionConnectTest;

TEST_F(ConnectRealityTest, ConnectNLReachesProtectedThroughTheTCPRealityCompanion) {
  ConnectThroughCompanion(kRealityCountryProfile, kRealityCountry, [&] {
    // The peer opened the companion's hellos and relayed them to its VLESS server; none went to
    // the camouflage site.
    const World::RealityCounts counts = world_->RealityPeerCounts();
    EXPECT_GE(counts.opened, 1);
    EXPECT_GE(counts.relayed, 1);
    EXPECT_EQ(counts.passed, 0);
  });
}

}  // namespace
}  // namespace quilo::sandbox
