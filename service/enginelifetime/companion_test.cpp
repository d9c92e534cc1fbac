/*
 * Checks the helper that tolerates a missing tunnel and the fakes that stand in for real
 * companions. One test closes a single fake tunnel from several threads and compares what each
 * caller got. The other drives the fake families through starts and protector changes, then reads
 * back what they recorded.
 */
#include "service/enginelifetime/companion.h"

#include <gtest/gtest.h>

#include <thread>

#include "service/enginelifetime/testing/fake_companion.h"

namespace quilo::enginelifetime {
namespace {

const base::Error kCleanupFailed = base::Error::New("cleanup failed");

TEST(Tunnel, AbsentClosesAndFakeClosesOnce) {
  EXPECT_TRUE(CloseAndWait(nullptr).ok());

  auto tunnel = std::make_shared<testing::FakeTunnel>("127.0.0.1:40000",
                                                      std::vector<std::string>{"198.51.100.1/32"});
  tunnel->set_close_result(kCleanupFailed);
  int runs = 0;
  // The fake calls this hook while holding its mutex, and the joins come before the final read, so
  // a plain int is enough.
  tunnel->set_on_close([&] { ++runs; });
  std::vector<std::thread> callers;
  std::vector<base::Error> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop changes it; each thread writes its own element of a
    // vector that is already at full size.
    callers.emplace_back([&, i] { results[i] = CloseAndWait(tunnel); });
  }
  for (auto& c : callers) c.join();
  for (const auto& r : results) EXPECT_TRUE(r == kCleanupFailed);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(tunnel->close_calls(), 4);
  EXPECT_EQ(tunnel->ProxyAddress(), "127.0.0.1:40000");
}

TEST(Families, RecordServersEntryPointsAndProtectors) {
  testing::FakeXHTTP xhttp;
  server::Server s;
  s.protocol = server::Protocol::kVLESS;
  StartResult started = xhttp.StartTCPReality(s);
  EXPECT_TRUE(started.tunnel);
  EXPECT_EQ(xhttp.last_mode(), testing::FakeXHTTP::Mode::kTCPReality);
  ASSERT_EQ(xhttp.servers().size(), 1u);

  xhttp.SetSocketProtector([](int64_t socket) { return socket >= 0; });
  ASSERT_TRUE(xhttp.protector());
  EXPECT_FALSE(xhttp.protector()(-1));
  // nullptr becomes an empty function, which the fake counts as a clear and not as a second
  // install.
  xhttp.SetSocketProtector(nullptr);
  EXPECT_FALSE(xhttp.protector());
  EXPECT_EQ(xhttp.protector_installs(), 1);
  EXPECT_EQ(xhttp.protector_clears(), 1);

  // A failed start may still hand back its tunnel so that the caller closes it.
  testing::FakeAmneziaWG awg;
  // Only the error is replaced, so next_start keeps its default tunnel and Start returns both.
  awg.next_start.error = kCleanupFailed;
  StartResult failed = awg.Start(s);
  EXPECT_TRUE(failed.tunnel);
  EXPECT_TRUE(failed.error == kCleanupFailed);
}

}  // namespace
}  // namespace quilo::enginelifetime
