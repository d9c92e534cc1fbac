// Reading the bodies the fake account API's stateful servers receive, and their refusals.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::fakeaccount::bodies {

// The string member key of doc; empty when it is missing or of another type.
inline std::string member(const json::Value& doc, std::string_view key) {
  const json::Value* v = doc.is_object() ? doc.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->AsString() : std::string();
}

// The body as JSON; a null value when it is not JSON.
inline json::Value parsed(std::string_view body) {
  auto doc = json::Parse(body, 1 << 20);
  return doc ? std::move(*doc) : json::Value();
}

// An error answer with the account API's error code.
inline Answer refusal(int status, std::string_view code) {
  return Answer::Json(status, std::string(R"({"error":{"code":")") + std::string(code) + "\"}}");
}

}  // namespace quilo::fakeaccount::bodies
