/*
 * Checks that an origin serves given paths with usable bodies: probeFetch judges one answer, while
 * probeFetchAll runs it in a task per path under one cancellable child context and reads the
 * outcomes from a shared queue in arrival order, so a failure is noticed without waiting for
 * slower fetches.
 */
#include "core/account/race.h"

namespace quilo::account {

base::Result<std::string> probeFetch(const base::Context& ctx, const http::Client& http,
                                     const std::string& origin, std::string_view path,
                                     size_t max_body) {
  http::Request request;
  request.method = "GET";
  request.url = origin + std::string(path);
  request.headers = {{"Cache-Control", "no-store"}};
  request.max_body = max_body;
  auto answer = http.Do(ctx, request);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200 || answer->truncated || answer->body.empty()) {
    return base::Fail(ErrInvalidResponse);
  }
  return std::move(answer->body);
}

base::Error probeFetchAll(const base::Context& ctx, base::TaskGroup& tasks,
                          const http::Client& http, const std::string& origin,
                          const std::vector<std::string>& paths, size_t max_body) {
  auto [all_ctx, cancel] = base::WithCancel(ctx);
  // One slot per fetch, so that none waits to report after a failure has ended the wait.
  auto results = std::make_shared<base::Queue<base::Error>>(paths.size());
  for (const std::string& path : paths) {
    // The captures are copies because a task can still be running after an early return; the
    // shared pointer keeps the queue alive for its late Push.
    bool ok = tasks.Go([results, all_ctx, http, origin, path, max_body] {
      auto got = probeFetch(all_ctx, http, origin, path, max_body);
      (void)results->Push(got ? base::Error() : got.error());
    });
    if (!ok) {
      cancel();
      return ErrUnreachable;
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    // Waiting on all_ctx also ends the wait when the caller's ctx is cancelled.
    auto result = results->Pop(all_ctx);
    base::Error err = result ? *result : result.error();
    if (err) {
      cancel();
      return err;
    }
  }
  cancel();
  return {};
}

}  // namespace quilo::account
