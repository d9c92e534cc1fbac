// The race over account origins: one probe per origin, all at once, the first good answer wins.
// The origin selector, the quick endpoint selection and the deletion page search all use it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "core/account/errors.h"
#include "core/http/http.h"

namespace quilo::account {

template <class T>
struct RaceWin {
  std::string origin;
  T value;
};

// Runs probe(race_ctx, origin) for every origin on tasks of the group, under a limit that is a
// child of ctx, and returns the first success in arrival order. The losers are cancelled and wind
// down on their own: every probe has a slot to report into, so none of them blocks once the race
// has returned. When every probe failed: ErrUnreachable; when the limit or ctx ended first (even
// with a success just in): the context's error.
//
// probe is copied into each task and must return base::Result<T>; it must not capture anything
// that lives only as long as this call.
template <class T, class Probe>
base::Result<RaceWin<T>> RaceOrigins(const base::Context& ctx, base::Clock& clock,
                                     base::TaskGroup& tasks,
                                     const std::vector<std::string>& origins,
                                     std::chrono::nanoseconds limit, Probe probe) {
  struct Report {
    std::string origin;
    std::optional<T> value;
  };
  auto [race_ctx, cancel] = base::WithTimeout(ctx, clock, limit);
  auto reports = std::make_shared<base::Queue<Report>>(origins.size());
  size_t started = 0;
  for (const std::string& origin : origins) {
    bool ok = tasks.Go([reports, race_ctx, probe, origin] {
      Report r{origin, std::nullopt};
      base::Result<T> got = probe(race_ctx, origin);
      if (got) r.value.emplace(std::move(*got));
      (void)reports->Push(std::move(r));
    });
    if (ok) ++started;
  }
  for (size_t i = 0; i < started; ++i) {
    auto report = reports->Pop(race_ctx);
    if (!report) {
      base::Error err = race_ctx.Err() ? race_ctx.Err() : report.error();
      cancel();
      return base::Fail(err);
    }
    if (report->value) {
      base::Error ended = race_ctx.Err();
      cancel();  // the probes still running end now; their reports are dropped
      if (ended) return base::Fail(ended);
      return RaceWin<T>{std::move(report->origin), std::move(*report->value)};
    }
  }
  // Probes cut short by the race's end report failure: then the race failed by its limit (or the
  // caller's cancellation), not because no origin could be reached.
  base::Error ended = race_ctx.Err();
  cancel();
  if (ended) return base::Fail(ended);
  return base::Fail(ErrUnreachable);
}

// Probe fetches: a GET of origin + path with only "Cache-Control: no-store", redirects not
// followed. The answer must be 200 with a body of 1 byte to max_body bytes. A transport failure is
// returned as it is; any other answer is ErrInvalidResponse.
base::Result<std::string> probeFetch(const base::Context& ctx, const http::Client& http,
                                     const std::string& origin, std::string_view path,
                                     size_t max_body);

// Fetches every path at origin at once (one task each in the group) by probeFetch; the first
// failure cancels the others and is returned. A path that cannot be started fails too.
base::Error probeFetchAll(const base::Context& ctx, base::TaskGroup& tasks,
                          const http::Client& http, const std::string& origin,
                          const std::vector<std::string>& paths, size_t max_body);

}  // namespace quilo::account
