// Small pieces the fixture documents of the fake account API are written with.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/time.h"

namespace quilo::fakeaccount::fixturejson {

// t moved by d, or t itself where that leaves the representable range.
inline base::Time Plus(const base::Time& t, base::Duration d) {
  auto r = t.Add(d);
  return r ? *r : t;
}

inline void WriteTime(json::Writer& w, std::string_view key, const base::Time& t) {
  w.Key(key);
  w.String(base::FormatRFC3339(t));
}

inline void WriteOptionalTime(json::Writer& w, std::string_view key,
                              const std::optional<base::Time>& t) {
  if (t) WriteTime(w, key, *t);
}

inline std::string Finish(json::Writer& w) {
  auto text = w.Finish();
  if (!text) std::abort();  // a fixture that cannot be written is a broken test
  return std::move(*text);
}

}  // namespace quilo::fakeaccount::fixturejson
