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
  base::UniqueFd conn_;
  bool released_ = false;
  std::vector<std::string> requests_;
};

// Runs fn on a thread and waits for it; should it still be blocked after a minute (a call
// without a limit), the daemon is released so that the test ends, failing.
template <typename Fn>
auto Bounded(SilentDaemon& daemon, Fn fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  const bool in_time = done.wait_for(60s) == std::future_status::ready;
  if (!in_time) daemon.Release();
  EXPECT_TRUE(in_time) << "the call waited for a daemon that never answers";
  return done.get();
}

TEST(FilterdReplyLimitTest, OpeningASessionWithADaemonThatNeverAnswersFails) {
  tempdir::TempDir dir("quilo-wfp-silent-");
  const std::string socket = dir.File("filterd.sock");
  SilentDaemon daemon(socket, 0);
  ASSERT_TRUE(daemon.ok());
  auto opened = Bounded(daemon, [&] {
    return Session::Open({.filterd_socket = socket, .filterd_reply_limit = 200ms}, {"guard"});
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
  auto session =
      Session::Open({.filterd_socket = socket, .filterd_reply_limit = 200ms}, {"guard"});
  ASSERT_TRUE(session) << session.error().Text();
  Filter f;
  f.key = TestKey(0xFE, 1);
  f.name = "permit";
  f.action = Action::kPermit;
  auto added = Bounded(daemon, [&] { return (*session)->AddFilter(f); });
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
