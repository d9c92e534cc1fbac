#include "proxyengine/datapath/workers.h"

#include <system_error>

#include "base/thread_joiner.h"

namespace quilo::datapath {
namespace {

void runContained(std::move_only_function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    // A task's failure ends the task, never the thread's other work or the process.
  }
  // What the task owns goes before its end is counted: Wait may return right after.
  fn = nullptr;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : options_(options) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < options_.prestart; ++i) {
    if (!spawnLocked(nullptr)) break;
  }
}

WorkerPool::~WorkerPool() {
  Close();
  Wait();
}

bool WorkerPool::Go(std::move_only_function<void()> fn) {
  base::ThreadJoiner reaped;
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Threads beyond the parked ones end as they finish: join them as we go.
  reaped.threads = takeEndedLocked();
  if (parked_ > queue_.size()) {
    queue_.push_back(std::move(fn));
    ++tasks_;
    // Woken after the lock is let go, so that the woken thread does not first wait for it.
    lock.unlock();
    task_ready_.notify_one();
    return true;
  }
  if (!spawnLocked(std::move(fn))) return false;
  ++tasks_;
  return true;
}

bool WorkerPool::spawnLocked(std::move_only_function<void()> first) {
  const uint64_t id = ++next_id_;
  try {
    threads_.emplace(
        id, std::thread([this, id, f = std::move(first)]() mutable { work(id, std::move(f)); }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WorkerPool::work(uint64_t id, std::move_only_function<void()> first) {
  std::move_only_function<void()> task = std::move(first);
  std::unique_lock lock(mu_);
  for (;;) {
    if (task) {
      lock.unlock();
      runContained(task);
      lock.lock();
      --tasks_;
      changed_.notify_all();
    }
    if (closed_ || parked_ >= options_.keep_idle) break;
    ++parked_;
    task_ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    --parked_;
    // Tasks admitted before the close are still run.
    if (queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  ended_.push_back(id);
  changed_.notify_all();
}

std::vector<std::thread> WorkerPool::takeEndedLocked() {
  std::vector<std::thread> out;
  out.reserve(ended_.size());
  for (uint64_t id : ended_) {
    auto node = threads_.extract(id);
    if (node) out.push_back(std::move(node.mapped()));
  }
  ended_.clear();
  return out;
}

void WorkerPool::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  task_ready_.notify_all();
}

void WorkerPool::Wait() {
  base::ThreadJoiner ended;
  std::unique_lock lock(mu_);
  changed_.wait(lock,
                [&] { return tasks_ == 0 && (!closed_ || threads_.size() == ended_.size()); });
  ended.threads = takeEndedLocked();
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

size_t WorkerPool::Parked() const {
  std::lock_guard lock(mu_);
  return parked_;
}

}  // namespace quilo::datapath
