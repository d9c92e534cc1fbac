// The credential record takes what the account API answered: new tokens, or a whole session.
#pragma once

#include "core/account/session.h"
#include "core/vault/vault.h"

namespace quilo::session {

// Both tokens and both expiry times.
void TakeTokens(vault::Record& record, account::Tokens tokens);
// The e-mail, the identity state and list, and the tokens.
void TakeSession(vault::Record& record, account::Session session);

}  // namespace quilo::session
