// One XHTTP session of the test peer: the upload (packets put in order, or a stream's bytes), the
// download toward the client, and the VLESS relay between them, which reads and writes it as a
// vlessserver::Duplex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "testing/vlessserver/vlessserver.h"
#include "testing/xhttppeer/xhttppeer.h"

namespace quilo::xhttppeer {

// Wakes the loop of the connection that carries a download or a streamed upload; outlives the
// connection, which Closes it on the way out.
class Waker {
 public:
  explicit Waker(int fd) : fd_(fd) {}
  void Raise();
  void Close();

 private:
  std::mutex mu_;
  int fd_;
};

// Bytes waiting toward the client past this make the relay wait (back-pressure).
inline constexpr size_t kDownLimit = 1 << 20;
// Bytes of a streamed HTTP/1.1 upload waiting for the relay past this make the reader wait.
inline constexpr size_t kUpLimit = 1 << 20;

class Session final : public vlessserver::Duplex {
 public:
  // changed runs (without the session's lock) whenever the counts move.
  Session(SessionCounts counts, int max_ahead, std::function<void()> changed)
      : counts_(std::move(counts)), max_ahead_(max_ahead), changed_(std::move(changed)) {}

  // The relay's side.
  std::optional<size_t> Read(std::span<uint8_t> buffer) override;
  bool Write(std::span<const uint8_t> data) override;
  void CloseWrite() override;
  bool Gone() const override;

  // Packet n of the upload; false when it is refused (repeated, too far ahead, or the session
  // is over).
  bool Packet(uint64_t n, std::string data);
  // A streamed upload's bytes, in order. With wait, blocks while kUpLimit bytes are waiting;
  // false once the session is over.
  bool Stream(std::string_view data, bool wait);
  // The streamed upload ended.
  void EndUpload();
  // Called with the count of streamed bytes the relay has taken (HTTP/2 flow control).
  void OnConsumed(std::function<void(size_t)> consumed);

  // The download's side: the waker is raised when bytes or the end arrive.
  void AttachDownload(std::shared_ptr<Waker> waker, const std::string& protocol);
  struct Taken {
    std::string bytes;
    bool ended = false;  // nothing more will come
  };
  // Up to max bytes without waiting.
  Taken TakeDown(size_t max);
  // The client left or the peer is stopping: every wait ends, the relay returns.
  void Leave();

  void SetMode(Mode mode);
  SessionCounts Counts() const;
  // The relay has returned: no more upload is taken, and what it sent still goes down.
  void RelayDone();
  const std::string& id() const { return counts_.id; }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  SessionCounts counts_;
  int max_ahead_;
  std::function<void()> changed_;
  std::deque<std::string> up_;  // in order, waiting for the relay
  size_t up_front_ = 0;         // bytes of up_.front() already read
  size_t up_size_ = 0;
  bool up_ended_ = false;
  uint64_t next_ = 0;                     // the packet expected next
  std::map<uint64_t, std::string> held_;  // packets that came early
  std::function<void(size_t)> consumed_;
  std::string down_;
  bool down_closed_ = false;
  bool relay_done_ = false;
  std::shared_ptr<Waker> waker_;
  std::atomic<bool> gone_{false};
};

}  // namespace quilo::xhttppeer
