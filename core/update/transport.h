// The HTTPS client of update traffic: TLS 1.2 at least, the policy's trust anchors, no proxy,
// no redirect, no content coding, a total time limit per request and capped in-memory answers.
// It is the platform's HTTP client (core/http) with these rules laid over it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/http/http.h"
#include "core/update/release.h"

namespace quilo::update {

// The package, a file or a download does not match the descriptor; also every refused answer
// of the update transport (a redirect, a content coding).
inline const base::Error ErrPackage = base::Error::New("update_package");
// A path is not absolute and clean, or runs through a symbolic link.
inline const base::Error ErrPath = base::Error::New("update_path");

// The transport's refusals; both are ErrPackage for Is.
inline const base::Error ErrRedirectRefused = base::Wrap(ErrPackage, "redirect refused: %w");
inline const base::Error ErrCodingRefused = base::Wrap(ErrPackage, "content coding refused: %w");

inline constexpr std::chrono::seconds kUpdateRequestTimeout{900};

// What a test (or the sandbox) lays under the client: where host names resolve and connect.
// The trust anchors always come from the policy.
struct TransportHooks {
  std::shared_ptr<base::Resolver> resolver;
  http::ConnectTo connect_to;
};

class UpdateClient {
 public:
  UpdateClient() = default;  // no transport: every request fails with http::ErrBadRequest
  explicit UpdateClient(http::Client client) : client_(std::move(client)) {}

  // One exchange. Every request asks for the identity coding; a redirect answer (any 3xx with
  // a Location, and 301, 302, 303, 307 and 308 always) fails with ErrRedirectRefused, an answer
  // in any content coding but identity with ErrCodingRefused. Transport failures are those of
  // http::Client::Do.
  base::Result<http::Response> Do(const base::Context& ctx, http::Request request) const;

  // GET of a small document (a descriptor or signature): its body, at most cap bytes. A status
  // other than 200 or a longer body: ErrPackage.
  base::Result<std::string> Fetch(const base::Context& ctx, const std::string& url,
                                  size_t cap) const;

  const http::Client& client() const { return client_; }

 private:
  http::Client client_;
};

// The client every update request goes through, built from the policy: its roots (the system's
// when it has none) and the 900 s limit per request.
UpdateClient HTTPClient(const TrustPolicy& policy, const TransportHooks& hooks = {});

}  // namespace quilo::update
