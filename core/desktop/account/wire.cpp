/*
 * Reads the code out of error answers, tests bodies for blankness and clears sent requests. The
 * two small records mirror the nested JSON, and null is accepted at either level.
 */
#include "core/desktop/account/wire.h"

#include "base/json/json.h"
#include "base/secret.h"
#include "base/unicode.h"

namespace quilo::account {
namespace {

struct ErrorCode {
  std::string code;
};
const json::Table<ErrorCode>& JsonFields(json::Tag<ErrorCode>) {
  static const json::Table<ErrorCode> table{json::Field("code", &ErrorCode::code, json::kNullable)};
  return table;
}

struct ErrorAnswer {
  ErrorCode error;
};
const json::Table<ErrorAnswer>& JsonFields(json::Tag<ErrorAnswer>) {
  static const json::Table<ErrorAnswer> table{
      json::Field("error", &ErrorAnswer::error, json::kNullable)};
  return table;
}

}  // namespace

bool blankBody(std::string_view body) { return base::TrimUnicodeSpace(body).empty(); }

// Cutting at cap comes before decoding, so the decoder is never given more than that.
std::string errorCodeOf(std::string_view body, size_t cap) {
  if (body.size() > cap) body = body.substr(0, cap);
  auto decoded = json::DecodeLenient<ErrorAnswer>(body, cap);
  return decoded ? decoded->error.code : std::string();
}

void wipeRequest(http::Request& request) {
  // Every header value is wiped, so this need not know which ones held secrets.
  for (http::Header& h : request.headers) base::Wipe(h.value);
  base::Wipe(request.body);
}

}  // namespace quilo::account
