/*
 * Records tray calls into one shown menu state that tests can read, click on and wait for. Calls
 * stage or store their data under the tray's one lock, then release it and call changed(), which
 * wakes WaitFor to test its condition again. An item's new title and state stay out of the shown
 * menu until its Update copies them there. Once the tray has ended, click queues are closed and
 * later calls leave the shown menu as it was.
 */
#include "platform/tray/testing/fake_tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quilo::tray::testing {

class FakeTray::FakeItem : public Item {
 public:
  FakeItem(FakeTray& tray, size_t index, std::string title)
      : tray_(tray), index_(index), title_(std::move(title)) {}

  void SetTitle(std::string_view title) override {
    std::lock_guard lock(tray_.mu_);
    title_ = title;
  }
  void SetEnabled(bool enabled) override {
    std::lock_guard lock(tray_.mu_);
    enabled_ = enabled;
  }
  void Update() override {
    {
      std::lock_guard lock(tray_.mu_);
      if (tray_.ended_) return;
      // Separators take entries too, so the item's index goes through entry_of_. An item added
      // after the end has no slot there; the ended_ check above keeps it from this lookup.
      ShownEntry& entry = tray_.shown_.entries[tray_.entry_of_[index_]];
      entry.title = title_;
      entry.enabled = enabled_;
      ++tray_.changes_;
    }
    tray_.changed();
  }
  base::Queue<tray::Click>& Clicks() override { return clicks_; }

 private:
  // A plain reference whose lock the setters and Update take, so the tray must outlive their use.
  FakeTray& tray_;
  const size_t index_;
  std::string title_;  // staged, under the tray's lock
  bool enabled_ = true;
  base::Queue<tray::Click> clicks_;
};

FakeTray::~FakeTray() {
  std::lock_guard lock(mu_);
  ended_ = true;
  for (auto& item : items_) item->Clicks().Close();
}

void FakeTray::changed() {
  {
    std::lock_guard lock(mu_);
    // Counts every wake-up, also those for Start, new items, separators and the end, which
    // changes_ leaves out.
    ++version_;
  }
  cv_.notify_all();
}

void FakeTray::OnReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  ready_ = std::move(ready);
}

void FakeTray::OnExit(std::function<void()> exit) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit);
}

base::Result<EndFunc> FakeTray::Start() {
  {
    std::lock_guard lock(mu_);
    if (fail_start_ || started_) return base::Fail(ErrTrayUnavailable);
    started_ = true;
  }
  changed();
  return EndFunc([this] {
    std::function<void()> exit;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      for (auto& item : items_) item->Clicks().Close();
      exit = std::move(exit_);
    }
    // Runs without the lock, so the callback may call the tray; exited_ turns true only after it
    // returns.
    if (exit) exit();
    {
      std::lock_guard lock(mu_);
      exited_ = true;
    }
    changed();
  });
}

base::Error FakeTray::SetIcon(std::string_view ico) {
  if (!PNGFromICO(ico)) return ErrBadIcon;
  {
    std::lock_guard lock(mu_);
    if (ended_) return {};
    shown_.icon = ico;
    ++changes_;
  }
  changed();
  return {};
}

std::shared_ptr<Item> FakeTray::AddItem(std::string_view title, std::string_view) {
  std::shared_ptr<FakeItem> item;
  {
    std::lock_guard lock(mu_);
    item = std::make_shared<FakeItem>(*this, items_.size(), std::string(title));
    if (ended_) {
      item->Clicks().Close();
      return item;
    }
    // Must come before the push below, while the size is still the new entry's index: item,
    // separator, item gives 0 and 2.
    entry_of_.push_back(shown_.entries.size());
    shown_.entries.push_back({.separator = false, .title = std::string(title), .enabled = true});
    items_.push_back(item);
  }
  changed();
  return item;
}

void FakeTray::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    shown_.entries.push_back({.separator = true, .title = "", .enabled = true});
  }
  changed();
}

void FakeTray::SetTooltip(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    shown_.status = text;
    ++changes_;
  }
  changed();
}

void FakeTray::FailStart() {
  std::lock_guard lock(mu_);
  fail_start_ = true;
}

void FakeTray::FireReady() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
  }
  std::thread loop([ready] {
    if (ready) ready();
  });
  loop.join();
}

bool FakeTray::Click(size_t n) {
  std::shared_ptr<FakeItem> item;
  {
    std::lock_guard lock(mu_);
    if (n >= items_.size()) {
      ADD_FAILURE() << "no such item";
      return false;
    }
    item = items_[n];
  }
  return !item->Clicks().Push(tray::Click{});
}

Shown FakeTray::Current() const {
  std::lock_guard lock(mu_);
  return shown_;
}

size_t FakeTray::Changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

bool FakeTray::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool FakeTray::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool FakeTray::Exited() const {
  std::lock_guard lock(mu_);
  return exited_;
}

void FakeTray::WaitFor(const std::function<bool()>& pred) const {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      // Read before pred runs, so a change made meanwhile is not lost: with 4 seen and version_
      // now 5, the wait below returns at once.
      seen = version_;
    }
    if (pred()) return;
    std::unique_lock lock(mu_);
    // The limit is set once for all rounds. When it passes, pred gets a last try, with the lock
    // released because pred may take it through Current().
    if (!cv_.wait_until(lock, limit, [&] { return version_ != seen; })) {
      lock.unlock();
      ASSERT_TRUE(pred()) << "the tray never showed what the test waited for";
      return;
    }
  }
}

}  // namespace quilo::tray::testing
