// The capabilities document of an account origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace quilo::account {

// The "quick_auth" member: which quick sign-in methods an origin offers, and where.
struct QuickCapabilities {
  bool enabled = false;
  bool apple = false;
  bool google = false;
  bool telegram = false;
  bool email_otp = false;
  bool login_requests = false;
  std::vector<int64_t> contract_versions;
  std::vector<std::string> allowed_public_origins;

  // Enabled, e-mail codes offered, contract 2 spoken, and origin listed byte for byte.
  bool EmailAvailable(std::string_view origin) const;
  // The same for browser login requests.
  bool LoginRequestAvailable(std::string_view origin) const;
};
const json::Table<QuickCapabilities>& JsonFields(json::Tag<QuickCapabilities>);

struct Capabilities {
  QuickCapabilities quick_auth;
  bool email_registration = false;
};
const json::Table<Capabilities>& JsonFields(json::Tag<Capabilities>);

}  // namespace quilo::account
