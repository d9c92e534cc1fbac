// Records shared by the quick sign-in protocols.
#pragma once

#include <ostream>
#include <string>

#include "base/json/json.h"
#include "base/secret.h"

namespace quilo::account {

// The handle of one quick flow. Only its parts travel: flow id and verifier in bodies, the
// idempotency key as the "Idempotency-Key" header.
struct CompletionKey {
  std::string kind;  // flow family; not sent, not checked
  std::string flow_id;
  base::Secret requester_verifier;
  base::Secret idempotency_key;

  bool Valid() const;
  friend std::ostream& operator<<(std::ostream& os, const CompletionKey&) {
    return os << "CompletionKey([private])";
  }
};
const json::Table<CompletionKey>& JsonFields(json::Tag<CompletionKey>);

}  // namespace quilo::account
