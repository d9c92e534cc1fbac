// A closeable multi-producer, multi-consumer queue, optionally bounded.
//
// Close stops new items; items already queued can still be taken, and a Pop on a closed, empty
// queue fails with ErrQueueClosed. Blocking calls take a Context and give up with its error when
// it ends. A failed push leaves the item with the caller (it is moved from only on success), so
// that an owner can still close what it could not hand over.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace quilo::base {

inline const Error ErrQueueClosed = Error::New("queue closed");
inline const Error ErrQueueFull = Error::New("queue full");

template <typename T>
class Queue {
 public:
  // capacity 0 means unbounded.
  explicit Queue(size_t capacity = 0) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds item without blocking. ErrQueueClosed after Close, ErrQueueFull when bounded and full.
  template <typename U = T>
  Error Push(U&& item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrQueueClosed;
      if (fullLocked()) return ErrQueueFull;
      items_.emplace_back(std::forward<U>(item));
    }
    not_empty_.notify_one();
    return {};
  }

  // Adds item, waiting while the queue is full. ErrQueueClosed when closed (before or while
  // waiting), ctx's error when ctx ends first.
  template <typename U = T>
  Error Push(const Context& ctx, U&& item) {
    {
      std::unique_lock lock(mu_);
      if (!not_full_.wait(lock, ctx.StopToken(), [&] { return closed_ || !fullLocked(); })) {
        return ctx.Err();
      }
      if (closed_) return ErrQueueClosed;
      items_.emplace_back(std::forward<U>(item));
    }
    not_empty_.notify_one();
    return {};
  }

  // The oldest item, waiting for one. ErrQueueClosed when the queue is closed and empty, ctx's
  // error when ctx ends while it is empty (an item that is there is taken even then).
  Result<T> Pop(const Context& ctx) {
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      if (!not_empty_.wait(lock, ctx.StopToken(), [&] { return closed_ || !items_.empty(); })) {
        return Fail(ctx.Err());
      }
      if (items_.empty()) return Fail(ErrQueueClosed);
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return std::move(*item);
  }

  // The oldest item if there is one, without waiting (closed or not).
  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    not_full_.notify_one();
    return item;
  }

  // Refuses new items and wakes every waiter. Later calls do nothing.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  bool fullLocked() const { return capacity_ != 0 && items_.size() >= capacity_; }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  bool closed_ = false;
  std::deque<T> items_;
};

}  // namespace quilo::base
