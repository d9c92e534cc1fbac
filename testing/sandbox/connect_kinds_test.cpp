// "connect" once for every profile kind the service declares, each with the world recommending
// that kind's one profile alone: the service reaches "protected" through the world's peer of the
// kind, the web host answers through the tunnel, the service's sockets to the peer are bound to
// the veth, and the capture on the world's side counts no leak.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/account/bootstrap.h"
#include "testing/sandbox/testing/companion_connect.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {
namespace {

struct KindRow {
  std::string_view kind;
  std::string_view profile;
  std::string_view country;
};

void PrintTo(const KindRow& r, std::ostream* os) { *os << r.kind; }

const KindRow kRows[] = {
    {"vless-tcp-reality", kRealityCountryProfile, kRealityCountry},
    {"vless-tcp-tls", kTcpTlsCountryProfile, kTcpTlsCountry},
    {"vless-xhttp-reality", kXhttpRealityCountryProfile, kXhttpRealityCountry},
    {"vless-xhttp-tls", kXhttpTlsCountryProfile, kXhttpTlsCountry},
    {"amneziawg-udp", kTunnelCountryProfile, kTunnelCountry},
    {"trojan-tls", "us-trojan", "US"},
    {"shadowsocks-2022", kSecondCountryProfile, kSecondCountry},
    {"mieru-tcp", kMieruCountryProfile, kMieruCountry},
    {"vless-grpc-tls", kGrpcCountryProfile, kGrpcCountry},
    {"naive-tcp", kNaiveCountryProfile, kNaiveCountry},
    {"anytls-tcp", kAnyTlsCountryProfile, kAnyTlsCountry},
    {"shadowtls-tcp", kShadowTlsCountryProfile, kShadowTlsCountry},
    {"snell-tcp", kSnellCountryProfile, kSnellCountry},
    {"hysteria2-udp", kHysteria2CountryProfile, kHysteria2Country},
    {"vless-websocket-tls", kVlessWsCountryProfile, kVlessWsCountry},
    {"vmess-websocket-tls", kVmessWsCountryProfile, kVmessWsCountry},
    {"tuic-udp", kTuicCountryProfile, kTuicCountry},
};

TEST(ConnectKindsTable, HasOneRowForEveryDeclaredKind) {
  std::vector<std::string> rows;
  for (const KindRow& r : kRows) rows.emplace_back(r.kind);
  std::vector<std::string> declared = account::SupportedProfileKinds();
  std::sort(rows.begin(), rows.end());
  std::sort(declared.begin(), declared.end());
  EXPECT_EQ(rows, declared);
}

class ConnectKindTest : public CompanionConnectTest,
                        public ::testing::WithParamInterface<KindRow> {};

TEST_P(ConnectKindTest, ConnectReachesProtectedThroughTheKindsOwnPeer) {
  const KindRow& row = GetParam();
  const std::string profile(row.profile);
  const WorldPeer* peer = world_->Peer(profile);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(peer->profile.kind, row.kind);
  world_->ServeAccount(base::Time::FromSystemClock(std::chrono::system_clock::now()), {profile});
  ConnectThroughCompanion(row.profile, row.country, [&] {
    if (auto x = world_->XhttpPeerSnapshot(profile)) {
      // The web host's answer came through sessions of the XHTTP peer.
      EXPECT_GE(x->counts.sessions, 1);
      EXPECT_TRUE(std::any_of(x->sessions.begin(), x->sessions.end(),
                              [](const auto& s) { return s.down_bytes > 0; }));
    }
  });
}

INSTANTIATE_TEST_SUITE_P(DeclaredKinds, ConnectKindTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) {
                           std::string name(info.param.kind);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quilo::sandbox
