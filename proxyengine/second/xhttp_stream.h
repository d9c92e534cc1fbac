// The ownership of one HTTP exchange of the XHTTP client: an HttpStream owns its cancellable
// context, its producer task, the connection hook the HTTP client runs for it and every body
// that passes through the exchange (the request body and the response body), each wrapped in a
// StreamBody so that it is closed exactly once and closed when the stream retires.
//
// A stream retires once, on the first of: the producer's result, the caller's cancellation,
// Close, an exception in a hook, the producer or a body, or (download streams) the first failed
// or finished read. It is done when the producer has ended, every hook has returned, every body
// has been closed and every read has left; Close waits for that and returns the cleanup
// failures (lifetime/cleanup.h). Reads return the stream's first error, with the cleanup
// failures attached.
//
// Tasks (the producer, body closes) run in the task group of the dialer client that opened the
// stream, so the client's close-and-wait also waits for them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "platform/socket/socket.h"
#include "proxyengine/httpwire/body.h"
#include "proxyengine/httpwire/h2.h"

namespace quilo::second {

inline const base::Error ErrStreamProducerPanicked =
    base::Error::New("XHTTP stream producer panicked");
inline const base::Error ErrStreamCallbackPanicked =
    base::Error::New("XHTTP stream connection callback panicked");
inline const base::Error ErrStreamBodyReadPanicked =
    base::Error::New("XHTTP stream body read panicked");
inline const base::Error ErrStreamBodyClosePanicked =
    base::Error::New("XHTTP stream body close panicked");
inline const base::Error ErrStreamBodyAllocationPanicked =
    base::Error::New("XHTTP stream body allocation panicked");
inline const base::Error ErrStreamDrainPanicked = base::Error::New("XHTTP stream drain panicked");
inline const base::Error ErrStreamNotPublished =
    base::Error::New("XHTTP stream connection was not published");
// The end of a body, as a retirement cause (reads report it as the end, count 0).
inline const base::Error ErrEndOfData = base::Error::New("EOF");

// operation unchanged (the same value, also when empty) when cleanup is empty; otherwise the
// join of WithCleanup(none, join(CleanupCause(operation), cleanup)) and operation, so that the
// causes accumulate instead of nesting.
base::Error WithStreamCleanup(const base::Error& operation, const base::Error& cleanup);

// Whether a and b are the same body object.
bool SameStreamResource(const httpwire::Body* a, const httpwire::Body* b);

class StreamBody;

class HttpStream final : public httpwire::Body, public std::enable_shared_from_this<HttpStream> {
 public:
  struct Made;
  // A new open stream whose tasks run in tasks. Its context ends only by retirement (the
  // caller's cancellation does not reach it: openOwnedStream watches that itself); none of the
  // caller context's values is carried over.
  static Made New(base::TaskGroup& tasks);
  ~HttpStream() override;

  // Wraps body once: the StreamBody that already wraps it (or body itself when it is one of
  // this stream's), else a new one; a body observed after retirement is closed at once. Null
  // for null.
  std::shared_ptr<httpwire::Body> Observe(std::shared_ptr<httpwire::Body> body);
  // Adds a cleanup failure (nothing for the empty error).
  void RecordCleanup(const base::Error& err);
  // Retires the stream with err (the first non-empty error stays); later calls only add the
  // cleanup causes they carry.
  void Retire(const base::Error& err);
  // Retires and waits until the stream is done; the cleanup failures.
  base::Error Close() override;
  // The response body's bytes once it is ready; 0 at its end. The first error after retirement
  // (ErrClosedPipe when it retired without one), with the cleanup failures attached.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // The connection-obtained hook: publishes describe()'s addresses once. An exception is
  // contained and retires the stream with ErrStreamCallbackPanicked.
  void GotConn(const std::function<httpwire::ConnInfo()>& describe);
  // The request's context for the HTTP client: the stream's context with the hook installed.
  base::Context TraceContext() const;

  // Runs fn under the stream's lock when the stream is not retired; false otherwise. The lock
  // comes first in the lock order, so fn may take the locks that follow it (a pool lease's).
  bool IfLive(const std::function<void()>& fn);
  // Waits until the stream is done (not bounded: use after Retire).
  void WaitDone();
  // Waits until the stream has retired (not bounded: something must retire it).
  void WaitRetired();
  // The first error the stream retired with (empty while none).
  base::Error OperationError() const;
  // Runs a hook of the HTTP client for this stream unless it has retired, counted so that the
  // stream is not done while it runs. An exception is contained: recorded as the cleanup failure
  // panicked and the stream retired with it.
  void RunHook(const std::function<void()>& fn, const base::Error& panicked);
  bool Retired() const;
  bool Done() const;
  // For openOwnedStream and the producer.
  void SetResponse(std::shared_ptr<httpwire::Body> observed);
  void ProducerDone();
  // Waits for the first of the producer's end, retirement and the addresses' publication.
  void WaitConnected();
  struct Handover {
    bool ok = false;
    base::Error err;
    socket::Address remote, local;
  };
  // Hands the stream over (sets transferred) unless ctx ended, it retired or nothing was
  // published; the error to fail with otherwise.
  Handover HandOver(const base::Context& ctx);
  bool Transferred() const;
  base::TaskGroup& Tasks() { return tasks_; }

 private:
  friend class StreamBody;
  explicit HttpStream(base::TaskGroup& tasks) : tasks_(tasks) {}
  bool doneLocked() const;
  base::Error readErrorLocked() const;

  base::TaskGroup& tasks_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  // Lock order: mu_ before a StreamBody's mu_. No callout runs with it held.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool retired_ = false;
  bool transferred_ = false;
  bool published_ = false;
  bool producer_done_ = false;
  bool response_ready_ = false;
  std::vector<std::shared_ptr<StreamBody>> bodies_;
  std::shared_ptr<httpwire::Body> response_;
  socket::Address remote_, local_;
  base::Error operation_err_;
  base::Error cleanup_err_;
  int callbacks_ = 0;
  int readers_ = 0;
};

struct HttpStream::Made {
  std::shared_ptr<HttpStream> stream;
  base::Context ctx;
};

// A body of a stream: closed once (by its holder, or by the stream's retirement, whichever is
// first); reads after that fail with ErrClosedPipe.
class StreamBody final : public httpwire::Body, public std::enable_shared_from_this<StreamBody> {
 public:
  StreamBody(std::shared_ptr<HttpStream> owner, std::shared_ptr<httpwire::Body> reader)
      : owner_(std::move(owner)), reader_(std::move(reader)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Retires the body and waits for the wrapped close; its result (the same for every call).
  base::Error Close() override;
  // Once: no new reads; the wrapped close runs on a task of the stream.
  void Retire();
  const httpwire::Body* Wrapped() const { return reader_.get(); }

 private:
  void closeTask();

  const std::shared_ptr<HttpStream> owner_;
  const std::shared_ptr<httpwire::Body> reader_;
  std::mutex mu_;  // after the owner's mu_
  std::condition_variable cv_;
  bool retired_ = false;
  bool closed_ = false;
  int active_ = 0;
  base::Error close_err_;
  base::Error read_cleanup_;
};

// The transport of one stream's requests: every request and response body passes Observe.
class StreamTransport final : public httpwire::RoundTripper {
 public:
  StreamTransport(std::shared_ptr<HttpStream> owner, std::shared_ptr<httpwire::RoundTripper> base)
      : owner_(std::move(owner)), base_(std::move(base)) {}
  base::Result<httpwire::Response> RoundTrip(const base::Context& ctx,
                                             httpwire::Request request) override;

 private:
  std::shared_ptr<HttpStream> owner_;
  std::shared_ptr<httpwire::RoundTripper> base_;
};

}  // namespace quilo::second
