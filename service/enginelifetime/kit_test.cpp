/*
 * Exercises the shared companion helpers one by one. Table-driven cases cover host routes, the
 * outcomes of a close and the choice among resolver answers. Threads are used where one result
 * must reach several callers or where a lookup has to block. Time comes from a fake clock, so the
 * deadline test advances it by hand and does not sleep.
 */
#include "service/enginelifetime/kit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/fake_clock.h"
#include "service/enginelifetime/testing/fake_resolver.h"

namespace quilo::enginelifetime {
namespace {

TEST(HostRoute, OneFullLengthPrefixPerFamily) {
  struct Case {
    const char* address;
    const char* route;
  };
  // The rows cover a mapped IPv4 address, an IPv6 address respelled in canonical form, a dropped
  // zone, and text that is no IP literal.
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7/32"},
      {"::ffff:192.0.2.7", "192.0.2.7/32"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:0DB8:0:0::1", "2001:db8::1/128"},
      {"fe80::1%3", "fe80::1/128"},
      {"example.test", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostRoute(std::string_view(c.address)), c.route) << c.address;
  }
  // A default-constructed address is not valid, which takes the early return and gives no route.
  EXPECT_EQ(HostRoute(base::IpAddress()), "");
}

TEST(RunningFlag, OneHolderUntilCleared) {
  RunningFlag flag;
  EXPECT_TRUE(flag.TryTake());
  EXPECT_FALSE(flag.TryTake());
  EXPECT_TRUE(flag.IsSet());
  flag.Clear();
  EXPECT_FALSE(flag.IsSet());
  EXPECT_TRUE(flag.TryTake());
}

// For each way the work can end, four concurrent callers must see one run and one shared result.
// The flag is taken first, as a start would do, so that its final state shows whether the close
// released it.
TEST(TunnelClose, OnlyASuccessfulCloseClearsTheFlag) {
  const base::Error incomplete = base::Error::New("kind cleanup incomplete");
  const base::Error failed = base::Error::New("kind cleanup failed");
  struct Case {
    const char* what;
    std::function<base::Error()> work;
    base::Error result;
    bool flag_after;
  };
  // After a throw the callers get the incomplete error given to the constructor, since no result
  // of the work ever replaced it.
  const Case cases[] = {
      {"success", [] { return base::Error(); }, {}, false},
      {"failure", [&] { return failed; }, failed, true},
      {"abnormal end", []() -> base::Error { throw std::runtime_error("boom"); }, incomplete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningFlag flag;
    ASSERT_TRUE(flag.TryTake());
    TunnelClose close(flag, incomplete);
    int runs = 0;
    // runs is counted before the work is called, so the run that throws is counted too.
    auto work = [&] {
      ++runs;
      return c.work();
    };
    std::vector<std::thread> callers;
    std::vector<base::Error> results(4);
    for (size_t i = 0; i < results.size(); ++i) {
      callers.emplace_back([&, i] { results[i] = close.Do(work); });
    }
    for (auto& t : callers) t.join();
    for (const base::Error& r : results) EXPECT_EQ(r, c.result);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(flag.IsSet(), c.flag_after);
  }
}

TEST(ProtectorHolder, RunsTheProtectorOutsideItsLock) {
  ProtectorHolder holder;
  EXPECT_EQ(holder.Protect(7), ProtectorHolder::Verdict::kUnprotected);
  // A protector that replaces itself would deadlock if it ran under the lock.
  holder.Set([&holder](int64_t socket) {
    // The replacement takes effect from the next call; the protector now running is a copy held by
    // Protect and still gives its own answer.
    holder.Set([](int64_t) { return false; });
    return socket == 7;
  });
  EXPECT_EQ(holder.Protect(7), ProtectorHolder::Verdict::kPinned);
  // The first call returned 7 == 7, so pinned; this one reaches the replacement, which refuses
  // every socket.
  EXPECT_EQ(holder.Protect(7), ProtectorHolder::Verdict::kRefused);
  holder.Set(nullptr);
  EXPECT_FALSE(holder.Current());
  EXPECT_EQ(holder.Protect(7), ProtectorHolder::Verdict::kUnprotected);
}

TEST(ResolveServerAddress, ChoosesByTheKindsFamilyRule) {
  testing::FakeResolver resolver;
  resolver.Answer("mixed.test", {"2001:db8::5", "::ffff:198.51.100.9", "198.51.100.10"});
  // Without any IPv4 answer the rules part: one fails with ErrNoIPv4Address, the other takes the
  // first address, 2001:db8::5.
  resolver.Answer("v6only.test", {"2001:db8::5", "2001:db8::6"});
  base::FakeClock clock;
  struct Case {
    const char* address;
    ResolutionRule rule;
    const char* want;  // "" for an error
    base::Error error;
  };
  const Case cases[] = {
      {"192.0.2.7", kIPv4Within5s, "192.0.2.7", {}},
      {"::ffff:192.0.2.7", kIPv4Within5s, "192.0.2.7", {}},
      {"2001:db8::1", kIPv4Within5s, "2001:db8::1", {}},  // a literal is used as written
      {"mixed.test", kIPv4Within5s, "198.51.100.9", {}},
      {"mixed.test", kAnyPreferIPv4, "198.51.100.9", {}},
      {"v6only.test", kIPv4Within5s, "", ErrNoIPv4Address},
      {"v6only.test", kAnyPreferIPv4, "2001:db8::5", {}},
      {"missing.test", kIPv4Within5s, "", base::ErrNameNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    base::Result<base::IpAddress> got =
        ResolveServerAddress(base::Context(), clock, resolver, c.address, c.rule);
    if (*c.want != '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->String(), c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), c.error)) << got.error().Text();
    }
  }
  // Names are asked for IPv4 alone under the IPv4 rule; literals are never asked.
  EXPECT_EQ(resolver.wants(),
            (std::vector<base::Resolver::Want>{
                base::Resolver::Want::kV4, base::Resolver::Want::kAny, base::Resolver::Want::kV4,
                base::Resolver::Want::kAny, base::Resolver::Want::kV4}));
}

TEST(ResolveServerAddress, ASilentResolverEndsAtTheDeadline) {
  testing::FakeResolver resolver;
  resolver.Silence("silent.test");
  base::FakeClock clock;
  // Starts out holding a value, so the later check for an error proves that the lookup thread
  // stored its result.
  base::Result<base::IpAddress> got = base::IpAddress();
  std::thread lookup([&] {
    got = ResolveServerAddress(base::Context(), clock, resolver, "silent.test", kIPv4Within5s);
  });
  // The clock may move only once the lookup is waiting. Advanced earlier, the five seconds could
  // pass before the timeout is set; the deadline would then lie ahead of a clock that nobody moves
  // again, and the join would hang.
  ASSERT_FALSE(resolver.silent_lookup_waiting().Wait(base::Context()));
  clock.Advance(std::chrono::seconds(5));
  // The join orders the thread's write to got before the reads below.
  lookup.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrDeadlineExceeded);
}

}  // namespace
}  // namespace quilo::enginelifetime
