/*
 * Overwrites a record's session fields from an API answer, leaving its account, installation,
 * device and login key fields untouched; the session path ends in the token path.
 */
#include "app/session/records.h"

#include <utility>
#include <vector>

namespace quilo::session {

void TakeTokens(vault::Record& record, account::Tokens tokens) {
  record.access_token = std::move(tokens.access_token);
  record.refresh_token = std::move(tokens.refresh_token);
  record.access_expires_at = tokens.access_expires_at;
  record.refresh_expires_at = tokens.refresh_expires_at;
}

void TakeSession(vault::Record& record, account::Session session) {
  record.email = std::move(session.customer.email);
  record.identity_state = std::move(session.identity_state);
  // A missing list becomes empty, so identities from an earlier session don't linger.
  record.identities = std::move(session.identities).value_or(std::vector<account::Identity>{});
  TakeTokens(record, std::move(session.tokens));
}

}  // namespace quilo::session
