/*
 * Lays the update rules over the platform's HTTP client. HTTPClient turns a policy and hooks into
 * an UpdateClient; Fetch builds a capped GET and hands it to Do, which adds the coding header,
 * sends the request and refuses redirects and coded answers. Do makes the same two checks in the
 * body sink and on the finished response, and Fetch adds its own on status and length.
 */
#include "core/update/transport.h"

#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace quilo::update {
namespace {

bool isRedirect(const http::Response& r) {
  if (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) {
    return true;
  }
  // Other 3xx codes count only with a Location: a bare 304 passes as an ordinary answer, a 300
  // with a Location is refused.
  return r.status >= 300 && r.status < 400 && !r.Values("Location").empty();
}

// The answer's coding is acceptable only when absent or exactly "identity" (in any case).
bool identityCoding(const http::Response& r) {
  for (std::string_view v : r.Values("Content-Encoding")) {
    // Each value is compared whole, so "gzip" and even "identity, identity" are refused, while an
    // empty value passes.
    if (!v.empty() && !base::EqualAsciiFold(v, "identity")) return false;
  }
  return true;
}

}  // namespace

base::Result<http::Response> UpdateClient::Do(const base::Context& ctx,
                                              http::Request request) const {
  bool asked = false;
  for (const http::Header& h : request.headers) {
    if (base::EqualAsciiFold(h.name, "Accept-Encoding")) asked = true;
  }
  if (!asked) request.headers.push_back({"Accept-Encoding", "identity"});
  // A body sink would take a redirect's or a coded answer's bytes for the resource itself; it
  // sees them only after these checks passed.
  if (request.body_sink) {
    auto sink = std::move(request.body_sink);
    request.body_sink = [sink](const http::Response& head, std::string_view chunk) -> base::Error {
      if (isRedirect(head)) return ErrRedirectRefused;
      if (!identityCoding(head)) return ErrCodingRefused;
      return sink(head, chunk);
    };
  }
  auto response = client_.Do(ctx, request);
  if (!response) return response;
  // Checked again here because a request may have no sink, and an empty body may give a sink no
  // chunk to check.
  if (isRedirect(*response)) return base::Fail(ErrRedirectRefused);
  if (!identityCoding(*response)) {
    return base::Fail(ErrCodingRefused);
  }
  return response;
}

base::Result<std::string> UpdateClient::Fetch(const base::Context& ctx, const std::string& url,
                                              size_t cap) const {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body = cap;
  auto response = Do(ctx, std::move(request));
  if (!response) return base::Fail(response.error());
  // Status goes first, so a long 404 page is reported by its status and not as too long.
  if (response->status != 200) return base::Fail(base::Wrap(ErrPackage, "unexpected status: %w"));
  if (response->truncated) return base::Fail(base::Wrap(ErrPackage, "answer too long: %w"));
  return std::move(response->body);
}

UpdateClient HTTPClient(const TrustPolicy& policy, const TransportHooks& hooks) {
  http::Transport::Options options;
  if (policy.root_cas) options.roots = *policy.root_cas;
  options.resolver = hooks.resolver;
  options.connect_to = hooks.connect_to;
  return UpdateClient(
      http::Client(http::Transport::Make(std::move(options)),
                   std::chrono::duration_cast<std::chrono::milliseconds>(kUpdateRequestTimeout)));
}

}  // namespace quilo::update
