/*
 * Judges credentials and identifiers by their form alone, as plain functions that keep no state.
 */
#include "core/account/checks.h"

#include "base/encoding.h"
#include "base/uuid.h"

namespace quilo::account {

bool printableToken(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

bool validSecret(std::string_view text) { return printableToken(text, 512); }

bool validID(std::string_view text) {
  if (!base::IsCanonicalUuid(text)) return false;
  return text != "00000000-0000-0000-0000-000000000000";
}

// Unused bits of the last character are not checked: encoders that leave them set are accepted.
bool validRequesterVerifier(std::string_view text) {
  if (text.size() > 512) return false;
  for (char c : text) {
    bool url = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    // This also refuses '=', '+' and '/', whatever the lenient decoder would accept.
    if (!url) return false;
  }
  auto bytes = base::Base64DecodeLenient(text);
  // 43 characters carry 258 bits, enough for 32 bytes; 42 carry 252, which is only 31 whole bytes.
  return bytes && bytes->size() >= 32;
}

}  // namespace quilo::account
