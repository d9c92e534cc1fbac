// Field helpers for the account records' JSON tables.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json/json.h"
#include "base/time.h"

namespace quilo::account {

// Account answers are decoded leniently with every key optional: a missing key leaves the zero
// value and the record's checks decide.
inline constexpr json::Flags kAnswer = json::kOptional | json::kNullable;

// A time written as RFC 3339 text (the zero time as "0001-01-01T00:00:00Z").
template <class T>
json::FieldDef<T> TimeField(std::string name, base::Time T::*member, json::Flags flags = kAnswer) {
  return json::Accessor<T>(
      std::move(name), [member](const T& t) { return base::FormatRFC3339(t.*member); },
      [member](T& t, std::string text) -> base::Error {
        auto parsed = base::ParseRFC3339(text);
        if (!parsed) return parsed.error();
        t.*member = *parsed;
        return {};
      },
      flags);
}

// An optional time written as RFC 3339 text; absent or null leaves it empty.
template <class T>
json::FieldDef<T> OptionalTimeField(std::string name, std::optional<base::Time> T::*member) {
  return json::Accessor<T>(
      std::move(name),
      [member](const T& t) -> std::optional<std::string> {
        if (!(t.*member)) return std::nullopt;
        return base::FormatRFC3339(*(t.*member));
      },
      [member](T& t, std::optional<std::string> text) -> base::Error {
        if (!text) {
          t.*member = std::nullopt;
          return {};
        }
        auto parsed = base::ParseRFC3339(*text);
        if (!parsed) return parsed.error();
        t.*member = *parsed;
        return {};
      },
      kAnswer | json::kOmitEmpty);
}

// Raw bytes written as standard base64 with padding; other text is refused when read.
template <class T>
json::FieldDef<T> BytesField(std::string name, std::string T::*member,
                             json::Flags flags = kAnswer) {
  return json::Accessor<T>(
      std::move(name), [member](const T& t) { return base::Base64Encode(t.*member); },
      [member](T& t, std::string text) -> base::Error {
        auto bytes = base::Base64Decode(text);
        if (!bytes) return bytes.error();
        t.*member = std::move(*bytes);
        return {};
      },
      flags);
}

// A field of a nested record written inline, as if it were the outer record's own.
template <class T, class N, class V>
json::FieldDef<T> InlineField(std::string name, N T::*nested, V N::*member, json::Flags flags) {
  return json::Accessor<T>(
      std::move(name), [nested, member](const T& t) -> const V& { return (t.*nested).*member; },
      [nested, member](T& t, V v) { (t.*nested).*member = std::move(v); }, flags);
}

}  // namespace quilo::account
