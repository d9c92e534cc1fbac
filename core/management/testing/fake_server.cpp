/*
 * Runs a pipe server on a background thread that handles one connection at a time: the constructor
 * listens and starts serve, which passes each frame to the script and records it, while the
 * destructor closes the listener and any open connection to unblock the thread before joining it.
 */
#include "core/management/testing/fake_server.h"

#include <utility>

#include "platform/pipe/stream.h"

namespace quilo::management::testing {

FakeServer::FakeServer(const paths::MachinePaths& paths, const std::string& owner, Script script)
    : script_(std::move(script)) {
  auto endpoint = Endpoint(owner);
  if (!endpoint) return;
  auto l = pipe::Listener::Listen(paths, *endpoint, {"D:P(A;;GA;;;SY)"});
  if (!l) return;
  listener_ = std::move(*l);
  listening_ = true;
  thread_ = std::thread([this] { serve(); });
}

FakeServer::~FakeServer() {
  listener_.Close();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (pipe::Connection* c : open_) c->Close();
  }
  if (thread_.joinable()) thread_.join();
}

void FakeServer::serve() {
  for (;;) {
    auto conn = listener_.Accept();
    if (!conn) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ++connections_;
      open_.push_back(&*conn);
    }
    pipe::ConnectionStream stream(*conn);
    for (;;) {
      auto got = ReadFrame(stream);
      if (!got) break;
      std::optional<std::string> answer = script_(*got);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*got);
        cv_.notify_all();
      }
      if (!answer) {
        char byte;
        while (true) {
          auto n = conn->Read(&byte, 1);
          if (!n || *n == 0) break;
        }
        break;
      }
      if (WriteFrame(stream, *answer)) break;
    }
    std::lock_guard lock(mu_);
    // open_ holds a pointer to the local conn, so it is emptied under mu_ before conn goes out of
    // scope; otherwise the destructor could call Close on an object that no longer exists.
    open_.clear();
    ++ended_;
    cv_.notify_all();
  }
}

}  // namespace quilo::management::testing
