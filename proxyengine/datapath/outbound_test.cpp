#include "proxyengine/datapath/outbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quilo::datapath {
namespace {

base::Context bg() { return base::Context::Background(); }

class NullStream : public Stream {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return 0; }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  void CloseWrite() override {}
  void Abort() override {}
};

const base::IpAddress kFirst = *base::IpAddress::Parse("192.0.2.1");
const base::IpAddress kSecond = *base::IpAddress::Parse("192.0.2.2");

// An env whose resolver counts its lookups and whose dialer records where it was asked to go;
// dials to the addresses in `refused` fail.
class FakeServerEnv {
 public:
  FakeServerEnv() {
    env.resolve = [this](const base::Context&,
                         const std::string& name) -> base::Result<std::vector<base::IpAddress>> {
      ++lookups;
      if (name != "proxy.example" || fail_lookups) return base::Fail(ErrDial);
      return std::vector<base::IpAddress>{kFirst, kSecond};
    };
    env.dial = [this](const base::Context&,
                      const Destination& dest) -> base::Result<std::unique_ptr<Stream>> {
      std::lock_guard lock(mu);
      dialled.push_back(dest);
      if (dest.ip.valid() && refused.contains(dest.ip.String())) return base::Fail(ErrDial);
      return std::unique_ptr<Stream>(std::make_unique<NullStream>());
    };
  }

  base::Result<std::unique_ptr<Stream>> Dial() {
    return DialServer(bg(), env, server, nullptr, "test");
  }
  std::vector<Destination> Dialled() {
    std::lock_guard lock(mu);
    return dialled;
  }

  DialEnv env;
  ServerAddress server{"proxy.example", 8388};
  std::atomic<int> lookups{0};
  std::atomic<bool> fail_lookups{false};
  std::mutex mu;  // guards dialled and refused
  std::vector<Destination> dialled;
  std::set<std::string> refused;
};

TEST(ServerAddressesTest, ManyConnectionsAtOnceMakeOneLookup) {
  FakeServerEnv f;
  std::vector<std::thread> threads;
  std::atomic<int> dialled{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (f.Dial()) ++dialled;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(dialled.load(), 200);
  EXPECT_EQ(f.lookups.load(), 1);
  // Every connection went to the looked-up address itself; the name never reached the dialer.
  for (const Destination& d : f.Dialled()) {
    EXPECT_EQ(d.ip, kFirst);
    EXPECT_TRUE(d.domain.empty());
    EXPECT_EQ(d.port, 8388);
  }
  // The datagram side of an outbound reads the same kept answer.
  auto ips = ResolveServer(bg(), f.env, f.server);
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<base::IpAddress>{kFirst, kSecond}));
  EXPECT_EQ(f.lookups.load(), 1);
}

TEST(ServerAddressesTest, OnlyADialThatFailsEverywhereLeadsToANewLookup) {
  FakeServerEnv f;
  ASSERT_TRUE(f.Dial());
  // The first address refuses: the second is tried, and the answer is still good.
  f.refused = {kFirst.String()};
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(f.lookups.load(), 1);
  ASSERT_EQ(f.Dialled().size(), 3u);
  EXPECT_EQ(f.Dialled()[2].ip, kSecond);
  // Both refuse: the dial fails, naming the server, and only the next dial looks up again.
  f.refused = {kFirst.String(), kSecond.String()};
  auto failed = f.Dial();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), ErrDial));
  EXPECT_NE(failed.error().Text().find("test server proxy.example"), std::string::npos);
  EXPECT_EQ(f.lookups.load(), 1);
  f.refused.clear();
  ASSERT_TRUE(f.Dial());
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(f.lookups.load(), 2);
}

TEST(ServerAddressesTest, AFailedLookupIsNotKept) {
  FakeServerEnv f;
  f.fail_lookups = true;
  EXPECT_FALSE(f.Dial());
  EXPECT_FALSE(f.Dial());
  EXPECT_EQ(f.lookups.load(), 2);
  EXPECT_TRUE(f.Dialled().empty());
  f.fail_lookups = false;
  ASSERT_TRUE(f.Dial());
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(f.lookups.load(), 3);
}

TEST(ServerAddressesTest, LiteralsAndDetoursAreNotLookedUp) {
  {
    FakeServerEnv f;
    f.server.server = "198.51.100.7";
    ASSERT_TRUE(f.Dial());
    EXPECT_EQ(f.lookups.load(), 0);
    EXPECT_EQ(f.Dialled().at(0).ip.String(), "198.51.100.7");
  }
  {
    // Through a detour the name goes on as it is: the far side looks it up.
    FakeServerEnv f;
    f.env.detoured = true;
    ASSERT_TRUE(f.Dial());
    EXPECT_EQ(f.lookups.load(), 0);
    EXPECT_EQ(f.Dialled().at(0).domain, "proxy.example");
  }
}

TEST(ServerAddressesTest, ALookupThatNeedsItselfDoesNotWaitForItself) {
  // The server's name is looked up through the outbound it names: the inner dial must not wait
  // for the lookup it serves (the engine's resolver refuses that inner lookup).
  FakeServerEnv f;
  const ResolveFn plain = f.env.resolve;
  int calls = 0;
  f.env.resolve = [&](const base::Context& ctx,
                      const std::string& name) -> base::Result<std::vector<base::IpAddress>> {
    ++calls;
    if (calls == 1) {
      EXPECT_FALSE(DialServer(ctx, f.env, f.server, nullptr, "inner"));
      return plain(ctx, name);
    }
    if (calls == 2) return base::Fail(ErrDial);  // the lookup inside itself, refused
    return plain(ctx, name);
  };
  ASSERT_TRUE(f.Dial());
  ASSERT_TRUE(f.Dial());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.lookups.load(), 1);
}

}  // namespace
}  // namespace quilo::datapath
