// The invariant check of the fuzz programs: a broken invariant names itself and aborts, so that
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace quilo::fuzzcheck {

inline void Require(bool ok, const char* what,
                    std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: invariant broken: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), what);
  std::abort();
}

}  // namespace quilo::fuzzcheck
