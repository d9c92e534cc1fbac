/*
 * Runs each task on a thread of its own and collects the errors. A thread sits in threads_ under
 * its id until run lists that id in finished_; a later start or Wait then takes it out to be
 * joined. All this state is guarded by mu_, and Wait is released when running_ reaches zero.
 */
#include "base/task_group.h"

#include <exception>
#include <string>
#include <system_error>

#include "base/thread_joiner.h"

namespace quilo::base {

namespace {

Error panicked(const std::exception* e) {
  if (!e) return ErrTaskPanicked;
  return Wrap(ErrTaskPanicked, std::string("%w: ") + e->what());
}

}  // namespace

TaskGroup::~TaskGroup() {
  // Closing first keeps new tasks from prolonging the wait.
  Close();
  Wait();
}

std::vector<std::thread> TaskGroup::takeFinishedLocked() {
  std::vector<std::thread> out;
  out.reserve(finished_.size());
  for (uint64_t id : finished_) {
    auto node = threads_.extract(id);
    if (node) out.push_back(std::move(node.mapped()));
  }
  finished_.clear();
  return out;
}

bool TaskGroup::start(std::move_only_function<Error()> fn) {
  // Declared before the lock, so it is destroyed after mu_ is released and joining does not hold
  // up other callers.
  ThreadJoiner reaped;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Long-lived groups start many short tasks: join the ended ones as we go.
  reaped.threads = takeFinishedLocked();
  const uint64_t id = ++next_id_;
  try {
    // Even a task that ends at once must wait for mu_ in run, so its thread is stored and counted
    // before it is marked finished.
    std::thread t([this, id, fn = std::move(fn)]() mutable { run(id, fn); });
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    return false;
  }
  ++running_;
  return true;
}

void TaskGroup::run(uint64_t id, std::move_only_function<Error()>& fn) {
  Error err;
  try {
    err = fn();
  } catch (const std::exception& e) {
    err = panicked(&e);
  } catch (...) {
    err = panicked(nullptr);
  }
  // What the task owns goes before Wait can return.
  fn = nullptr;
  std::lock_guard lock(mu_);
  if (err) errors_.push_back(std::move(err));
  finished_.push_back(id);
  --running_;
  cv_.notify_all();
}

void TaskGroup::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error TaskGroup::Wait() {
  ThreadJoiner ended;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
  ended.threads = takeFinishedLocked();
  return Join(errors_);
}

Error TaskGroup::Wait(const Context& ctx) {
  ThreadJoiner ended;
  std::unique_lock lock(mu_);
  // The result is the predicate's value, so when all tasks have ended their errors are returned
  // even if ctx has ended too.
  const bool all_ended = cv_.wait(lock, ctx.StopToken(), [&] { return running_ == 0; });
  ended.threads = takeFinishedLocked();
  if (!all_ended) return ctx.Err();
  return Join(errors_);
}

}  // namespace quilo::base
