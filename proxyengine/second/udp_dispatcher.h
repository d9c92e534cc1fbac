// The UDP dispatcher of the second engine: an inbound that carries UDP (the SOCKS inbound's UDP
// associations) hands it every datagram, and it keeps at most one connection entry at a time.
// The first datagram dispatches a link through the routing dispatcher; later datagrams go into
// the same link, each buffer naming its own target; a reader task hands every datagram coming
// back to the response callback with its source.
//
// The entry owns its context, its link, its reader task, the dispatch receipt and every datagram
// call in flight. Its own task retires it (idle time-out, end of the reader, cancellation), then
// interrupts the link, closes and waits for the receipt, waits for the calls and the reader, and
// records a close result. The idle time-out (60 s unless set) is checked once per period: the
// entry retires at the first check that finds no read since the previous one, so between one and
// two periods after the last read that delivered data (datagrams sent do not count).
//
// Strict mode (the SOCKS inbound's): every entry is dispatched with a receipt, and an entry that
// finished with a close error makes the dispatcher refuse every later datagram. Refusals are
// silent: the datagram is dropped. CloseAndWait retires the entry and returns once it has cleaned
// up: joined (the first close error of an entry that was replaced, the current entry's result).
//
// Locks: the dispatcher's mu_, then an entry's mu_; none is held while waiting, dispatching,
// reading, writing or calling back.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/second/dispatcher.h"
#include "proxyengine/second/link.h"

namespace quilo::second {

// The dispatcher or its entry cannot take datagrams (closed, retired, refused, or the dispatch
// gave no usable link).
inline const base::Error ErrUdpDispatchUnavailable = base::Error::New("UDP dispatch unavailable");
// A datagram call, the dispatch, the reader task or a cleanup step ended abnormally (contained),
// or a strict entry came back without a receipt.
inline const base::Error ErrUdpCleanupIncomplete =
    base::Error::New("UDP dispatch cleanup incomplete");
// Always part of the close result of an entry dispatched without a receipt: the end of its
// routing work cannot be proven.
inline const base::Error ErrUdpRoutingUnproven =
    base::Error::New("UDP routing completion unavailable");
// The stored result of CloseAndWait until it has finished.
inline const base::Error ErrUdpCloseIncomplete =
    base::Error::New("UDP dispatcher close incomplete");

inline constexpr std::chrono::seconds kUdpIdleDefault{60};

class UdpEntry;

class UdpDispatcher {
 public:
  // Gets one datagram coming back and its source; owns the buffer. Runs on the reader task.
  using Response =
      std::function<void(const base::Context& ctx, BufferPtr payload, const Destination& source)>;

  struct Options {
    RetainedDispatcher* dispatcher = nullptr;  // the routing dispatcher; outlives this
    Response response;
    std::function<void()> on_close;  // run once at the end of each entry's reader task
    bool strict = false;
    std::chrono::nanoseconds idle{0};  // 0 or less: kUdpIdleDefault
    base::Clock* clock = nullptr;      // null: the real clock
  };
  explicit UdpDispatcher(Options options);
  // CloseAndWait.
  ~UdpDispatcher();
  UdpDispatcher(const UdpDispatcher&) = delete;
  UdpDispatcher& operator=(const UdpDispatcher&) = delete;

  // Hands one datagram (its buffer's target set or not: dest is where it goes) to the entry,
  // making and dispatching one when there is none. Returns once the datagram was written into
  // the link or dropped; the buffer is released unless it was written.
  void Dispatch(const base::Context& ctx, const Destination& dest, BufferPtr payload);
  // Refuses every later datagram and retires the entry without waiting for it.
  void Remove();
  // Remove, then waits for the entry's cleanup; once, every caller gets the same result.
  base::Error CloseAndWait();

  // For tests: waits until the current entry, if there is one, has finished its cleanup.
  void WaitEntry() const;

 private:
  base::Result<std::shared_ptr<UdpEntry>> lookup(const base::Context& ctx, const Destination& dest,
                                                 bool& created);

  Options options_;
  base::Clock& clock_;
  mutable std::mutex mu_;  // guards closed_, entry_ and prior_err_
  bool closed_ = false;
  std::shared_ptr<UdpEntry> entry_;
  base::Error prior_err_;
  base::TaskGroup tasks_;  // every entry's run and reader tasks
  base::Once<base::Error> close_{ErrUdpCloseIncomplete};
};

}  // namespace quilo::second
