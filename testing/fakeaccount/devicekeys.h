// The device-login side of the fake account API: enrolment of device login keys, challenges,
// recovery of a session by a signed challenge, and the online sign-out.
//
// DeviceKeyServer keeps every key and challenge it issued and checks a recovery the way the real
// API does: it builds the signed message itself from the challenge it handed out and verifies the
// DER signature with the enrolled point, so a client that lays the message out wrongly, signs
// with another key or answers an expired or used challenge is refused.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "testing/fakeaccount/accountapi.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount {

inline constexpr char kDeviceKeyPath[] = "/api/mobile/v1/auth/device-key";
inline constexpr char kDeviceKeyChallengePath[] = "/api/mobile/v1/auth/device-key/challenge";
inline constexpr char kDeviceKeySessionPath[] = "/api/mobile/v1/auth/device-key/session";
inline constexpr char kSignOutPath[] = "/api/mobile/v1/auth/session";

struct DeviceKeyFixture {
  std::string access_token = "access-token-1";  // the bearer enrolment and sign-out accept
  std::string device_token = "device-token-issued-1";
  SessionFixture session;  // its tokens are what a recovery hands out
  std::chrono::seconds challenge_lifetime{60};
  // The server's time: the clock's when set (so a test moves it on), else now.
  const base::Clock* clock = nullptr;
  base::Time now;

  // The account's tokens and device token, at the clock's time.
  static DeviceKeyFixture For(const AccountFixture& account, const base::Clock& clock);
};

class DeviceKeyServer {
 public:
  struct Challenge {
    std::string key_id;
    std::string id;
    std::string nonce;  // 32 raw bytes
    base::Time expires_at;
    bool used = false;  // a recovery was tried with it (whatever its outcome)
  };

  // Scripts the device-key endpoints and the sign-out on origin ("" for every origin).
  static std::shared_ptr<DeviceKeyServer> Serve(FakeAccount& fake, std::string_view origin,
                                                DeviceKeyFixture fixture);

  // The enrolled point of a key (65 bytes); nullopt for a key the server does not know.
  std::optional<std::string> Point(std::string_view key_id) const;
  // Whether signature (DER) signs SHA-256(message) with the enrolled key.
  bool Verify(std::string_view key_id, std::string_view message, std::string_view signature) const;

  std::vector<Challenge> Challenges() const;
  size_t Recoveries() const;  // sessions handed out
  size_t SignOuts() const;

  struct State;
  explicit DeviceKeyServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quilo::fakeaccount
