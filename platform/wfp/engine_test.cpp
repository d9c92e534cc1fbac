/*
 * Drives local sessions against a state file in a temporary directory and a fake enforcer, and
 * compares what the sessions report with what the enforcer was given. The fixture supplies a block
 * filter of weight 1 and permit filters of weight 100 in one sublayer, so a single added permit
 * turns the verdict from block to permit, and its removal turns it back. Several sessions on the
 * same file play the parts of separate clients. Lock waiting runs on a fake clock and needs no
 * real time to pass.
 */
#include "platform/wfp/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fake_clock.h"
#include "platform/wfp/testing/fake_enforcer.h"
#include "platform/wfp/testing/test_key.h"
#include "testing/netns/child.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::wfp {
namespace {

// In these tests 1 is the shared provider, 2 its sublayer and 3 the block filter; other numbers
// are free for extra objects.
Guid G(uint8_t last) { return TestKey(0x5E, last); }

class EngineTest : public ::testing::Test {
 protected:
  // The last member is the clock; null selects the real one.
  Machine machine() { return {dir_.File("state"), enforcer_, nullptr}; }

  std::unique_ptr<Session> Open(uint32_t flags = 0) {
    // The final 0 asks for the default transaction wait.
    auto s = Session::Open(machine(), {"test", flags, 0});
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // A persistent provider, sublayer and block filter.
  void AddBlock(Session& s) {
    // The order follows the references: the sublayer names the provider, and the filter names
    // both. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(s.AddProvider({G(1), "p", kProviderFlagPersistent}));
    ASSERT_TRUE(s.AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 0xFFFF}));
    ASSERT_TRUE(s.AddFilter(BlockFilter()));
  }
  // Sets no conditions, so it matches each connection of its layer. Layer and action stay at the
  // defaults of Filter.
  static Filter BlockFilter() {
    Filter f;
    f.key = G(3);
    f.name = "block";
    f.flags = kFilterFlagPersistent;
    f.provider_key = G(1);
    f.sublayer_key = G(2);
    f.weight = 1;
    return f;
  }
  // Weight 100 sorts before the block filter's 1, so this one decides first within their sublayer.
  // It is not persistent; tests that need that set the flag themselves.
  static Filter Permit(uint8_t key) {
    Filter f;
    f.key = G(key);
    f.name = "permit";
    f.provider_key = G(1);
    f.sublayer_key = G(2);
    f.weight = 100;
    f.action = Action::kPermit;
    return f;
  }
  std::vector<Filter> AllFilters(Session& s) {
    auto h = s.CreateFilterEnumHandle();
    EXPECT_TRUE(h);
    std::vector<Filter> all;
    while (true) {
      auto page = s.EnumFilters(*h, 100);
      EXPECT_TRUE(page);
      // A failed page ends the loop as well, so an error cannot make it run forever.
      if (!page || page->empty()) break;
      all.insert(all.end(), page->begin(), page->end());
    }
    EXPECT_FALSE(s.DestroyEnumHandle(*h));
    return all;
  }
  // Protocol 6 is TCP. The fixture's filters have no conditions, so the address and port do not
  // influence the verdict.
  static Connection Any() {
    Connection c;
    c.remote_address = *base::IpAddress::Parse("198.18.0.2");
    c.remote_port = 80;
    c.protocol = 6;
    return c;
  }

  tempdir::TempDir dir_;
  // Shared by the sessions of a test, as one process would share it; replacing the pointer
  // simulates a new process.
  std::shared_ptr<FakeEnforcer> enforcer_ = std::make_shared<FakeEnforcer>();
};

TEST_F(EngineTest, PersistentObjectsOutliveSessionsAndDynamicOnesDoNot) {
  auto plain = Open();
  AddBlock(*plain);
  auto dynamic = Open(kSessionFlagDynamic);
  auto permit = dynamic->AddFilter(Permit(4));
  ASSERT_TRUE(permit);
  EXPECT_NE(permit->id, 0u);
  // The filter is persistent and its key is already taken; a dynamic session reports the first
  // problem, not ErrAlreadyExists.
  EXPECT_EQ(dynamic->AddFilter(BlockFilter()).error(), ErrDynamicSessionInProgress);

  auto reader = Open();
  // The block filter plus the permit, read by a third session and so by way of the state file.
  EXPECT_EQ(AllFilters(*reader).size(), 2u);
  EXPECT_EQ(*reader->Evaluate(Any()), Verdict::kPermit);
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kPermit);

  ASSERT_FALSE(dynamic->Close());
  EXPECT_EQ(dynamic->Close(), ErrInvalidHandle);
  EXPECT_EQ(dynamic->AddFilter(Permit(5)).error(), ErrInvalidHandle);
  // Closing the dynamic session removed its permit, which leaves the block filter alone in the
  // sublayer.
  EXPECT_EQ(AllFilters(*reader).size(), 1u);
  EXPECT_EQ(*reader->Evaluate(Any()), Verdict::kBlock);
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kBlock);

  plain.reset();
  reader.reset();
  // A later process: a new enforcer starts empty and is brought up to date at open.
  enforcer_ = std::make_shared<FakeEnforcer>();
  auto later = Open();
  EXPECT_EQ(AllFilters(*later).size(), 1u);
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kBlock);
}

TEST_F(EngineTest, DynamicObjectsGoWhenTheOwnerProcessIsKilled) {
  {
    auto s = Open();
    AddBlock(*s);
  }
  auto child = netns::Child::Start([&] {
    // The session must live on until the child is killed.
    auto s = Session::Open({dir_.File("state"), nullptr, nullptr}, {"child", kSessionFlagDynamic});
    // release() gives up the pointer so that no destructor runs at the end of the lambda; it would
    // close the session and remove the permit while the child is still alive.
    return s && (*s)->AddFilter(Permit(4)).has_value() && s->release();
  });
  ASSERT_TRUE(child) << child.error().Text();

  auto reader = Open();
  EXPECT_EQ(AllFilters(*reader).size(), 2u) << "the owner still runs";
  EXPECT_EQ(*reader->Evaluate(Any()), Verdict::kPermit);

  child->Kill();
  // No Close() ran in the child. This read itself finds the owner dead, prunes its permit, and
  // commits and enforces the result.
  EXPECT_EQ(AllFilters(*reader).size(), 1u);
  EXPECT_EQ(*reader->Evaluate(Any()), Verdict::kBlock);
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kBlock);
}

TEST_F(EngineTest, EnumerationInPagesOverASnapshot) {
  auto s = Open();
  ASSERT_TRUE(s->AddProvider({G(1), "p", kProviderFlagPersistent}));
  ASSERT_TRUE(s->AddSublayer({G(2), "s", kSublayerFlagPersistent, G(1), 1}));
  ASSERT_TRUE(s->AddSublayer({G(6), "other", kSublayerFlagPersistent, std::nullopt, 1}));
  // Inside one transaction the 250 additions share a single load and a single commit.
  ASSERT_FALSE(s->TransactionBegin());
  for (int i = 0; i < 250; ++i) {
    Filter f = Permit(0);
    f.key = Guid{};
    f.flags = kFilterFlagPersistent;
    // 250 = 4 * 62 + 2, so the first two layers get 63 filters each and the other two get 62.
    f.layer = kAllLayers[i % 4];
    ASSERT_TRUE(s->AddFilter(f));
  }
  ASSERT_FALSE(s->TransactionCommit());

  auto h = s->CreateFilterEnumHandle();
  ASSERT_TRUE(h);
  Filter late = Permit(9);
  late.flags = kFilterFlagPersistent;
  // Added after the handle was created, so it must not show up in the pages below.
  ASSERT_TRUE(s->AddFilter(late));
  std::vector<size_t> pages;
  while (true) {
    auto page = s->EnumFilters(*h, 100);
    ASSERT_TRUE(page);
    pages.push_back(page->size());
    if (page->empty()) break;
  }
  // The sizes add up to 250, not 251, and the empty fourth page is the end mark.
  EXPECT_EQ(pages, (std::vector<size_t>{100, 100, 50, 0}));
  // A cursor that has reached its end is still a valid handle, so a page size of zero is what gets
  // refused here.
  EXPECT_EQ(s->EnumFilters(*h, 0).error(), ErrInvalidParameter);
  EXPECT_EQ(s->EnumSublayers(*h, 1).error(), ErrInvalidEnumerator);
  ASSERT_FALSE(s->DestroyEnumHandle(*h));
  EXPECT_EQ(s->DestroyEnumHandle(*h), ErrInvalidEnumerator);
  EXPECT_EQ(s->EnumFilters(*h, 10).error(), ErrInvalidEnumerator);

  auto by_layer = s->CreateFilterEnumHandle({Layer::kAleAuthConnectV6, std::nullopt});
  EXPECT_EQ(s->EnumFilters(*by_layer, 1000)->size(), 63u);
  auto of_provider = s->CreateSublayerEnumHandle({G(1)});
  auto subs = s->EnumSublayers(*of_provider, 10);
  // The sublayer named "other" has no provider and is therefore left out.
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].key, G(2));
}

TEST_F(EngineTest, TransactionsCommitOrAbortAsAWhole) {
  auto s = Open();
  AddBlock(*s);
  EXPECT_EQ(s->TransactionCommit(), ErrNoTxnInProgress);
  EXPECT_EQ(s->TransactionAbort(), ErrNoTxnInProgress);

  ASSERT_FALSE(s->TransactionBegin());
  EXPECT_EQ(s->TransactionBegin(), ErrTxnInProgress);
  ASSERT_TRUE(s->AddFilter(Permit(4)));
  EXPECT_EQ(s->AddFilter(Permit(4)).error(), ErrAlreadyExists);  // refused, txn goes on
  ASSERT_TRUE(s->AddFilter(Permit(5)));
  // Read while the transaction is open, so a call made by the abort would show up as a difference.
  const int calls = enforcer_->calls();
  ASSERT_FALSE(s->TransactionAbort());
  EXPECT_EQ(enforcer_->calls(), calls);
  EXPECT_EQ(AllFilters(*s).size(), 1u);

  ASSERT_FALSE(s->TransactionBegin());
  ASSERT_TRUE(s->AddFilter(Permit(4)));
  ASSERT_TRUE(s->AddFilter(Permit(5)));
  ASSERT_FALSE(s->TransactionCommit());
  EXPECT_EQ(enforcer_->calls(), calls + 1) << "one commit, one enforcement";
  // The block filter and both permits.
  EXPECT_EQ(AllFilters(*s).size(), 3u);
}

TEST_F(EngineTest, AFailedEnforcementOrWriteUndoesTheChange) {
  auto s = Open();
  AddBlock(*s);
  // The enforcer refuses before anything is written, so the lookup below must not find the filter
  // in the file.
  enforcer_->FailNext();
  auto r = s->AddFilter(Permit(4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEngineFailure));
  EXPECT_EQ(s->GetFilterByKey(G(4)).error(), ErrFilterNotFound);
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kBlock);

  // The state file cannot be replaced: the kernel gets the old rules back.
  std::filesystem::remove(dir_.File("state"));
  std::filesystem::create_directory(dir_.File("state"));
  r = s->AddFilter(Permit(4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrEngineFailure)) << r.error().Text();
  EXPECT_EQ(wfp::Evaluate(enforcer_->current(), Any()), Verdict::kBlock);
}

TEST_F(EngineTest, AChangeWaitsForTheTransactionLockUpToTheWaitTime) {
  using namespace std::chrono_literals;
  // All three parts share this clock, so time moves only by the Advance calls.
  base::FakeClock clock;
  Machine m{dir_.File("state"), enforcer_, &clock};
  auto holder = Session::Open(m, {"holder", 0, 0});
  auto waiter = Session::Open(m, {"waiter", 0, 0});
  ASSERT_TRUE(holder && waiter);
  AddBlock(**holder);

  ASSERT_FALSE((*holder)->TransactionBegin());
  base::Result<Filter> timed_out = base::Fail(base::Error());
  {
    std::jthread t([&] { timed_out = (*waiter)->AddFilter(Permit(4)); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    // Both sessions asked for 0 and got the default of 5000 ms. At 4999 ms the waiter tries again,
    // sees 1 ms left and sleeps for just that, so the next step of 1 ms brings it to the deadline.
    clock.Advance(4999ms);
    ASSERT_TRUE(clock.BlockUntilWaiters(1)) << "still waiting just before the wait time";
    clock.Advance(1ms);
  }
  // The jthread has joined at the end of its block, so the result can be read without a race.
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), ErrTimeout);

  base::Result<Filter> got_through = base::Fail(base::Error());
  {
    std::jthread t([&] { got_through = (*waiter)->AddFilter(Permit(4)); });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    ASSERT_FALSE((*holder)->TransactionCommit());
    // 2 ms is the retry interval: the waiter wakes once and finds the lock released by the commit.
    clock.Advance(2ms);
  }
  EXPECT_TRUE(got_through) << got_through.error().Text();
}

TEST_F(EngineTest, ADamagedStateFileIsRefusedAndNothingIsEnforced) {
  {
    std::ofstream out(dir_.File("state"));
    out << "wfp-state 1\nfilter garbage\n";
  }
  auto s = Session::Open(machine(), {"x", 0, 0});
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrEngineFailure));
  // A new enforcer would get a forced apply at open, but load() fails before commit() is reached.
  EXPECT_EQ(enforcer_->calls(), 0);

  EXPECT_FALSE(Session::Open({"relative/state", nullptr, nullptr}, {}));
  // The state file is still damaged, so this error also shows that flags are checked before the
  // file is read.
  EXPECT_EQ(Session::Open(machine(), {"x", 0x80, 0}).error(), ErrInvalidFlags);
}

}  // namespace
}  // namespace quilo::wfp
