// The client's side of a filter daemon that stops answering: every exchange has a reply limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/fd.h"
#include "base/frames.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/testing/test_key.h"
#include "platform/wfp/wire.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::wfp {
namespace {

using namespace std::chrono_literals;

// A daemon stand-in: accepts one client, answers its first `answered` requests with "ok" and
// then reads on without ever answering, until the test releases it.
class SilentDaemon {
 public:
  SilentDaemon(const std::string& path, int answered) : answered_(answered) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ok_ = listener_ && ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(listener_.get(), 4) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~SilentDaemon() {
    Release();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  // The requests received so far, by operation.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until n requests have come (the cap only keeps a broken test from hanging).
  bool WaitForRequests(size_t n) {
    std::unique_lock lock(mu_);
    return received_.wait_for(lock, 60s, [&] { return requests_.size() >= n; });
  }
  // Closes the connection, so a client still reading sees its end.
  void Release() {
    std::lock_guard lock(mu_);
    if (conn_) ::shutdown(conn_.get(), SHUT_RDWR);
    ::shutdown(listener_.get(), SHUT_RDWR);
    released_ = true;
  }

 private:
  void serve() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      conn_.reset(::dup(conn.get()));
    }
    wire::SocketStream stream(conn.get());
    while (true) {
      auto text = base::ReadFrame(stream, wire::kFrameCap, ErrInvalidParameter);
      if (!text) return;
      const wire::Message request = wire::Decode(*text);
      std::lock_guard lock(mu_);
      requests_.push_back(request.head);
      received_.notify_all();
      if (static_cast<int>(requests_.size()) <= answered_ &&
          base::WriteFrame(stream, wire::Encode({"ok", {}}), wire::kFrameCap, ErrInvalidParameter,
                           ErrEngineFailure)) {
        return;
      }
    }
  }

  const int answered_;
  base::UniqueFd listener_;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable received_;
  base::UniqueFd conn_;
  bool released_ = false;
  std::vector<std::string> requests_;
};

constexpr auto kLimit = 2s;

// Runs fn on a thread; once the daemon has the request it never answers and the call's reply
// limit is armed, the limit passes. Should the call still be blocked (a call without a limit),
// the daemon is released so that the test ends, failing.
template <typename Fn>
auto Unanswered(SilentDaemon& daemon, base::FakeClock& clock, size_t request, Fn fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  EXPECT_TRUE(daemon.WaitForRequests(request));
  const bool armed = clock.BlockUntilWaiters(1);
  EXPECT_TRUE(armed) << "no reply limit runs";
  clock.Advance(kLimit);
  const bool in_time = armed && done.wait_for(60s) == std::future_status::ready;
  if (!in_time) daemon.Release();
  EXPECT_TRUE(in_time) << "the call waited for a daemon that never answers";
  return done.get();
}

TEST(FilterdReplyLimitTest, OpeningASessionWithADaemonThatNeverAnswersFails) {
  tempdir::TempDir dir("quilo-wfp-silent-");
  const std::string socket = dir.File("filterd.sock");
  SilentDaemon daemon(socket, 0);
  ASSERT_TRUE(daemon.ok());
  base::FakeClock clock;
  auto opened = Unanswered(daemon, clock, 1, [&] {
    return Session::Open({.clock = &clock, .filterd_socket = socket, .filterd_reply_limit = kLimit},
                         {"guard"});
  });
  ASSERT_FALSE(opened);
  EXPECT_TRUE(base::Is(opened.error(), ErrEngineFailure)) << opened.error().Text();
  EXPECT_EQ(daemon.Requests(), std::vector<std::string>{"open"});
}

TEST(FilterdReplyLimitTest, ADaemonThatStopsAnsweringFailsTheCallAndDropsTheSession) {
  tempdir::TempDir dir("quilo-wfp-silent-");
  const std::string socket = dir.File("filterd.sock");
  SilentDaemon daemon(socket, 1);  // answers "open" only
  ASSERT_TRUE(daemon.ok());
  base::FakeClock clock;
  auto session = Session::Open(
      {.clock = &clock, .filterd_socket = socket, .filterd_reply_limit = kLimit}, {"guard"});
  ASSERT_TRUE(session) << session.error().Text();
  Filter f;
  f.key = TestKey(0xFE, 1);
  f.name = "permit";
  f.action = Action::kPermit;
  auto added = Unanswered(daemon, clock, 2, [&] { return (*session)->AddFilter(f); });
  ASSERT_FALSE(added);
  EXPECT_TRUE(base::Is(added.error(), ErrEngineFailure)) << added.error().Text();
  // The connection is gone: a late reply can never be taken for a later request's, and later
  // calls fail at once.
  base::Error begun = (*session)->TransactionBegin();
  EXPECT_TRUE(base::Is(begun, ErrEngineFailure)) << begun.Text();
  EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{"open", "add-filter"}));
}

}  // namespace
}  // namespace quilo::wfp
