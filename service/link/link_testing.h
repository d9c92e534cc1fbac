// Helpers shared by the scheme parsers' tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/link/link.h"

namespace quilo::link::testing {

// A link that must be refused with exactly this error.
struct Refusal {
  std::string link;
  std::string error;
  bool unsupported = false;  // the error matches ErrLinkUnsupported
};

inline void ExpectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.link);
    auto s = Parse(c.link);
    if (s) {
      ADD_FAILURE() << "parsed, want: " << c.error;
      continue;
    }
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_EQ(base::Is(s.error(), ErrLinkUnsupported), c.unsupported);
  }
}

// The record of a link that must parse; the empty record (and a failure) when it does not.
inline server::Server MustParse(const std::string& link) {
  auto s = Parse(link);
  if (!s) {
    ADD_FAILURE() << link << ": " << s.error().Text();
    return {};
  }
  return *s;
}

}  // namespace quilo::link::testing
