/*
 * Drives Register, Devices and Revoke against a fake account API and judges them by their results
 * and by the requests the fake recorded. The fixture supplies the client, the access token and a
 * standing account; a test queues an answer with Once just before the call meant to receive it.
 * The tables vary one thing per case, so a failure points at one rule, and the case name is
 * printed with it.
 */
#include "core/account/devices.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "core/account/client.h"
#include "core/account/origins.h"
#include "core/account/testing/account_api.h"

namespace quilo::account {
namespace {

using fakeaccount::Answer;
using fakeaccount::DeviceFixture;
using fakeaccount::kDevicesPath;

// Lower case is the canonical form: the same id in upper case is refused further down.
constexpr char kInstall[] = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr char kOtherDevice[] = "9b2f3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// n code points of a four-byte emoji.
std::string Emoji(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "\xF0\x9F\x9A\x80";
  return out;
}

class DevicesTest : public AccountApiTest {
 protected:
  // With no arguments this is a valid first registration from a Windows installation; passing a
  // current token turns it into a repeated one. The installation id is fixed, so tests that vary
  // it call the client directly.
  base::Result<Registration> Register(const base::Secret& current = {},
                                      DesktopPlatform platform = DesktopPlatform::kWindows,
                                      std::string_view label = "Office laptop") {
    return client_->Register(ctx_, access_, platform, kInstall, label, current);
  }
  const base::Secret current_{"device-token-current"};
};

TEST_F(DevicesTest, FirstRegistrationIsIssuedATokenAndReRegistrationKeepsItsOwn) {
  auto first = Register();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->newly_issued);
  EXPECT_EQ(first->token.Reveal(), account_.device_token);
  EXPECT_EQ(first->device.id, account_.device.id);

  auto again = Register(current_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->newly_issued);
  EXPECT_EQ(again->token.Reveal(), current_.Reveal());
  EXPECT_EQ(again->device.status, "active");

  // The fake's record holds both calls in order: seen[0] is the first registration and seen[1] the
  // repeated one.
  auto seen = Seen(kDevicesPath);
  ASSERT_EQ(seen.size(), 2u);
  // Comparing the whole text also fixes the order of the members and shows that nothing else is
  // sent.
  EXPECT_EQ(seen[0].body, std::string(R"({"platform":"windows","install_id":")") + kInstall +
                              R"(","label":"Office laptop"})");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");
  // Without a current token the header is left out altogether, not sent empty.
  EXPECT_EQ(seen[0].Count("X-Quilo-Device-Token"), 0);
  EXPECT_EQ(seen[1].Header("X-Quilo-Device-Token"), current_.Reveal());
}

// The answers a registration refuses, each as the whole result.
TEST_F(DevicesTest, RegistrationAnswersThatAreNotBelieved) {
  // Each variant differs from the good device in one field, so its case can only be refused for
  // that field.
  DeviceFixture d = account_.device;
  DeviceFixture revoked = d;
  revoked.status = "revoked";
  DeviceFixture android = d;
  android.platform = "android";
  DeviceFixture no_revision = d;
  no_revision.config_revision = 0;
  struct Case {
    std::string name;
    // Chooses between a repeated registration, which presents current_, and a first one, which
    // presents no token.
    bool send_current;
    Answer answer;
  };
  // The third case cuts the closing brace off a bare device and appends a null device_token. The
  // rest of the answer is a valid device, so only the presence of that member can refuse it.
  const std::vector<Case> cases = {
      {"200 to a first registration", false, Answer::Json(200, d.Json())},
      {"200 that hands out a token", true,
       Answer::Json(200, fakeaccount::RegistrationJson(d, "device-token-new"))},
      {"200 bare device with a token beside it", true,
       Answer::Json(200, d.Json().substr(0, d.Json().size() - 1) + R"(,"device_token":null})")},
      {"201 without a token", false, Answer::Json(201, fakeaccount::RegistrationJson(d, ""))},
      {"201 with a token of 513 bytes", false,
       Answer::Json(201, fakeaccount::RegistrationJson(d, std::string(513, 't')))},
      {"201 for a revoked device", false,
       Answer::Json(201, fakeaccount::RegistrationJson(revoked, "device-token-new"))},
      {"201 for another platform", false,
       Answer::Json(201, fakeaccount::RegistrationJson(android, "device-token-new"))},
      {"200 for another platform", true, Answer::Json(200, android.Json())},
      {"201 with configuration revision 0", false,
       Answer::Json(201, fakeaccount::RegistrationJson(no_revision, "device-token-new"))},
      {"201 that is not JSON", false, Answer::Json(201, "{\"device\":")},
  };
  for (const Case& c : cases) {
    fake_->Once("", "POST", kDevicesPath, c.answer);
    auto r = Register(c.send_current ? current_ : base::Secret());
    ASSERT_FALSE(r) << c.name;
    // The exact error matters: a bad answer must not look like a refused credential or an
    // unreachable server.
    EXPECT_EQ(r.error(), ErrInvalidResponse) << c.name;
  }
}

TEST_F(DevicesTest, RegistrationArgumentsAreCheckedBeforeSending) {
  struct Case {
    std::string name;
    base::Secret access;
    DesktopPlatform platform;
    std::string install;
    std::string label;
    base::Secret current;
    // Faults in either token give ErrInvalidCredentials; faults in the platform, installation id
    // or label give ErrInvalidResponse.
    base::Error want;
  };
  const base::Secret ok("access-token-1");
  const auto kWin = DesktopPlatform::kWindows;
  const std::vector<Case> cases = {
      {"empty access token", base::Secret(), kWin, kInstall, "Laptop", {}, ErrInvalidCredentials},
      {"current token with a space", ok, kWin, kInstall, "Laptop", base::Secret("a b"),
       ErrInvalidCredentials},
      {"current token of 513 bytes", ok, kWin, kInstall, "Laptop",
       base::Secret(std::string(513, 'd')), ErrInvalidCredentials},
      {"platform outside the set",
       ok,
       static_cast<DesktopPlatform>(7),
       kInstall,
       "Laptop",
       {},
       ErrInvalidResponse},
      {"installation id in upper case",
       ok,
       kWin,
       "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
       "Laptop",
       {},
       ErrInvalidResponse},
      {"all-zero installation id",
       ok,
       kWin,
       "00000000-0000-0000-0000-000000000000",
       "Laptop",
       {},
       ErrInvalidResponse},
      {"label of spaces", ok, kWin, kInstall, "   ", {}, ErrInvalidResponse},
      {"label of 81 emoji", ok, kWin, kInstall, Emoji(81), {}, ErrInvalidResponse},
      {"label that is not UTF-8", ok, kWin, kInstall, "Lap\xFFtop", {}, ErrInvalidResponse},
  };
  for (const Case& c : cases) {
    auto r = client_->Register(ctx_, c.access, c.platform, c.install, c.label, c.current);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // Checked once after the loop: had any case reached the server, its request would be recorded
  // here.
  EXPECT_TRUE(Seen(kDevicesPath).empty());

  // 80 emoji are 320 bytes and still a valid label; the device answered carries it back.
  DeviceFixture d = account_.device;
  d.label = Emoji(80);
  // Must match the platform registered below, or Register would refuse the answer for its platform
  // and the label would go untested.
  d.platform = "linux";
  fake_->Once("", "POST", kDevicesPath,
              Answer::Json(201, fakeaccount::RegistrationJson(d, "device-token-new")));
  auto r = Register({}, DesktopPlatform::kLinux, Emoji(80));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->device.label, Emoji(80));
}

TEST_F(DevicesTest, DeviceListIsCheckedWhole) {
  DeviceFixture mine = account_.device;
  // A valid device that is unlike ours in ways the list must accept: a platform no desktop can
  // register as, and no last_seen_at.
  DeviceFixture phone = DeviceFixture::Desktop(now_, kOtherDevice);
  phone.platform = "android";
  phone.label = "Phone";
  phone.last_seen_at.reset();
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  // Builds a list of our device and a copy of phone with one change. The copy keeps the changes of
  // one case out of the next.
  auto with = [&](std::function<void(DeviceFixture&)> change) {
    DeviceFixture d = phone;
    change(d);
    return fakeaccount::DeviceListJson({mine, d});
  };
  // A long list, all ids distinct or with ours again at its end.
  auto many = [&](bool repeat_ours) {
    std::vector<DeviceFixture> list{mine};
    for (int i = 0; i < 500; ++i) {
      DeviceFixture d = phone;
      char id[40];
      // Twelve zero-padded digits complete a canonical id: i = 0 gives an ending of 000000000001
      // and i = 499 one of 000000000500. The 36 characters and the terminator fit in 40 bytes.
      std::snprintf(id, sizeof id, "5d1c2b3a-4e5f-4a6b-8c7d-%012d", i + 1);
      d.id = id;
      list.push_back(d);
    }
    // Our device is then at both ends of 502 entries, so comparing neighbours alone would miss the
    // repeat.
    if (repeat_ours) list.push_back(mine);
    return fakeaccount::DeviceListJson(list);
  };
  // An empty list is valid while a missing or null one is not, and a revoked device is valid here
  // although a registration refuses it.
  const std::vector<Case> cases = {
      {"an android device beside ours", fakeaccount::DeviceListJson({mine, phone}), true},
      {"500 more devices", many(false), true},
      {"ours again after 500 more", many(true), false},
      {"empty list", R"({"devices":[]})", true},
      {"list missing", R"({"items":[]})", false},
      {"list null", R"({"devices":null})", false},
      {"same id twice", with([&](DeviceFixture& d) { d.id = mine.id; }), false},
      {"configuration revision 0", with([](DeviceFixture& d) { d.config_revision = 0; }), false},
      {"unknown platform", with([](DeviceFixture& d) { d.platform = "tv"; }), false},
      {"unknown status", with([](DeviceFixture& d) { d.status = "lost"; }), false},
      {"revoked device", with([](DeviceFixture& d) { d.status = "revoked"; }), true},
      {"blank label", with([](DeviceFixture& d) { d.label = " \t "; }), false},
      {"label of 81 characters", with([](DeviceFixture& d) { d.label = std::string(81, 'x'); }),
       false},
      {"creation time missing", with([](DeviceFixture& d) { d.created_at = {}; }), false},
      {"id not canonical", with([](DeviceFixture& d) { d.id = "{" + d.id + "}"; }), false},
  };
  for (const Case& c : cases) {
    fake_->Once("", "GET", kDevicesPath, Answer::Json(200, c.body));
    auto list = client_->Devices(ctx_, access_);
    if (c.valid) {
      ASSERT_TRUE(list) << c.name << ": " << list.error().Text();
    } else {
      ASSERT_FALSE(list) << c.name;
      // A single bad device must fail the call as a whole, with no shortened list in its place.
      EXPECT_EQ(list.error(), ErrInvalidResponse) << c.name;
    }
  }
  // The server's order is kept.
  fake_->Once("", "GET", kDevicesPath,
              Answer::Json(200, fakeaccount::DeviceListJson({phone, mine})));
  auto list = client_->Devices(ctx_, access_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, kOtherDevice);
  EXPECT_EQ((*list)[1].id, mine.id);
  // The token check comes before any request, so no answer is queued for this call.
  EXPECT_EQ(client_->Devices(ctx_, base::Secret()).error(), ErrInvalidCredentials);
}

TEST_F(DevicesTest, RevokeGoesToTheOwnOriginWithTwoHeadersAndWantsNoContent) {
  // The result is an error value that tests true when there is an error, so false here means the
  // revocation succeeded.
  ASSERT_FALSE(client_->Revoke(ctx_, access_, account_.device.id));
  const std::string path = std::string(kDevicesPath) + "/" + account_.device.id;
  auto seen = Seen(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, client_->origin());
  EXPECT_EQ(seen[0].method, "DELETE");
  // Host comes first from the transport; then exactly the two headers.
  std::vector<std::string> names = seen[0].HeaderNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Host");
  // Comparing the rest as a list fixes the number and the order of the headers, so an added one
  // fails the test.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"Authorization", "Accept"}));
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer access-token-1");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");

  // 200 is not the answer a revocation wants: refused, and nothing is read from its body.
  fake_->Once("", "DELETE", path, Answer::Json(200, R"({"error":{"code":"CONNECTION_BUSY"}})"));
  // The queued body carries an error code on purpose: the refusal must hold the status 200 and
  // leave withdrawal unset, which shows the code was not taken over.
  base::Error err = client_->Revoke(ctx_, access_, account_.device.id);
  EXPECT_EQ(RefusedWith(err), 200);
  const APIError* refusal = base::As<APIError>(err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_FALSE(refusal->withdrawal);
  // The same holds for a real error status: the code in a 409 does not make the refusal a pending
  // withdrawal.
  fake_->Once("", "DELETE", path, Answer::Json(409, R"({"error":{"code":"CONNECTION_BUSY"}})"));
  EXPECT_FALSE(
      base::As<APIError>(client_->Revoke(ctx_, access_, account_.device.id))->PendingWithdrawal());

  EXPECT_EQ(client_->Revoke(ctx_, base::Secret("a b"), account_.device.id), ErrInvalidCredentials);
  // An upper-case id is refused, not converted to lower case.
  EXPECT_EQ(client_->Revoke(ctx_, access_, "7C9E6679-7425-40DE-944B-E07FC1F90AE7"),
            ErrInvalidResponse);
}

TEST_F(DevicesTest, RevokeIsNeverMovedToAnotherOrigin) {
  // The own origin refuses connections: no other origin is tried, even for a DELETE whose
  // connection was never made.
  fake_->SetRefuse(client_->origin(), true);
  // The refused connection comes back as ErrUnreachable, since the context is still live.
  EXPECT_EQ(client_->Revoke(ctx_, access_, account_.device.id), ErrUnreachable);
  fake_->SetRefuse(client_->origin(), false);
  // No request for this path was recorded at any origin, so the revocation was not passed on.
  EXPECT_TRUE(Seen(std::string(kDevicesPath) + "/" + account_.device.id).empty());

  // The origin accepts connections again, so the error below can only come from the context, which
  // is cancelled before the call starts.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(client_->Revoke(cancelled, access_, account_.device.id), base::ErrCanceled);
}

}  // namespace
}  // namespace quilo::account
