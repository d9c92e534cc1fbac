// A test fixture: the prepared client against the fake account API serving a verified premium
// account with its desktop device, and helpers to read refusals.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "core/account/errors.h"
#include "core/account/testing/fake_origins.h"
#include "testing/fakeaccount/accountapi.h"

namespace quilo::account {

// The status of an APIError; nullopt for any other error (and for success).
inline std::optional<int> RefusedWith(const base::Error& err) {
  if (const APIError* e = base::As<APIError>(err)) return e->status;
  return std::nullopt;
}

class AccountApiTest : public PreparedClientTest {
 protected:
  void SetUp() override {
    PreparedClientTest::SetUp();
    if (HasFatalFailure()) return;
    account_ = fakeaccount::AccountFixture::Verified(now_);
    fakeaccount::ServeAccount(*fake_, "", account_);
  }

  // Requests the fake saw at a path, once every request of the client has arrived.
  std::vector<fakeaccount::Recorded> Seen(std::string_view path) {
    ClientTestAccess::SettleProbes(*client_);
    EXPECT_TRUE(fake_->Drain());
    return fake_->Requests("", path);
  }

  fakeaccount::AccountFixture account_;
  const base::Secret access_{"access-token-1"};
  const base::Secret password_{"correct horse battery"};
};

}  // namespace quilo::account
