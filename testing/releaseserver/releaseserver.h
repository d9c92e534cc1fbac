// A release server for tests and benchmarks: published files over TLS on loopback (a test CA's
// certificate), with Range, If-Range and If-None-Match answered as a correct server would, and
// scripted faults for the next requests of a path. Every request is recorded, so tests wait on what
// was asked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/http/http.h"
#include "testing/fakeaccount/fakeaccount.h"

namespace quilo::releaseserver {

using fakeaccount::Recorded;

enum class Fault {
  kDropMidBody,      // the head promises the whole answer; half of the body comes, then a close
  kIgnoreRange,      // 200 with the whole file, whatever Range asked for
  kChangeETag,       // the answer (206 to a Range, else 200) carries another ETag
  kUnsolicited206,   // 206 for the whole file even when no Range was asked
  kGzip,             // the body as it is, labelled Content-Encoding: gzip
  kRedirect,         // 302 to the same path with ".moved" appended
  kOverlongChunked,  // no Content-Length; chunked, one byte more than the file
  kOverlongLength,   // Content-Length and body one byte more than the file
};

class ReleaseServer {
 public:
  // Listens for origin ("https://host[:port]") on 127.0.0.1.
  static base::Result<std::unique_ptr<ReleaseServer>> Start(
      std::string origin = "https://updates.example.test");
  // Serves under origin, one of the origins of a fake the caller runs (and stops after this
  // server is gone): its listener, its certificate authority and its record of requests. So one
  // fake's CA covers both (the sandbox's world serves the account API and the update feed so).
  static std::unique_ptr<ReleaseServer> On(fakeaccount::FakeAccount& fake, std::string origin);
  // Stops the fake it started; a caller's fake goes on serving (this origin answers 503).
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  const std::string& origin() const { return origin_; }
  // origin + path.
  std::string Url(std::string_view path) const;
  const testca::TestCA& ca() const;
  // What a client of this server needs: the resolver and connect-to hook (and the roots).
  http::Transport::Options TransportOptions() const;

  // Serves body at path (GET and HEAD) with the given ETag (sent as given; empty: none).
  void Publish(const std::string& path, std::string body, std::string etag = "\"v1\"");
  // The next request to path gets the fault; several queue up in order.
  void Next(const std::string& path, Fault fault);

  // The requests to path under this server's origin.
  std::vector<Recorded> Requests(std::string_view path) const;
  // Waits until at least n requests to path are recorded.
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Forgets the requests recorded so far: every request the fake recorded, a caller's fake's
  // other origins included.
  void ClearRequests();

  struct State;

 private:
  ReleaseServer(std::unique_ptr<fakeaccount::FakeAccount> owned, fakeaccount::FakeAccount* fake,
                std::string origin);
  std::unique_ptr<fakeaccount::FakeAccount> owned_;  // the fake Start made; null for On
  fakeaccount::FakeAccount* fake_;
  std::string origin_;
  std::shared_ptr<State> state_;
};

}  // namespace quilo::releaseserver
