// Cancellation, deadlines and request-scoped values for everything that blocks.
//
// A Context is a cheap, thread-safe handle; copies refer to the same context. It ends once: when
// its cancel function is called, when its deadline passes, or when its parent ends. After that,
// Done() is true and Err() tells why (ErrCanceled or ErrDeadlineExceeded, compared with ==
// or Is). Children end with their parents; ending a child never touches its parent.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, clock, 8s);
//   auto reply = client.Call(ctx, request);
//   cancel();  // releases the timer and the parent's reference at once
//
// Blocking code waits for the end in one of these ways:
//  - ctx.Wait(), when there is nothing else to wait for;
//  - std::condition_variable_any::wait(lock, ctx.StopToken(), pred), to wait for its own condition
//    or the end of the context, whichever comes first;
//  - ctx.DoneFd(), a descriptor to poll for readability alongside sockets;
//  - AfterFunc(ctx, fn), to run fn (close a socket, wake a waiter) when the context ends.
//
// Lifetime: a context lives while a handle, a cancel function, an AfterFunc handle or a child
// refers to it. One that everyone has let go of without ending is simply freed: its after-hooks
// never run. Not calling cancel leaks nothing, but a timer or a child registration is held until
// the parent ends or the last handle goes away, so call it when done. A hook that holds its own
// context, or a descendant of it, keeps that context alive until it ends or the hook is stopped.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace quilo::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");
// DoneFd could not make its descriptor (the system ran out of them).
inline const Error ErrDoneFdUnavailable = Error::New("context signal unavailable");

namespace internal {
struct ContextState;
struct HookSlot;
struct ContextAccess;
}  // namespace internal

// Names one kind of value stored in a context; compared by address. Declare one per use:
// `inline const base::ContextKey<TraceHooks> kTraceHooksKey;`.
template <typename T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  // The background context: never ends, has no deadline and no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Empty while the context runs; ErrCanceled or ErrDeadlineExceeded once it has ended.
  Error Err() const;
  // Why it ended: the cause given to the cancel function, else the same as Err(). Children that
  // ended with their parent carry the parent's cause.
  Error Cause() const;
  // When it will end by itself, if ever (the earliest deadline of it and its ancestors).
  std::optional<WallTime> Deadline() const;

  // Blocks until the context has ended.
  void Wait() const;

  // A token whose stop is requested when the context ends, for std::condition_variable_any and
  // std::stop_callback.
  std::stop_token StopToken() const;

  // A descriptor that becomes readable (POLLIN) when the context ends and stays readable. Made on
  // first use and owned by the context: poll it, never read or close it, and keep a handle to the
  // context while it is in use.
  Result<int> DoneFd() const;

  // The value stored under key by this context or its nearest ancestor that has one; null if none.
  template <typename T>
  std::shared_ptr<const T> Value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(valueOf(&key));
  }

 private:
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<const void> valueOf(const void* key) const;

  std::shared_ptr<internal::ContextState> state_;

  friend struct internal::ContextAccess;
};

// Ends its context with ErrCanceled; calls after the first do nothing. Copies end the same
// context. A default-constructed one does nothing. Runs the after-hooks of the context and of its
// descendants on the calling thread before it returns, so do not call it under a lock that a hook
// takes.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Same, with a cause that Context::Cause reports (an empty cause counts as none).
  void operator()(Error cause) const;

 private:
  friend struct internal::ContextAccess;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child of parent that also ends when cancel is called.
WithCancelResult WithCancel(const Context& parent);

// A child of parent that also ends with ErrDeadlineExceeded at deadline, as clock tells time (so a
// FakeClock drives it). A deadline already past gives a context that has ended; a parent deadline
// that comes first stays in force.
WithCancelResult WithDeadline(const Context& parent, Clock& clock, WallTime deadline);
// WithDeadline at clock.Now() + timeout.
WithCancelResult WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout);

namespace internal {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

// The descriptor behind DoneFd (defined for each system in context_<system>.cpp): a new one that
// is not readable yet (close-on-exec, non-blocking), or -1 when the system gives none.
int OpenDoneFd();
// Makes a descriptor of OpenDoneFd readable for good; raising it again changes nothing.
void RaiseDoneFd(int fd);
}  // namespace internal

// A child of parent that carries value under key and otherwise is parent: it ends with it and
// has its deadline.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, std::shared_ptr<const T> value) {
  return internal::WithValueErased(parent, &key, std::move(value));
}

// An after-hook registered with AfterFunc. Copies refer to the same registration.
class AfterHook {
 public:
  AfterHook() = default;
  // Unregisters the hook; true when this prevented the call, false when it has started or
  // finished already (or was stopped before). Never blocks.
  bool Stop();
  // Stop, and when the hook is running on another thread, wait until it has returned (not when
  // called from the hook itself). Must not be called under a lock that the hook takes.
  bool StopAndWait();

 private:
  friend struct internal::ContextAccess;
  AfterHook(std::shared_ptr<internal::ContextState> state, std::shared_ptr<internal::HookSlot> slot)
      : state_(std::move(state)), slot_(std::move(slot)) {}
  std::shared_ptr<internal::ContextState> state_;
  std::shared_ptr<internal::HookSlot> slot_;
};

// Runs fn once when ctx ends: on the thread that ends it (after all of the context's locks are
// released), or at once on this thread when ctx has already ended. Hooks run in the order they
// were registered. An exception escaping fn is contained and dropped. Keep fn short: it runs
// inside the cancel call or on the clock's timer thread.
AfterHook AfterFunc(const Context& ctx, std::move_only_function<void()> fn);

}  // namespace quilo::base
