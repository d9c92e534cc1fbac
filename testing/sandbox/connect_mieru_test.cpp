// "connect NO" end to end: the world's Mieru server in a country of its own, reached by the
// service's Mieru companion. Every underlay socket the companion opens is pinned to the veth, the
// principal's traffic goes through the tunnel, and the capture on the world's side counts no leak.
#include <gtest/gtest.h>

#include "testing/sandbox/testing/companion_connect.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

using ConnectMieruTest = CompanionConnectTest;

TEST_F(ConnectMieruTest, ConnectNOReachesProtectedThroughMieruWithPinnedUnderlays) {
  ConnectThroughCompanion(kMieruCountryProfile, kMieruCountry,
                          [&] { EXPECT_FALSE(world_->MieruSessionsPerUnderlay().empty()); });
}

}  // namespace
}  // namespace quilo::sandbox
