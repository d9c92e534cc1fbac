/*
 * Drives windowsProofAdapterWith with scripted adapter lists, so no real adapter is touched. One
 * test scripts the calls and checks the buffer sizes offered; the other fixes the call and varies
 * the adapters in the list.
 */
#include "core/desktop/engine/adapter.h"

#include <gtest/gtest.h>

#include "core/desktop/engine/errors.h"

namespace quilo::engine {
namespace {

// Answers each call with the next scripted result and records the sizes offered.
class ScriptedEnumerator : public netif::Enumerator {
 public:
  explicit ScriptedEnumerator(std::vector<netif::EnumerateResult> script)
      : script_(std::move(script)) {}
  netif::EnumerateResult Enumerate(uint32_t flags, uint32_t buffer_size) override {
    flags_seen.push_back(flags);
    sizes.push_back(buffer_size);
    // The call is recorded before this check, so one beyond the script still shows up in sizes and
    // fails the comparison there.
    if (sizes.size() > script_.size()) return {};
    return script_[sizes.size() - 1];
  }
  std::vector<uint32_t> flags_seen;
  std::vector<uint32_t> sizes;

 private:
  std::vector<netif::EnumerateResult> script_;
};

// Builds an adapter that passes every check by default; the tests then spoil one property at a
// time. Both interface indexes are the same, so clearing the IPv4 one leaves it findable by the
// other.
netif::Adapter adapter(std::string name, uint32_t index, bool up = true) {
  netif::Adapter a;
  a.ipv4_index = index;
  a.ipv6_index = index;
  a.luid = netif::LuidOf(netif::kIfTypeVirtual, index);
  a.adapter_name = netif::AdapterGuidName(name, index);
  a.friendly_name = std::move(name);
  a.up = up;
  return a;
}

// The size 100 has no effect, since the lookup reads size only after an overflow.
netif::EnumerateResult listOf(std::vector<netif::Adapter> adapters) {
  return {netif::kEnumSuccess, 100, std::move(adapters)};
}
netif::EnumerateResult overflow(uint32_t size) { return {netif::kEnumBufferOverflow, size, {}}; }

TEST(ProofAdapterTest, TheListIsAskedForAtMostThreeTimesWithinItsLimit) {
  const netif::EnumerateResult found = listOf({adapter("tw0", 7)});
  struct Case {
    const char* what;
    std::vector<netif::EnumerateResult> script;
    bool ok;
    std::vector<uint32_t> sizes;
  };
  // In "grows three times" the 40'000 is asked for but never offered, because the three calls are
  // used up, and the scripted success stays unread. The two limit cases differ by one byte:
  // 1'048'576 is offered, 1'048'577 ends the lookup.
  const Case cases[] = {
      {"first call", {found}, true, {15'000}},
      {"grows twice", {overflow(20'000), overflow(30'000), found}, true, {15'000, 20'000, 30'000}},
      {"grows three times", {overflow(20'000), overflow(30'000), overflow(40'000), found}, false,
       {15'000, 20'000, 30'000}},
      {"asks for nothing", {overflow(0)}, false, {15'000}},
      {"asks for too much", {overflow(1'048'577)}, false, {15'000}},
      {"at the limit", {overflow(1'048'576), found}, true, {15'000, 1'048'576}},
      {"no adapters", {{netif::kEnumNoData, 0, {}}}, false, {15'000}},
      {"the system fails", {{netif::kEnumFailed, 0, {}}}, false, {15'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEnumerator e(c.script);
    auto got = windowsProofAdapterWith(e, "tw0", 7);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(), ErrTrafficNotVerified);
    }
    EXPECT_EQ(e.sizes, c.sizes);
    // Compared with the number instead of kAdapterListFlags, so a change to that constant fails
    // here.
    for (uint32_t f : e.flags_seen) EXPECT_EQ(f, 14u);
  }
}

TEST(ProofAdapterTest, TheFirstAdapterWithThatNameAndIndexDecides) {
  netif::Adapter v6only = adapter("tw0", 7);
  v6only.ipv4_index = 0;
  netif::Adapter no_luid = adapter("tw0", 7);
  no_luid.luid = 0;
  netif::Adapter no_guid = adapter("tw0", 7);
  no_guid.adapter_name.clear();
  struct Case {
    const char* what;
    std::vector<netif::Adapter> list;
    std::string name;
    uint32_t index;
    bool ok;
  };
  // In "down" a working adapter with the same name and index follows, yet the lookup must fail, as
  // it may not go on past the first match. "empty name" and "index 0" list an adapter that the
  // search itself would match, so they test the argument check made before the list is fetched.
  const Case cases[] = {
      {"found", {adapter("eth0", 2), adapter("tw0", 7)}, "tw0", 7, true},
      {"by its IPv6 index", {v6only}, "tw0", 7, true},
      {"another index", {adapter("tw0", 8)}, "tw0", 7, false},
      {"another name", {adapter("tw1", 7)}, "tw0", 7, false},
      {"down", {adapter("tw0", 7, false), adapter("tw0", 7)}, "tw0", 7, false},
      {"no LUID", {no_luid}, "tw0", 7, false},
      {"no GUID name", {no_guid}, "tw0", 7, false},
      {"empty name", {adapter("", 7)}, "", 7, false},
      {"index 0", {adapter("tw0", 0)}, "tw0", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedEnumerator e({listOf(c.list)});
    auto got = windowsProofAdapterWith(e, c.name, c.index);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      // The wanted adapter must be the last one in each case that succeeds; a new case has to keep
      // to this.
      const netif::Adapter& want = c.list.back();
      EXPECT_EQ(*got, (WindowsAdapterIdentity{want.ipv4_index, want.ipv6_index, want.luid,
                                              want.adapter_name}));
    }
  }
}

}  // namespace
}  // namespace quilo::engine
