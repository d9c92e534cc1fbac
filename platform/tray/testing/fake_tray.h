// A tray for tests that records every call and shows what a menu would: each item's shown title
// and state (as of its last Update), the separators between them, the status text and the icon.
// Its "loop" is the test: Start only records, and FireReady runs the ready callback on a thread of
// its own, as the loop would. The test clicks items and waits for the changes it expects.
//
//   tray::testing::FakeTray tray;
//   auto end = tray.Start();
//   tray.FireReady();
//   tray.WaitFor([&] { return tray.Shown().status == "Connection protected"; });
//   tray.Click(0);
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/tray/tray.h"

namespace quilo::tray::testing {

// What the menu shows: items and separators in order, the status text and the icon's bytes.
struct ShownEntry {
  bool separator = false;
  std::string title;
  bool enabled = true;
  bool operator==(const ShownEntry&) const = default;
};
struct Shown {
  std::vector<ShownEntry> entries;
  std::string status;
  std::string icon;
  bool operator==(const Shown&) const = default;
};

class FakeTray : public Tray {
 public:
  FakeTray() = default;
  // Closes every click queue.
  ~FakeTray() override;

  void OnReady(std::function<void()> ready) override;
  void OnExit(std::function<void()> exit) override;
  base::Result<EndFunc> Start() override;
  base::Error SetIcon(std::string_view ico) override;
  std::shared_ptr<Item> AddItem(std::string_view title, std::string_view tooltip) override;
  void AddSeparator() override;
  void SetTooltip(std::string_view text) override;

  // Makes the next Start fail with ErrTrayUnavailable.
  void FailStart();
  // Runs the ready callback on a thread of its own and waits until it has returned.
  void FireReady();
  // Pushes one click onto the queue of the n-th item (in the order they were added); false when
  // the queue has closed (the tray has ended).
  bool Click(size_t n);

  Shown Current() const;
  // The native changes so far: one per Update, per status text and per icon set.
  size_t Changes() const;
  // Whether the tray has been started and ended, and whether the exit callback ran.
  bool Started() const;
  bool Ended() const;
  bool Exited() const;
  // Waits until pred (called under no lock) holds after a change; a broken test fails after 20 s
  // of real time instead of hanging.
  void WaitFor(const std::function<bool()>& pred) const;

 private:
  class FakeItem;
  void changed();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::function<void()> ready_;
  std::function<void()> exit_;
  bool fail_start_ = false;
  bool started_ = false;
  bool ended_ = false;
  bool exited_ = false;
  uint64_t version_ = 0;
  size_t changes_ = 0;
  Shown shown_;
  std::vector<std::shared_ptr<FakeItem>> items_;
  std::vector<size_t> entry_of_;  // the entry of each item
};

}  // namespace quilo::tray::testing
