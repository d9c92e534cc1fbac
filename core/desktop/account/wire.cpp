#include "core/desktop/account/wire.h"

#include "base/json/json.h"
#include "base/secret.h"
#include "base/unicode.h"

namespace quilo::account {
namespace {

struct errorCode {
  std::string code;
};
const json::Table<errorCode>& JsonFields(json::Tag<errorCode>) {
  static const json::Table<errorCode> table{json::Field("code", &errorCode::code, json::kNullable)};
  return table;
}

struct errorAnswer {
  errorCode error;
};
const json::Table<errorAnswer>& JsonFields(json::Tag<errorAnswer>) {
  static const json::Table<errorAnswer> table{
      json::Field("error", &errorAnswer::error, json::kNullable)};
  return table;
}

}  // namespace

bool blankBody(std::string_view body) { return base::TrimUnicodeSpace(body).empty(); }

std::string errorCodeOf(std::string_view body, size_t cap) {
  if (body.size() > cap) body = body.substr(0, cap);
  auto decoded = json::DecodeLenient<errorAnswer>(body, cap);
  return decoded ? decoded->error.code : std::string();
}

void wipeRequest(http::Request& request) {
  for (http::Header& h : request.headers) base::Wipe(h.value);
  base::Wipe(request.body);
}

}  // namespace quilo::account
