// The upload half of a "packet-up" connection: writes are copied into pooled buffers and queued
// in a bounded pipe; one batcher task sends what is queued as numbered posts ("0", "1", ...) of
// at most MaxUpload() bytes, at least the configured interval apart (never before the first),
// with at most Slots() posts unanswered at once and one request being written at a time, moving
// to a new dialer client when the current one's requests are used up or its reuse time is over
// (and closing the replaced client's lease once its last post has ended).
//
// The first failure (a post, a write, a new client that cannot be had) retires the whole upload:
// every post in flight is aborted, writes fail with ErrClosedPipe, and the failure callback given
// to Start runs once. Close retires and waits until the batcher, every post, every write and
// every lease release have ended, and returns only the cleanup failures seen (lifetime/
// cleanup.h), never the ordinary error that ended the upload.
//
// Lock: mu_ alone; never held while calling out (posts, lease closes, the callback, the pipe),
// except that a lease release task is started under it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/second/link.h"
#include "proxyengine/second/xhttp_client.h"
#include "proxyengine/second/xhttp_request.h"
#include "proxyengine/second/xhttp_xmux.h"

namespace quilo::second {

inline const base::Error ErrUploadCleanupIncomplete =
    base::Error::New("XHTTP packet upload cleanup incomplete");

// A dialer client (and its lease) for the upload's next posts.
struct UploadClient {
  std::shared_ptr<PacketPoster> client;
  std::shared_ptr<XmuxLease> lease;  // null: nothing to release (and no XMUX counting)
};
using UploadLookupFn = std::function<base::Result<UploadClient>(const base::Context&)>;

class PacketUpload final : public std::enable_shared_from_this<PacketUpload> {
 public:
  struct Options {
    XhttpTransportConfig config;
    StreamTarget url;
    std::string session;
    // The first group's client; its XMUX client (null: none) is counted but its lease is the
    // connection's, not the upload's.
    std::shared_ptr<PacketPoster> client;
    std::shared_ptr<XmuxClient> xmux;
    UploadLookupFn lookup;  // a new client when the current one is used up
    base::Clock* clock = &base::RealClock();
  };
  // Builds the upload (size, pipe limit and slots chosen now); starts nothing.
  static std::shared_ptr<PacketUpload> New(Options options);
  ~PacketUpload();

  // Starts the batcher once, unless the upload has retired; on_failure runs once when an error
  // ends the upload.
  void Start(std::function<void()> on_failure);
  // Queues a copy of data, waiting while the pipe is full. ErrClosedPipe (with the cleanup
  // failures attached) once retired.
  base::Error Write(std::span<const uint8_t> data);
  // Retires with no error and waits for everything; the cleanup failures. Once.
  base::Error Close();
  // Ends the upload with err (none: a plain close); does not wait.
  void Retire(const base::Error& err);

  size_t MaxUpload() const { return max_upload_; }
  int32_t Slots() const { return slots_; }

 private:
  struct Group;
  struct Written;
  explicit PacketUpload(Options options);
  void batch(std::shared_ptr<Group> group);
  void batchLoop(std::shared_ptr<Group>& group, MultiBuffer& pending);
  bool takeSlot();
  void giveSlot();
  bool waitInterval(const std::optional<base::MonoTime>& previous);
  bool nextGroup(std::shared_ptr<Group>& group);
  void post(std::shared_ptr<Group> group, base::Context ctx, std::string seq, MultiBuffer buffers,
            std::shared_ptr<Written> written);
  void fire(Written& written);
  void sealGroup(const std::shared_ptr<Group>& group);
  void releaseGroupLocked(const std::shared_ptr<Group>& group);
  MultiBuffer split(MultiBuffer& pending) const;

  const Options options_;
  size_t max_upload_ = 0;
  int32_t slots_ = 1;
  std::shared_ptr<Pipe> pipe_;
  base::Context ctx_;  // every post's; ends at retirement
  base::CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool retired_ = false;
  bool started_ = false;
  bool batcher_done_ = false;
  std::shared_ptr<Group> initial_;
  std::function<void()> on_failure_;
  base::Error cleanup_;
  int slots_used_ = 0;
  int writes_ = 0, posts_ = 0, releases_ = 0;

  base::TaskGroup tasks_;  // the batcher, the posts, the lease releases
  base::Once<base::Error> close_{ErrUploadCleanupIncomplete};
};

}  // namespace quilo::second
