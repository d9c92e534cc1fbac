// Field helpers for the account records' JSON tables.
#pragma once

#include <optional>
#include <string>
#include <utility>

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

}  // namespace quilo::account
