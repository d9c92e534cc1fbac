/*
 * Answers requests for published files from a table shared with handlers on the fake account
 * server. Publish stores the body and tag in State and registers GET and HEAD handlers, which call
 * State::Respond; that builds the regular answer and bends it by the next queued fault. State::mu
 * guards the table, as requests can arrive while a test publishes or queues faults.
 */
#include "testing/releaseserver/releaseserver.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/decimal.h"

namespace quilo::releaseserver {
namespace {

// body stays null when Next queues a fault for a path before Publish; such a path answers 404 and
// keeps its faults.
struct Published {
  std::shared_ptr<const std::string> body;
  std::string etag;
  std::deque<Fault> faults;
};

// The first byte a "bytes=N-" range asks for; nullopt for anything else.
std::optional<size_t> rangeStart(std::string_view value) {
  if (!value.starts_with("bytes=") || !value.ends_with("-")) return std::nullopt;
  // The 7 characters taken off are "bytes=" and the final "-": "bytes=100-" has 10, leaving the 3
  // digits of 100. A closed range such as "bytes=0-99" was already turned away above.
  return base::ParseUint<size_t>(value.substr(6, value.size() - 7));
}

std::string contentRange(size_t first, size_t size) {
  // The last position is inclusive, hence size - 1: first 200 of size 1000 gives "bytes
  // 200-999/1000".
  return "bytes " + std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
         std::to_string(size);
}

std::string chunked(std::string_view body) {
  char hex[32];
  // The chunk size is hexadecimal, so 300 bytes start with "12c". A body must not be empty,
  // because a size of 0 would read as the closing chunk; the caller adds a byte first.
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, body.size(), 16);
  std::string out(hex, end);
  out += "\r\n";
  out += body;
  out += "\r\n0\r\n\r\n";
  return out;
}

}  // namespace

struct ReleaseServer::State {
  std::mutex mu;
  std::map<std::string, Published, std::less<>> files;  // guarded by mu

  fakeaccount::Answer Respond(const std::string& path, const Recorded& rec) {
    std::shared_ptr<const std::string> body;
    std::string etag;
    std::optional<Fault> fault;
    {
      // The lock covers only the lookup. Sharing the body keeps it alive for this answer even if
      // Publish replaces it meanwhile.
      std::lock_guard lock(mu);
      auto it = files.find(path);
      if (it == files.end() || !it->second.body) return fakeaccount::Answer::Status(404);
      body = it->second.body;
      etag = it->second.etag;
      if (!it->second.faults.empty()) {
        fault = it->second.faults.front();
        // The fault is used up here, whatever the request: a HEAD or an answer of 304 consumes it
        // too.
        it->second.faults.pop_front();
      }
    }
    const size_t size = body->size();
    fakeaccount::Answer a;
    // A client that names the current tag has the file already.
    if (auto tag = rec.Header("If-None-Match"); tag && !etag.empty() && *tag == etag) {
      a.status = 304;
      a.headers.push_back({"ETag", etag});
      return a;
    }
    a.status = 200;
    size_t first = 0;
    // A range is honoured when it starts inside the file and If-Range (when sent) names the
    // current tag; otherwise the whole file is the answer, as a correct server gives it.
    if (auto range = rec.Header("Range")) {
      auto start = rangeStart(*range);
      auto if_range = rec.Header("If-Range");
      // With a size of 1000, "bytes=200-" gives 206 from byte 200, while "bytes=1000-" starts past
      // the end and gets the whole file with 200.
      if (start && *start < size && (!if_range || *if_range == etag)) {
        first = *start;
        a.status = 206;
      }
    }
    if (fault == Fault::kIgnoreRange) {
      first = 0;
      a.status = 200;
    }
    if (fault == Fault::kUnsolicited206) {
      first = 0;
      a.status = 206;
    }
    // Changed only after If-None-Match and If-Range were compared with the real tag, so a resumed
    // download still gets its 206, now under another tag: "v1" becomes "changed-v1", quotes
    // included.
    if (fault == Fault::kChangeETag) etag = "\"changed-" + etag.substr(etag.empty() ? 0 : 1);
    if (fault == Fault::kRedirect) {
      a.status = 302;
      a.headers.push_back({"Location", rec.path + ".moved"});
      return a;
    }
    if (!etag.empty()) a.headers.push_back({"ETag", etag});
    a.headers.push_back({"Accept-Ranges", "bytes"});
    if (a.status == 206) a.headers.push_back({"Content-Range", contentRange(first, size)});
    if (fault == Fault::kGzip) a.headers.push_back({"Content-Encoding", "gzip"});
    if (rec.method == "HEAD") {
      // A HEAD answer has no body to take a length from, so the length GET would send is stated
      // here.
      a.headers.push_back({"Content-Length", std::to_string(size - first)});
      return a;
    }
    a.body = body->substr(first);
    // kGzip stands in for "no fault": its header is already set, so it falls through to default
    // and leaves the body as it is.
    switch (fault.value_or(Fault::kGzip)) {
      case Fault::kDropMidBody:
        a.fault = fakeaccount::Answer::Fault::kCutAnswer;
        break;
      case Fault::kOverlongChunked:
        // The extra byte is added after Content-Range was set, so that header still describes the
        // real file.
        a.body = chunked(a.body + "!");
        a.headers.push_back({"Transfer-Encoding", "chunked"});
        break;
      case Fault::kOverlongLength:
        a.body += "!";
        break;
      default:
        break;
    }
    return a;
  }
};

ReleaseServer::ReleaseServer(std::unique_ptr<fakeaccount::FakeAccount> owned,
                             fakeaccount::FakeAccount* fake, std::string origin)
    : owned_(std::move(owned)),
      fake_(fake),
      origin_(std::move(origin)),
      state_(std::make_shared<State>()) {}

ReleaseServer::~ReleaseServer() {
  if (owned_) owned_->Stop();
}

base::Result<std::unique_ptr<ReleaseServer>> ReleaseServer::Start(std::string origin) {
  auto fake = fakeaccount::FakeAccount::Start(std::vector<std::string>{origin});
  if (!fake) return base::Fail(fake.error());
  // Taken before the move below, which leaves fake without its pointer.
  fakeaccount::FakeAccount* raw = fake->get();
  return std::unique_ptr<ReleaseServer>(
      new ReleaseServer(std::move(*fake), raw, std::move(origin)));
}

std::unique_ptr<ReleaseServer> ReleaseServer::On(fakeaccount::FakeAccount& fake,
                                                 std::string origin) {
  return std::unique_ptr<ReleaseServer>(new ReleaseServer(nullptr, &fake, std::move(origin)));
}

std::string ReleaseServer::Url(std::string_view path) const { return origin_ + std::string(path); }

const testca::TestCA& ReleaseServer::ca() const { return fake_->ca(); }

http::Transport::Options ReleaseServer::TransportOptions() const {
  return fake_->TransportOptions();
}

void ReleaseServer::Publish(const std::string& path, std::string body, std::string etag) {
  {
    std::lock_guard lock(state_->mu);
    Published& p = state_->files[path];
    p.body = std::make_shared<const std::string>(std::move(body));
    p.etag = std::move(etag);
  }
  // A caller's fake may outlive this server, so its handlers hold State weakly and answer 503 once
  // it is gone.
  std::weak_ptr<State> weak = state_;
  for (std::string_view method : {"GET", "HEAD"}) {
    fakeaccount::Answer a;
    // The body is looked up on each request, not captured, so publishing a path again changes what
    // its handlers serve.
    a.respond = [weak, path](const Recorded& rec) {
      auto state = weak.lock();
      if (!state) return fakeaccount::Answer::Status(503);
      return state->Respond(path, rec);
    };
    fake_->On(origin_, method, path, a);
  }
}

void ReleaseServer::Next(const std::string& path, Fault fault) {
  std::lock_guard lock(state_->mu);
  state_->files[path].faults.push_back(fault);
}

std::vector<Recorded> ReleaseServer::Requests(std::string_view path) const {
  return fake_->Requests(origin_, path);
}

bool ReleaseServer::WaitForRequests(std::string_view path, size_t n,
                                    std::chrono::milliseconds limit) const {
  return fake_->WaitForRequests(path, n, limit);
}

void ReleaseServer::ClearRequests() { fake_->ClearRequests(); }

}  // namespace quilo::releaseserver
