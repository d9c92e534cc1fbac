/*
 * Checks the adapter lookup and the choice of a failure stage without touching real interfaces. A
 * scripted enumerator plays back prepared lists and overflows and keeps the sizes and flags it was
 * given, so the tests can assert both the outcome and the number of calls behind it. The stage
 * tests are a table of step, context and error, run over one expired, one cancelled and one live
 * context.
 */
#include "service/engine/proof_adapter.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/context.h"
#include "platform/dnsclient/client.h"
#include "service/engine/errors.h"
#include "service/engine/proof_failure.h"
#include "service/engine/proof_progress.h"

namespace quilo::engine {
namespace {

// Answers each call with the next scripted result and records the sizes offered.
class ScriptedEnumerator : public netif::Enumerator {
 public:
  explicit ScriptedEnumerator(std::vector<netif::EnumerateResult> script) : script_(script) {}
  netif::EnumerateResult Enumerate(uint32_t flags, uint32_t buffer_size) override {
    flags_.push_back(flags);
    sizes_.push_back(buffer_size);
    // Once the script is used up, a default result is returned, so an extra call shows in sizes_
    // instead of reading from an empty vector.
    if (script_.empty()) return {};
    auto r = script_.front();
    script_.erase(script_.begin());
    return r;
  }
  std::vector<netif::EnumerateResult> script_;
  std::vector<uint32_t> flags_;
  std::vector<uint32_t> sizes_;
};

// The LUID and GUID name are derived from the IPv4 index, or the IPv6 one when that is 0, the same
// preference the lookup uses. Tests can therefore compute the expected identity from the index
// alone.
netif::Adapter adapter(std::string name, uint32_t v4, uint32_t v6, bool up = true) {
  netif::Adapter a;
  a.friendly_name = std::move(name);
  a.ipv4_index = v4;
  a.ipv6_index = v6;
  a.luid = netif::LuidOf(netif::kIfTypeVirtual, v4 != 0 ? v4 : v6);
  a.adapter_name = netif::AdapterGuidName(a.friendly_name, v4 != 0 ? v4 : v6);
  a.up = up;
  return a;
}

netif::EnumerateResult list(std::vector<netif::Adapter> adapters) {
  return {netif::kEnumSuccess, 100, std::move(adapters)};
}
// Here size is the buffer the enumerator asks for, which the lookup should offer on its next call.
netif::EnumerateResult overflow(uint32_t size) { return {netif::kEnumBufferOverflow, size, {}}; }

TEST(ProofAdapterTest, TheFirstAdapterWithTheNameAndIndexDecides) {
  netif::Adapter down = adapter("tw0", 7, 7, false);
  netif::Adapter no_luid = adapter("tw0", 7, 7);
  no_luid.luid = 0;
  netif::Adapter no_guid = adapter("tw0", 7, 7);
  no_guid.adapter_name.clear();
  struct Case {
    const char* what;
    std::vector<netif::Adapter> adapters;
    std::string name;
    uint32_t index;
    bool found;
  };
  // Several failing rows would succeed under a looser lookup. The down adapter is followed by a
  // good one with the same name and index, which must not be reached, and the empty name and index
  // 0 rows hold an adapter that would match if those inputs were not refused first.
  const Case cases[] = {
      {"found", {adapter("eth0", 2, 2), adapter("tw0", 7, 7)}, "tw0", 7, true},
      {"IPv6 index when IPv4 is off", {adapter("tw0", 0, 7)}, "tw0", 7, true},
      {"name differs in case", {adapter("TW0", 7, 7)}, "tw0", 7, false},
      {"index differs", {adapter("tw0", 8, 8)}, "tw0", 7, false},
      {"first match is down", {down, adapter("tw0", 7, 7)}, "tw0", 7, false},
      {"no LUID", {no_luid}, "tw0", 7, false},
      {"no GUID name", {no_guid}, "tw0", 7, false},
      {"empty name", {adapter("", 7, 7)}, "", 7, false},
      {"index 0", {adapter("tw0", 0, 0)}, "tw0", 0, false},
  };
  for (const Case& c : cases) {
    ScriptedEnumerator e({list(c.adapters)});
    auto got = WindowsProofAdapter(e, c.name, c.index);
    EXPECT_EQ(got.has_value(), c.found) << c.what;
    if (got) {
      // Every row that is found uses index 7, including the one with IPv6 only, so one expected
      // value serves them all.
      EXPECT_EQ(got->luid, netif::LuidOf(netif::kIfTypeVirtual, 7)) << c.what;
      EXPECT_EQ(got->adapter_name, netif::AdapterGuidName("tw0", 7)) << c.what;
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrTrafficNotVerified)) << c.what;
    }
  }
}

TEST(ProofAdapterTest, TheListIsAskedForAtMostThreeTimesAndNeverAboveOneMebibyte) {
  ScriptedEnumerator grows({overflow(20'000), overflow(30'000), list({adapter("tw0", 7, 7)})});
  EXPECT_TRUE(WindowsProofAdapter(grows, "tw0", 7));
  // The first size is the fixed start; each later one is exactly what the previous overflow asked
  // for.
  EXPECT_EQ(grows.sizes_, (std::vector<uint32_t>{15'000, 20'000, 30'000}));
  // 14 is the combined value of the three skip flags, passed unchanged on each call.
  EXPECT_EQ(grows.flags_, (std::vector<uint32_t>{14, 14, 14}));

  // The fourth scripted answer would succeed, so failing after three recorded calls shows that the
  // limit stopped the search.
  ScriptedEnumerator endless({overflow(20'000), overflow(30'000), overflow(40'000),
                              list({adapter("tw0", 7, 7)})});
  EXPECT_FALSE(WindowsProofAdapter(endless, "tw0", 7));
  EXPECT_EQ(endless.sizes_.size(), 3u);

  // Just outside the accepted range on either side: 0 and 1,048,577 end the search after one call,
  // although the next answer holds the adapter.
  for (uint32_t size : {0u, kAdapterListMax + 1}) {
    ScriptedEnumerator e({overflow(size), list({adapter("tw0", 7, 7)})});
    EXPECT_FALSE(WindowsProofAdapter(e, "tw0", 7)) << size;
    EXPECT_EQ(e.sizes_.size(), 1u) << size;
  }
  // The limit is inclusive, so a request for exactly 1,048,576 is still followed.
  ScriptedEnumerator largest({overflow(kAdapterListMax), list({adapter("tw0", 7, 7)})});
  EXPECT_TRUE(WindowsProofAdapter(largest, "tw0", 7));

  ScriptedEnumerator failed({{netif::kEnumFailed, 0, {}}});
  EXPECT_FALSE(WindowsProofAdapter(failed, "tw0", 7));
}

TEST(ProofFailureStageTest, TheStepAndTheProofContextGiveTheStage) {
  // A timeout of zero gives a context that has run out of time, as distinct from the one below,
  // which is cancelled by hand; the two lead to different stages.
  auto [expired, cancel_expired] = base::WithTimeout(base::Context::Background(),
                                                     base::RealClock(), std::chrono::seconds(0));
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  const base::Context live;
  const base::Error other = base::Error::New("connection refused");
  // Wrapped with %w so that the lookup error can still be recognised beneath the added text.
  const base::Error dns = base::Wrap(dnsclient::ErrNoSuchHost, "lookup check.test: %w");
  struct Case {
    uint32_t step;
    base::Context ctx;
    base::Error err;
    std::string stage;
  };
  // With an expired context the step picks the stage: 1 is the lookup, 2 the handshake, 3 the
  // response, and other values such as 0 and 7 count as the dial. A cancelled context gives plain
  // deadline whatever the step in these rows, and a live one leaves the choice to the error.
  const Case cases[] = {
      {1, expired, other, "dns_deadline"},
      {2, expired, other, "tls_deadline"},
      {3, expired, other, "response_deadline"},
      {0, expired, other, "dial_deadline"},
      {7, expired, other, "dial_deadline"},
      {1, cancelled, other, "deadline"},
      {3, cancelled, {}, "deadline"},
      {1, live, dns, "dns_failed"},
      {2, live, other, "https_failed"},
      // A stage the binding hook gave is kept, inside a lookup's joined error too.
      {1, expired, base::Join({dns, ProofFailed(ProofStage::kBindFailed)}), "bind_failed"},
      {0, live, ProofFailed(ProofStage::kInterfaceChanged), "interface_changed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::EnumName(ProofFailureStage(c.step, c.ctx, c.err)), c.stage)
        << c.step << " " << c.err.Text();
  }
  // Released only after the last row has used the expired context.
  cancel_expired();
}

}  // namespace
}  // namespace quilo::engine
