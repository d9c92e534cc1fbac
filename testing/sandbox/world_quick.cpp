// The world's browser sign-in: the account API's quick flows and device page.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/account/origins.h"
#include "testing/fakeaccount/device.h"
#include "testing/fakeaccount/quick.h"
#include "testing/sandbox/world.h"

namespace quilo::sandbox {

void World::ServeQuickSignIn(const base::Time& now) const {
  // Login requests live at the public origins; the control API origin offers none.
  std::vector<std::string> public_origins = account::ConfiguredAccountOrigins();
  public_origins.pop_back();
  fakeaccount::QuickCapabilitiesFixture caps =
      fakeaccount::QuickCapabilitiesFixture::At(public_origins);
  caps.connection_leases = true;  // what the service reads from the same answer
  for (const std::string& origin : public_origins) {
    account_->On(origin, "GET", fakeaccount::kDeviceCapabilitiesPath,
                 fakeaccount::Answer::Json(200, caps.Json()));
  }
  // The page a browser opens for the link; the app probes it before it offers a login request.
  fakeaccount::ServeWebPage(*account_, "", fakeaccount::kDevicePagePath, {});
  // A completed sign-in hands out the session of the account ServeAccount serves. Flows expire
  // five minutes after they were started, within the local deadline the app gives a request.
  fakeaccount::QuickFixture fixture = fakeaccount::QuickFixture::At(now);
  fixture.clock = &base::RealClock();
  fixture.flow_lifetime = std::chrono::minutes(5);
  const std::string code = fixture.code;
  std::shared_ptr<fakeaccount::QuickServer> server =
      fakeaccount::QuickServer::Serve(*account_, "", std::move(fixture));
  std::lock_guard lock(quick_mu_);
  quick_ = std::move(server);
  email_code_ = code;
}

std::string World::EmailCode() const {
  std::lock_guard lock(quick_mu_);
  return email_code_;
}

std::shared_ptr<fakeaccount::QuickServer> World::quick() const {
  std::lock_guard lock(quick_mu_);
  return quick_;
}

}  // namespace quilo::sandbox
