// The profile kinds the service declares supported are exactly those this build can start, so
// that the account never recommends a server the service cannot run.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "core/account/bootstrap.h"
#include "core/account/client.h"
#include "core/account/recommendations.h"
#include "platform/socket/socket.h"
#include "proxyengine/second/instance.h"
#include "proxyengine/config/engine.h"
#include "proxyengine/datapath/instance.h"
#include "service/engine/companion.h"
#include "service/engine/document.h"
#include "service/engineconfig/config.h"
#include "service/xhttp/profile.h"
#include "testing/fakeaccount/device.h"

namespace quilo::servicehost {
namespace {

// Whether the second engine starts the XHTTP companion's configuration for the server: the
// family alone is not enough while the engine's handlers have no data path.
bool secondEngineStarts(server::Server s) {
  s.address = "192.0.2.1";  // rendered as resolved; nothing is dialled by a start
  auto listener = socket::Listener::Listen(*base::IpAddress::Parse("127.0.0.1"), 0);
  if (!listener) return false;
  auto config = xhttp::RenderEngineConfig(s, listener->port());
  if (!config) return false;
  second::InstanceOptions options;
  options.listeners.push_back({std::string(xhttp::kInboundTag), std::move(*listener)});
  second::Retained r = second::StartInstanceRetained("json", *config, std::move(options));
  const bool closed = !r.instance || !r.instance->CloseAndWait();
  return !r.err && closed;
}

// Whether this build has the companion family a companion server needs, and it runs.
bool companionBuilt(const server::Server& s) {
  const engine::CompanionFamilies& families = engine::BuiltInCompanionFamilies();
  switch (s.protocol) {
    case server::Protocol::kAmneziaWG:
    case server::Protocol::kWireGuard:
      return families.amneziawg != nullptr;
    case server::Protocol::kMieru:
      return families.mieru != nullptr;
    case server::Protocol::kVLESS:
      return families.xhttp != nullptr && secondEngineStarts(s);
    default:
      return false;
  }
}

// Why this build cannot start the document; "" when it can: a companion family that is missing,
// or an outbound, transport or TLS setting the proxy engine refuses to run.
std::string whyNotStartable(const engine::Document& doc) {
  if (doc.Companion() && !companionBuilt(*doc.Companion())) return "no companion of its kind";
  if (base::Error err = engineconfig::CheckConfig(doc.Configuration())) return err.Text();
  auto options = config::ParseConfig(config::Registries::Default(), doc.Configuration());
  if (!options) return options.error().Text();
  auto run = datapath::FromOptions(*options);
  if (!run) return run.error().Text();
  for (const datapath::OutboundConfig& o : run->outbounds) {
    if (std::holds_alternative<datapath::UnsupportedSettings>(o.settings)) {
      return "outbound \"" + o.type + "\" does not run";
    }
    const auto* vless = std::get_if<datapath::VlessSettings>(&o.settings);
    if (vless && !vless->flow.empty()) return "vless flow \"" + vless->flow + "\" does not run";
  }
  return "";
}

TEST(ProfileKindsTest, TheServiceDeclaresExactlyTheKindsThisBuildStarts) {
  const base::Time now = base::Time::FromSystemClock(base::RealClock().Now());
  const fakeaccount::BootstrapFixture fixture = fakeaccount::BootstrapFixture::Premium(now);
  auto bootstrap = json::DecodeLenient<account::Bootstrap>(fixture.Json(), account::kMaxAnswer);
  ASSERT_TRUE(bootstrap.has_value());
  const std::vector<std::string> declared = account::SupportedProfileKinds();
  for (const std::string& kind : account::KnownProfileKinds()) {
    SCOPED_TRACE(kind);
    const fakeaccount::FixtureProfile profile = fakeaccount::FixtureProfileOfKind(kind);
    auto recommendations = json::DecodeLenient<account::Recommendations>(
        fakeaccount::RecommendationsFixture::For(fixture, now, {profile.id}).Json(),
        account::kMaxAnswer);
    ASSERT_TRUE(recommendations.has_value());
    // Planned with every known kind, so that the plan shows what the engine makes of the server.
    auto plan = engine::buildPlanAt(*bootstrap, *recommendations, {"best", ""},
                                    account::KnownProfileKinds(), "windows", now);
    const std::string why = !plan               ? plan.error().Text()
                            : plan->size() != 1 ? "not one document"
                                                : whyNotStartable(plan->front());
    const bool is_declared = std::find(declared.begin(), declared.end(), kind) != declared.end();
    if (is_declared) {
      EXPECT_EQ(why, "") << "declared, but this build cannot start it";
    } else {
      EXPECT_NE(why, "") << "this build starts it: declare it";
    }
  }
}

}  // namespace
}  // namespace quilo::servicehost
