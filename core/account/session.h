// The account session that every sign-in path returns, and its checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/secret.h"
#include "base/time.h"

namespace quilo::account {

struct Tokens {
  base::Secret access_token;
  base::Secret refresh_token;
  base::Time access_expires_at;
  base::Time refresh_expires_at;
};
const json::Table<Tokens>& JsonFields(json::Tag<Tokens>);

struct Customer {
  std::string id;
  std::optional<std::string> email;  // null when the account has none; the key is always written
  bool email_verified = false;
  base::Time created_at;
};
const json::Table<Customer>& JsonFields(json::Tag<Customer>);

struct Identity {
  std::string id;
  std::string provider;
  bool verified = false;
};
const json::Table<Identity>& JsonFields(json::Tag<Identity>);

struct Verification {
  std::string state;
};
const json::Table<Verification>& JsonFields(json::Tag<Verification>);

struct Session {
  std::string identity_state;
  std::optional<std::vector<Identity>> identities;  // absent or null is refused by the checks
  Customer customer;
  Tokens tokens;
  Verification verification;
};
const json::Table<Session>& JsonFields(json::Tag<Session>);

bool validTokens(const Tokens& t);
bool validCustomer(const Customer& c, std::string_view verification_state);
bool ValidIdentities(std::string_view identity_state,
                     const std::optional<std::vector<Identity>>& identities);
bool validSession(const Session& s);

}  // namespace quilo::account
