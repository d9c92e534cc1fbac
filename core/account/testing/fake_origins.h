// A test fixture: the fake account API serving every built-in origin and two catalog origins,
// a fake clock, and a private folder for the catalog cache.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fake_clock.h"
#include "base/secret.h"
#include "base/time.h"
#include "core/account/client.h"
#include "core/account/origins.h"
#include "core/account/selector.h"
#include "core/account/testing/client_access.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::account {

inline const std::string kEdgeA = "https://edge-a.quilo-test.net";
inline const std::string kEdgeB = "https://edge-b.quilo-test.net";

// A capabilities answer that wins a probe race.
inline std::string GoodCapabilities() {
  return R"({"email_password":true,"email_registration":true,"quick_auth":{"enabled":true}})";
}

class FakeOriginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> origins = ConfiguredAccountOrigins();
    origins.push_back(kEdgeA);
    origins.push_back(kEdgeB);
    auto fake = fakeaccount::FakeAccount::Start(origins);
    ASSERT_TRUE(fake.has_value()) << fake.error().Text();
    fake_ = std::move(*fake);
    transport_ = fake_->MakeTransport();
    // No catalog anywhere, and only the web origin wins a capability race, unless a test says
    // otherwise.
    fake_->On("GET", std::string(kCatalogPath), fakeaccount::Answer::Status(404));
    fake_->On("GET", std::string(kCapabilitiesPath), fakeaccount::Answer::Status(503));
    fake_->On(webOrigin(), "GET", std::string(kCapabilitiesPath),
              fakeaccount::Answer::Json(200, GoodCapabilities()));

    temp_.emplace("quilo-account-");
    dir_ = temp_->path();
    cache_ = dir_ + "/cache/Quilo/client-endpoints.json";
  }

  void TearDown() override {
    if (fake_) fake_->Stop();
    temp_.reset();
  }

  Client SelectorClient() { return newSelectorClient(transport_, cache_, clock_); }

  // Forgets the requests seen so far, once the client's losing probes have all ended and the
  // fake has recorded every request that reached it (a cancelled probe's request may still be
  // on its way in when the probe's task is done).
  void ClearRequests(const Client& c) {
    ClientTestAccess::SettleProbes(c);
    ASSERT_TRUE(fake_->Drain()) << "the fake account API did not settle";
    fake_->ClearRequests();
  }

  // Requests the fake saw at a path, in order, as "origin" texts.
  std::vector<std::string> OriginsAt(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) {
      if (r.path == path) out.push_back(r.origin);
    }
    return out;
  }

  // Ordinary (pipeline) requests carry the contract header; probes do not.
  std::vector<std::string> PipelineOriginsAt(std::string_view path) const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) {
      if (r.path == path && r.Count("X-Quilo-Account-Contract") == 1) out.push_back(r.origin);
    }
    return out;
  }

  size_t ProbesAt(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : fake_->Requests()) {
      if (r.path == path && r.Count("X-Quilo-Account-Contract") == 0) ++n;
    }
    return n;
  }

  base::FakeClock clock_;
  base::Context ctx_;
  std::unique_ptr<fakeaccount::FakeAccount> fake_;
  std::shared_ptr<http::Transport> transport_;
  std::optional<tempdir::TempDir> temp_;
  std::string dir_;  // temp_'s folder
  std::string cache_;
};

// The fixture with a client that has prepared its connection (the probe race settled and its
// requests forgotten), the fake clock's time once it has, and a device token to call with.
class PreparedClientTest : public FakeOriginsTest {
 protected:
  void SetUp() override {
    FakeOriginsTest::SetUp();
    if (HasFatalFailure()) return;
    client_.emplace(SelectorClient());
    ASSERT_FALSE(client_->PrepareVPNConnection(ctx_));
    ClearRequests(*client_);
    now_ = base::Time::FromSystemClock(clock_.Now());
  }

  std::optional<Client> client_;
  base::Time now_;
  const base::Secret token_{"device-token-1"};
};

}  // namespace quilo::account
