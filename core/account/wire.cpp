/*
 * Reads the code out of error answers and places secrets in request headers, taking care that
 * buffers left behind by the building are overwritten. The wipe functions work in place on the
 * request, the answer's body or the parsed JSON, so they belong after the last use of those
 * values.
 */
#include "core/account/wire.h"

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

std::string errorCodeOf(std::string_view body, size_t cap) {
  if (body.size() > cap) body = body.substr(0, cap);
  // The cut above keeps the input within cap, so a longer body is decoded from its first cap bytes
  // alone.
  auto decoded = json::DecodeLenient<ErrorAnswer>(body, cap);
  return decoded ? decoded->error.code : std::string();
}

void addSecretHeader(http::Request& request, std::string_view name, std::string_view prefix,
                     const base::Secret& secret) {
  // A full vector moves its headers to new room, and a short value is copied on a move rather
  // than handed over: the old places are wiped before they are freed.
  if (request.headers.size() == request.headers.capacity()) {
    http::Headers grown;
    grown.reserve(request.headers.size() + 8);
    for (http::Header& old : request.headers) grown.push_back(std::move(old));
    // Wiping comes before the swap, because the old vector is freed at the end of this block.
    for (http::Header& old : request.headers) base::Wipe(old.value);
    request.headers.swap(grown);
  }
  http::Header& h = request.headers.emplace_back();
  h.name = std::string(name);
  // Reserving the full length keeps append from reallocating halfway and leaving part of the
  // secret in a freed buffer.
  h.value.reserve(prefix.size() + secret.size());
  h.value.append(prefix).append(secret.Reveal());
}

void wipeRequest(http::Request& request) {
  for (http::Header& h : request.headers) base::Wipe(h.value);
  base::Wipe(request.body);
}

void wipeResponse(http::Response& response) { base::Wipe(response.body); }

void wipeJson(json::Value& v) {
  if (v.is_string()) {
    base::Wipe(v.MutableString());
  } else if (v.is_array()) {
    for (json::Value& item : v.MutableItems()) wipeJson(item);
  } else if (v.is_object()) {
    for (json::Member& m : v.MutableMembers()) {
      // Keys are wiped as well as values, since the document's sender chooses both.
      base::Wipe(m.key);
      wipeJson(m.value);
    }
  }
}

}  // namespace quilo::account
