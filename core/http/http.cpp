#include "core/http/http.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/decimal.h"
#include "base/resolver.h"
#include "base/scope_guard.h"
#include "base/secret.h"
#include "base/unicode.h"
#include "base/url.h"
#include "core/http/curl_library.h"

namespace quilo::http {
namespace {

// RFC 9110 token characters, for methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (base::IsAsciiAlnum(static_cast<char>(c))) continue;
    switch (c) {
      case '!':
      case '#':
      case '$':
      case '%':
      case '&':
      case '\'':
      case '*':
      case '+':
      case '-':
      case '.':
      case '^':
      case '_':
      case '`':
      case '|':
      case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Header values may hold visible characters, spaces and tabs; never line breaks or NUL.
bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (base::EqualFold(h.name, name)) return true;
  }
  return false;
}

// Header lines may carry credentials: wiped before they are freed.
struct SlistFree {
  void operator()(curl_slist* l) const {
    for (curl_slist* p = l; p != nullptr; p = p->next) base::Wipe(p->data, std::strlen(p->data));
    Curl().slist_free_all(l);
  }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = Curl().slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// Appends the header line "Name: value" ("Name;" for an empty value, curl's syntax for that). The
// line is built in one allocation and wiped after curl has taken its copy: values may be
// credentials.
bool AppendHeader(SlistPtr& list, const Header& h) {
  std::string line;
  line.reserve(h.name.size() + 2 + h.value.size());
  line.append(h.name);
  if (h.value.empty()) {
    line.push_back(';');
  } else {
    line.append(": ").append(h.value);
  }
  const bool ok = Append(list, line);
  base::Wipe(line);
  return ok;
}

struct Target {
  std::string host;  // as in the URL, without brackets
  uint16_t port = 0;
};

// The https URL's host and port (443 unless given). URLs with user information are refused:
// credentials are never sent that way.
base::Result<Target> ParseTarget(const std::string& url) {
  base::Result<base::HttpsUrl> u = base::ParseHttpsUrl(url);
  if (!u || u->has_userinfo) return base::Fail(ErrBadRequest);
  Target t;
  t.host = u->hostname;
  t.port = 443;
  if (!u->port.empty()) {
    const std::optional<uint16_t> port =
        u->port.size() > 5 ? std::nullopt : base::ParseUint<uint16_t>(u->port);
    if (!port || *port == 0) return base::Fail(ErrBadRequest);
    t.port = *port;
  }
  return t;
}

std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string AddressText(const base::IpAddress& a) {
  std::string s = a.String();
  return a.IsV6() ? "[" + s + "]" : s;
}

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const Trace* trace = nullptr;
  Response response;
  size_t upload_offset = 0;
  bool written = false;
  bool capped = false;  // the body reached max_body and the transfer was stopped on purpose
  // Only GET and HEAD may be sent again on a second connection (see OnPrereq).
  bool resendable = false;
  int connections = 0;  // connections the request was about to be sent on
  bool resend_refused = false;
  base::Error sink_error;  // what the body sink stopped the transfer with

  void Written() {
    if (written) return;
    written = true;
    if (trace && trace->request_written) trace->request_written();
  }
};

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->Written();
  if (x->request->body_sink) {
    long status = 0;
    Curl().easy_getinfo(x->easy, CURLINFO_RESPONSE_CODE, &status);
    x->response.status = static_cast<int>(status);
    if (base::Error err = x->request->body_sink(x->response, std::string_view(data, len))) {
      x->sink_error = err;
      return 0;  // stops the transfer
    }
    return len;
  }
  size_t room = x->request->max_body - x->response.body.size();
  // Answers may carry tokens: the body grows without leaving copies behind in freed memory.
  if (len > room) {
    base::AppendWiping(x->response.body, std::string_view(data, room));
    x->response.truncated = true;
    x->capped = true;
    return 0;  // stops the transfer
  }
  base::AppendWiping(x->response.body, std::string_view(data, len));
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  x->Written();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (an interim answer came first): only the final answer's headers count.
    x->response.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::string& body = x->request->body;
  size_t len = std::min(size * n, body.size() - x->upload_offset);
  std::copy_n(body.data() + x->upload_offset, len, buffer);
  x->upload_offset += len;
  if (x->upload_offset == body.size()) x->Written();
  return len;
}

// Runs each time the request is about to go out on a connection. curl sends a request once more
// on a new connection when a reused one closed before any answer; the server may have acted on
// the first copy, so for anything but GET and HEAD the second connection is refused and the
// exchange fails.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (++x->connections > 1 && !x->resendable) {
    x->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (x->trace && x->trace->connection_obtained) x->trace->connection_obtained();
  return CURL_PREREQFUNC_OK;
}

// Cancellation hook for a waiting exchange: wakes its multi handle. The pointer is cleared under
// the lock before the handle goes back to the pool, so a late wake never touches a freed handle.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
  void Wake() {
    fired.store(true);
    std::lock_guard lock(mu);
    if (multi) Curl().multi_wakeup(multi);
  }
};

}  // namespace

std::vector<std::string_view> Response::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : headers) {
    if (base::EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

FailureKind Classify(const base::Error& err) {
  if (!err) return FailureKind::kNone;
  if (base::Is(err, ErrNameResolution)) return FailureKind::kNameResolution;
  if (base::Is(err, ErrDial)) return FailureKind::kDial;
  return FailureKind::kOther;
}

// Each idle multi handle keeps its own connections (and TLS sessions) for reuse; an exchange takes
// one for its whole run, so no connection is ever used by two threads at once.
struct Transport::Impl {
  Options options;
  std::string roots_pem;  // the pool in the form curl takes
  std::mutex mu;
  std::vector<CURLM*> idle;  // guarded by mu

  ~Impl() {
    for (CURLM* m : idle) Curl().multi_cleanup(m);
  }

  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return Curl().multi_init();
  }

  void Give(CURLM* m, bool keep) {
    if (keep) {
      std::lock_guard lock(mu);
      if (idle.size() < options.max_idle) {
        idle.push_back(m);
        return;
      }
    }
    Curl().multi_cleanup(m);
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::Make(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  for (const base::Certificate& c : impl->options.roots.certificates()) impl->roots_pem += c.Pem();
  return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

std::shared_ptr<Transport> Transport::Default() {
  static std::shared_ptr<Transport> shared = Make({});
  return shared;
}

// The steps of one exchange, in the order RoundTrip takes them.
namespace {

// The method and every header are sendable as they are: tokens, and values without line breaks.
base::Error checkRequest(const Request& request) {
  if (!IsToken(request.method)) return ErrBadRequest;
  for (const Header& h : request.headers) {
    if (!IsToken(h.name) || !IsFieldValue(h.value)) return ErrBadRequest;
  }
  return {};
}

// The time limit of one exchange, name resolution included. A non-positive limit means none.
struct Budget {
  base::Clock* clock;
  base::MonoTime started;
  std::chrono::milliseconds timeout;

  bool limited() const { return timeout.count() > 0; }
  bool spent() const { return limited() && clock->Monotonic() - started >= timeout; }
  // What is left of the limit, at least a millisecond (0 would mean no limit to curl).
  long leftMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        timeout - (clock->Monotonic() - started));
    return static_cast<long>(std::max<int64_t>(left.count(), 1));
  }
};

// Where curl connects: the resolve and connect-to entries that pin the exchange to our choice.
struct Route {
  SlistPtr resolve;
  SlistPtr connect_to;
};

// The addresses of host from the transport's resolver, within the budget and the caller's context.
base::Result<std::vector<base::IpAddress>> lookUp(const base::Context& ctx,
                                                  const Transport::Options& options,
                                                  const std::string& host, const Budget& budget) {
  std::shared_ptr<base::Resolver> resolver = options.resolver;
  if (!resolver) resolver = base::DefaultResolver();
  base::Result<std::vector<base::IpAddress>> addresses;
  {
    // The resolver gets a context that ends with the caller's or at the time limit.
    auto [lookup_ctx, done] = budget.limited()
                                  ? base::WithTimeout(ctx, *budget.clock, budget.timeout)
                                  : base::WithCancel(ctx);
    addresses = resolver->Lookup(lookup_ctx, host);
    const bool out_of_time = lookup_ctx.Done();
    done();
    if (base::Error e = ctx.Err()) return base::Fail(e);
    if (out_of_time || budget.spent()) {
      return base::Fail(base::Wrap(ErrNameResolution, "time limit reached during name resolution"));
    }
  }
  if (!addresses || addresses->empty()) {
    base::Error cause = addresses ? base::ErrNameNotFound : addresses.error();
    return base::Fail(base::Join({ErrNameResolution, cause}));
  }
  return addresses;
}

// Where to connect: the URL's host and port unless the hook says otherwise; the address always
// comes from our resolver, never from curl's.
base::Result<Route> routeOf(const base::Context& ctx, const Transport::Options& options,
                            const Target& target, const Budget& budget) {
  std::string dial_host = target.host;
  uint16_t dial_port = target.port;
  if (options.connect_to) {
    if (auto to = options.connect_to(target.host, target.port)) {
      dial_host = to->host;
      dial_port = to->port;
    }
  }
  Route route;
  if (!base::IpAddress::Parse(dial_host)) {
    auto addresses = lookUp(ctx, options, dial_host, budget);
    if (!addresses) return base::Fail(addresses.error());
    std::string line = dial_host + ":" + std::to_string(dial_port) + ":";
    for (size_t i = 0; i < addresses->size(); ++i) {
      if (i > 0) line += ",";
      line += AddressText((*addresses)[i]);
    }
    if (!Append(route.resolve, line)) return base::Fail(ErrExchange);
  }
  if (dial_host != target.host || dial_port != target.port) {
    std::string line = Bracketed(target.host) + ":" + std::to_string(target.port) + ":" +
                       Bracketed(dial_host) + ":" + std::to_string(dial_port);
    if (!Append(route.connect_to, line)) return base::Fail(ErrExchange);
  }
  return route;
}

// The request's header lines as given, then empty ones that switch off what curl would add.
base::Result<SlistPtr> headerList(const Request& request) {
  SlistPtr headers;
  for (const Header& h : request.headers) {
    if (!AppendHeader(headers, h)) return base::Fail(ErrExchange);
  }
  for (std::string_view name : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"}) {
    if (!HasHeader(request.headers, name)) {
      if (!Append(headers, std::string(name) + ":")) return base::Fail(ErrExchange);
    }
  }
  return headers;
}

// The fixed settings: https only, HTTP/1.1 over TLS 1.2 or later, no redirects, no proxy, the
// transport's roots, our route and headers, and the exchange's callbacks.
void setTransfer(CURL* e, const Request& request, const std::string& roots_pem, const Route& route,
                 const SlistPtr& headers, Exchange& x) {
  Curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(e, CURLOPT_PROXY, "");
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  Curl().easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!roots_pem.empty()) {
    curl_blob blob{};
    blob.data = const_cast<char*>(roots_pem.data());
    blob.len = roots_pem.size();
    blob.flags = CURL_BLOB_COPY;
    Curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    Curl().easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (route.resolve) Curl().easy_setopt(e, CURLOPT_RESOLVE, route.resolve.get());
  if (route.connect_to) Curl().easy_setopt(e, CURLOPT_CONNECT_TO, route.connect_to.get());
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, &x);
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, &x);
  Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
  Curl().easy_setopt(e, CURLOPT_PREREQDATA, &x);
}

// The method, and the body for a request that has one (or an empty POST, PUT or PATCH).
void setMethod(CURL* e, const Request& request, Exchange& x) {
  const std::string& m = request.method;
  bool sends_body = !request.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    Curl().easy_setopt(e, CURLOPT_POST, 1L);
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, &x);
    if (m != "POST") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// How the transfer loop ended.
struct Run {
  CURLcode result = CURLE_OK;
  bool done = false;    // curl finished the transfer (result says how)
  bool broken = false;  // the multi handle failed
};

// Drives the transfer on multi until curl finishes it, the multi handle fails or the waker fires.
Run perform(CURLM* multi, CURL* e, const Waker& waker) {
  Run run;
  while (!run.done) {
    int running = 0;
    if (Curl().multi_perform(multi, &running) != CURLM_OK) {
      run.broken = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        run.result = msg->data.result;
        run.done = true;
      }
    }
    if (run.done || waker.fired.load()) break;
    if (Curl().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      run.broken = true;
      break;
    }
  }
  return run;
}

// Runs the transfer on a multi handle of the pool, woken when ctx ends; nothing when no handle
// could take it. A handle whose transfer was cut short may hold a half-used connection: only one
// that ended cleanly goes back to the pool.
std::optional<Run> transfer(Transport::Impl& impl, const base::Context& ctx, CURL* e,
                            const Exchange& x) {
  CURLM* multi = impl.Take();
  if (multi == nullptr) return std::nullopt;
  if (Curl().multi_add_handle(multi, e) != CURLM_OK) {
    impl.Give(multi, false);
    return std::nullopt;
  }
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  base::AfterHook watch = base::AfterFunc(ctx, [waker] { waker->Wake(); });
  const Run run = perform(multi, e, *waker);
  watch.Stop();
  {
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  Curl().multi_remove_handle(multi, e);
  impl.Give(multi, run.done && !run.broken && !x.capped && !x.sink_error && run.result == CURLE_OK);
  return run;
}

// The error of a transfer curl ended with a failure: the context's when it ended, else one of
// ours by the failure's class.
base::Error failureOf(const base::Context& ctx, CURLcode result, CURL* e, const Exchange& x) {
  if (base::Error err = ctx.Err()) return err;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrNameResolution;
    case CURLE_COULDNT_CONNECT:
      return base::Wrap(ErrDial, Curl().easy_strerror(result));
    case CURLE_OPERATION_TIMEDOUT: {
      // Timed out before any TCP connection: the server was never reached.
      curl_off_t connect_time = 0;
      Curl().easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_time);
      if (connect_time == 0) return base::Wrap(ErrDial, Curl().easy_strerror(result));
      return base::Wrap(ErrExchange, Curl().easy_strerror(result));
    }
    default:
      if (x.resend_refused) {
        return base::Wrap(ErrExchange,
                          "connection closed before an answer; the request is not resent");
      }
      return base::Wrap(ErrExchange, Curl().easy_strerror(result));
  }
}

}  // namespace

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& request,
                                            std::chrono::milliseconds timeout,
                                            const Trace* trace) const {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  if (base::Error e = checkRequest(request)) return base::Fail(e);
  // The library is loaded by the first exchange that needs it.
  if (base::Result<const CurlLibrary*> lib = LoadCurl(); !lib) return base::Fail(lib.error());
  auto target = ParseTarget(request.url);
  if (!target) return base::Fail(target.error());
  base::Clock* clock = impl_->options.clock ? impl_->options.clock : &base::RealClock();
  const Budget budget{clock, clock->Monotonic(), timeout};
  base::Result<Route> route = routeOf(ctx, impl_->options, *target, budget);
  if (!route) return base::Fail(route.error());
  base::Result<SlistPtr> headers = headerList(request);
  if (!headers) return base::Fail(headers.error());

  std::unique_ptr<CURL, decltype(Curl().easy_cleanup)> easy(Curl().easy_init(),
                                                            Curl().easy_cleanup);
  if (!easy) return base::Fail(ErrExchange);
  CURL* e = easy.get();
  Exchange x;
  x.easy = e;
  x.request = &request;
  x.trace = trace;
  x.resendable = request.method == "GET" || request.method == "HEAD";
  // An answer that never reaches the caller is wiped here.
  base::ScopeGuard wipe_answer([&x] { base::Wipe(x.response.body); });
  setTransfer(e, request, impl_->roots_pem, *route, *headers, x);
  if (budget.limited()) Curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, budget.leftMs());
  setMethod(e, request, x);

  const std::optional<Run> ran = transfer(*impl_, ctx, e, x);
  if (!ran) return base::Fail(ErrExchange);
  const Run& run = *ran;
  if (x.sink_error) return base::Fail(x.sink_error);

  if (!run.done) {
    if (base::Error err = ctx.Err()) return base::Fail(err);
    return base::Fail(ErrExchange);
  }
  if (run.result != CURLE_OK && !(x.capped && run.result == CURLE_WRITE_ERROR)) {
    return base::Fail(failureOf(ctx, run.result, e, x));
  }
  long status = 0;
  Curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  x.response.status = static_cast<int>(status);
  if (x.response.status < 100 || x.response.status > 999) return base::Fail(ErrExchange);
  wipe_answer.Dismiss();
  return std::move(x.response);
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& request,
                                  const Trace* trace) const {
  if (!transport_) return base::Fail(ErrBadRequest);
  return transport_->RoundTrip(ctx, request, timeout_, trace);
}

}  // namespace quilo::http
