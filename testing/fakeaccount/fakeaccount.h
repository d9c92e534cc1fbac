// A fake account API over TLS for tests and the demo.
//
// One listener per origin on 127.0.0.1, each with a certificate from a test CA made when the fake
// starts. Answers are scripted per method and path (persistent ones, and one-shot ones taken
// first in order); faults are set per origin or carried by an answer. Every request is recorded.
// Clients reach the listeners through TransportOptions(): a resolver that maps the fake's host
// names to 127.0.0.1 and a connect-to hook that maps the origins' ports to the listeners'.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/http/http.h"
#include "testing/testca/testca.h"

namespace quilo::fakeaccount {

inline const base::Error ErrFakeStart = base::Error::New("fake account API could not start");

struct Recorded;

struct Answer {
  enum class Fault {
    kNone,
    kReset,  // read the whole request, then reset the connection without answering
    kClose,  // read the whole request, then close the connection cleanly without answering
    // Read the request head and at most half of its body (none of a chunked one), record that
    // much, then reset the connection: an upload cut off before the server had all of it.
    kCutUpload,
    // Send the head with the full Content-Length and only the first half of the body, then
    // close the connection: an answer cut off on its way back.
    kCutAnswer,
  };
  int status = 200;
  // Sent as given; Content-Length is added unless it or Transfer-Encoding is given.
  http::Headers headers;
  std::string body;
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};  // wait before answering
  bool hold = false;                   // wait until Release() (or Stop) before answering
  // When set, the answer actually sent is made from the recorded request (its headers and
  // body), for endpoints whose answer depends on what was sent.
  std::function<Answer(const Recorded&)> respond;

  static Answer Json(int status, std::string body);
  static Answer Status(int status);  // no body
  static Answer Reset();
};

// What the fake saw of one request.
struct Recorded {
  std::string origin;  // the origin whose listener took it
  std::string sni;     // the TLS server name the client sent
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // without "?"; empty when none
  http::Headers headers;  // in order, as sent
  std::string body;

  // How often a header occurs (ASCII case ignored), and its first value.
  int Count(std::string_view name) const;
  std::optional<std::string> Header(std::string_view name) const;
  // Header names in the order sent.
  std::vector<std::string> HeaderNames() const;
};

struct OriginSpec {
  std::string origin;  // "https://host" or "https://host:port": what clients use
  std::string bind;    // "ADDR:PORT" to listen on; empty: 127.0.0.1 and a free port
};

class FakeAccount {
 public:
  // Starts listeners for the origins. An origin must be "https://" + host [":" port].
  static base::Result<std::unique_ptr<FakeAccount>> Start(std::vector<std::string> origins);
  static base::Result<std::unique_ptr<FakeAccount>> Start(std::vector<OriginSpec> origins);

  ~FakeAccount();  // stops
  FakeAccount(const FakeAccount&) = delete;
  FakeAccount& operator=(const FakeAccount&) = delete;

  // Stops every listener and connection and waits for their threads.
  void Stop();

  const testca::TestCA& ca() const;
  const std::vector<std::string>& origins() const;
  uint16_t ListenPort(std::string_view origin) const;  // 0 for an unknown origin

  // Resolver, connect-to hook and trust roots for a client of this fake.
  http::Transport::Options TransportOptions() const;
  std::shared_ptr<http::Transport> MakeTransport() const;
  // The resolver alone: the fake's host names map to 127.0.0.1, every other name fails.
  std::shared_ptr<base::Resolver> Resolver() const;

  // Scripting. origin "" means every origin; a script for a specific origin wins over "".
  // Paths are matched without the query. Unscripted requests get 404 with an empty body.
  void On(std::string_view origin, std::string_view method, std::string_view path, Answer a);
  void On(std::string_view method, std::string_view path, Answer a) { On("", method, path, a); }
  // A one-shot answer, used before the persistent one; several queue up in order.
  void Once(std::string_view origin, std::string_view method, std::string_view path, Answer a);
  void ClearScripts();

  // Origin faults.
  void SetRefuse(std::string_view origin, bool refuse);  // connections are refused
  void SetResolveFail(std::string_view origin, bool fail);  // the resolver fails for its host
  // Lets held answers go (also the ones that arrive later, until Hold() again).
  void Release();
  void Hold();

  std::vector<Recorded> Requests() const;
  std::vector<Recorded> Requests(std::string_view origin, std::string_view path) const;
  size_t CountRequests(std::string_view path) const;
  void ClearRequests();
  // Waits until at least n requests are recorded (for tests that coordinate with a held answer).
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit) const;
  // The same for requests at one path (without the query).
  bool WaitForRequests(std::string_view path, size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Waits until every request that has reached the fake is recorded and answered: nothing waits
  // to be accepted, and every open connection is between requests with no byte unread (idle
  // keep-alive connections stay open for reuse). Call it once the clients are done sending, before
  // ClearRequests, so that a late arrival from an earlier step is not seen in the next one. False
  // when the fake is not quiet within limit.
  bool Drain(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct State;

 private:
  explicit FakeAccount(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quilo::fakeaccount
