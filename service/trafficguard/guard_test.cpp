/*
 * Exercises the guard's whole life against a fake firewall backend, a table of names and a fake
 * clock, so no kernel or network is involved. Tests drive Admit, Start, SetCandidate, Tunnel,
 * Retire, RequestStop and Stop, then compare the ordered permit list, block flag and stop marker
 * in the fake's state with what they expect. That state is shared by the guards one test makes, so
 * a second guard sees what the first left behind, as after a restart. Races with name resolution
 * are staged by holding a lookup until the test has made its competing call.
 */
#include "service/trafficguard/guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>

#include "base/fake_clock.h"
#include "service/trafficguard/testing/fake_backend.h"
#include "service/trafficguard/testing/permits.h"

namespace quilo::trafficguard {
namespace {

using namespace std::chrono_literals;

using fakes::Interface;
using fakes::Ip;
using fakes::Loopback;
using fakes::Own;

// Both resolvers over TCP (6) and UDP (17), in the order the guard installs them. The tests
// compare whole vectors, so a different order fails as surely as a missing permit.
const std::vector<Permit> kResolvers = {Own("1.1.1.1", 53, 6), Own("1.1.1.1", 53, 17),
                                        Own("2606:4700:4700::1111", 53, 6),
                                        Own("2606:4700:4700::1111", 53, 17)};

// Joins the groups in the order given and keeps duplicates, so a permit installed twice shows up
// as a mismatch.
std::vector<Permit> Concat(std::initializer_list<std::vector<Permit>> parts) {
  std::vector<Permit> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A resolver over a table of names; a name can be made to wait until released.
class FakeNames {
 public:
  // Filled by the tests directly, without mu_; do so only while no lookup is running. A name
  // mapped to an empty list resolves to no addresses, while an absent one fails with
  // ErrNameNotFound.
  std::map<std::string, std::vector<base::IpAddress>> names;
  // Counts each call, failed ones included, so a test can prove that a name was never looked up.
  int lookups = 0;

  // The returned function captures this, so the FakeNames must outlive every guard that uses it.
  Resolver resolver() {
    return [this](const base::Context&, std::string_view host)
               -> base::Result<std::vector<base::IpAddress>> {
      std::unique_lock lock(mu_);
      ++lookups;
      // With nothing held, hold_ is empty and compares unequal to every host, even an empty one,
      // so lookups pass straight through.
      if (host == hold_) {
        held_ = true;
        cv_.notify_all();
        // Waiting releases mu_, which lets WaitHeld and Release in from the test's thread. The
        // predicate keeps a spurious wakeup from ending the hold.
        cv_.wait(lock, [&] { return !hold_.has_value(); });
      }
      auto it = names.find(std::string(host));
      if (it == names.end()) return base::Fail(base::ErrNameNotFound);
      return it->second;
    };
  }
  // Call before the lookup starts. Clearing held_ matters when a test holds a second name:
  // otherwise WaitHeld would return at once on the strength of the first hold.
  void Hold(std::string host) {
    std::lock_guard lock(mu_);
    hold_ = std::move(host);
    held_ = false;
  }
  // Returns once a lookup is really parked inside the resolver. Blocks for good if the held name
  // is never looked up.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.reset();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> hold_;
  bool held_ = false;
};

// names_ and clock_ are members, so they outlive the guards that tests keep in local variables.
// The backend state sits behind a shared_ptr and can be inspected whatever a guard has done with
// its backend.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    names_.names["api.example"] = {Ip("203.0.113.10"), Ip("10.0.0.1"), Ip("::ffff:203.0.113.11"),
                                   Ip("2001:db8::10")};
    names_.names["mixed.example"] = {Ip("192.168.1.5"), Ip("198.51.100.7"), Ip("fe80::1")};
    names_.names["private.example"] = {Ip("10.9.9.9")};
  }

  // Every call builds a new backend over the same os_. If an earlier guard left the block on,
  // newGuard finds it and primes before returning. Without a resolver, no name can be resolved.
  std::unique_ptr<Guard> Make(std::vector<std::string> controls = {"api.example"},
                              bool with_resolver = true) {
    auto g = newGuard(std::make_unique<FakeBackend>(os_), std::move(controls),
                      with_resolver ? names_.resolver() : Resolver(), &clock_);
    EXPECT_TRUE(g) << g.error().Text();
    return g ? std::move(*g) : nullptr;
  }

  // Admitted and started under generation "1-1".
  std::unique_ptr<Guard> Started() {
    auto g = Make();
    EXPECT_FALSE(g->Admit("1-1"));
    EXPECT_FALSE(g->Start(ctx_, "1-1"));
    return g;
  }
  // Counts over the shared state, so calls made by earlier guards of the same test are included.
  // Compare with a count taken beforehand when that matters.
  size_t Calls(const std::string& op) const {
    return static_cast<size_t>(std::count(os_->calls.begin(), os_->calls.end(), op));
  }

  base::FakeClock clock_;
  base::Context ctx_;
  FakeNames names_;
  std::shared_ptr<FakeBackend::State> os_ = std::make_shared<FakeBackend::State>();
  const std::vector<Permit> control_ = {Own("203.0.113.10", 443, 6), Own("203.0.113.11", 443, 6),
                                        Own("2001:db8::10", 443, 6)};
};

TEST(PublicAddressTest, Rule) {
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.1", true},   {"100.64.0.1", true},     {"2001:db8::1", true},
      {"198.18.0.2", true},    {"::ffff:8.8.4.4", true}, {"10.1.2.3", false},
      {"172.16.0.1", false},   {"192.168.1.1", false},   {"::ffff:192.168.1.1", false},
      {"fd00::1", false},      {"127.0.0.1", false},     {"::1", false},
      {"0.0.0.0", false},      {"::", false},            {"255.255.255.255", false},
      {"169.254.1.1", false},  {"fe80::1", false},       {"224.0.0.1", false},
      {"ff02::1", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(IsPublic(Ip(text)), want) << text;
  // A default-constructed address, which no text in the table stands for, must not be public
  // either.
  EXPECT_FALSE(IsPublic(base::IpAddress()));
}

TEST_F(GuardTest, StartInstallsLoopbackResolversAndControlHostsInOrder) {
  auto g = Started();
  EXPECT_TRUE(g->Blocked());
  EXPECT_TRUE(os_->blocked);
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, control_}));

  // The name yields one permit and the literal another, in endpoint order, each with its own
  // endpoint's port and protocol rather than the HTTPS used for control hosts.
  ASSERT_FALSE(g->SetCandidate(ctx_, "1-1", {{"mixed.example", 8443, 17}, {"203.0.113.50", 443, 6}}));
  const std::vector<Permit> candidate = {Own("198.51.100.7", 8443, 17), Own("203.0.113.50", 443, 6)};
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, control_, candidate}));

  ASSERT_FALSE(g->Tunnel("1-1", 0x0006000005000000));
  EXPECT_EQ(os_->installed,
            Concat({{Loopback()}, kResolvers, control_, candidate, {Interface(0x0006000005000000)}}));
  const size_t replaces = Calls("Replace");
  ASSERT_FALSE(g->Tunnel("1-1", 0x0006000005000000));
  EXPECT_EQ(Calls("Replace"), replaces) << "the same tunnel needs no installation";
  EXPECT_EQ(g->Tunnel("1-1", 0), ErrPolicyRejected);

  // Retire takes out the candidate and the tunnel together, and the list is back to what Start
  // installed.
  ASSERT_FALSE(g->Retire("1-1"));
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, control_}));
}

TEST_F(GuardTest, ControlHostsWithoutUsableAddressesLeaveOnlyTheResolvers) {
  auto g = Make({"missing.example", "private.example", "", "missing.example"});
  ASSERT_FALSE(g->Admit("1-1"));
  ASSERT_FALSE(g->Start(ctx_, "1-1", {"also-missing.example"}));
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers}));
  // Of the five names given, "" and the second missing.example are skipped, which leaves missing,
  // private and also-missing.
  EXPECT_EQ(names_.lookups, 3) << "empty and repeated names are not looked up";

  // Having no resolver is not an error for Start: the block goes up with loopback and the
  // resolvers only.
  auto none = Make({"api.example"}, /*with_resolver=*/false);
  ASSERT_FALSE(none->Admit("2-1"));
  ASSERT_FALSE(none->Start(ctx_, "2-1"));
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers}));
}

TEST_F(GuardTest, SetCandidateRefusals) {
  struct Case {
    const char* name;
    std::vector<Endpoint> endpoints;
    base::Error want;
  };
  names_.names["seventeen.example"] = {};
  for (int i = 0; i < 17; ++i) {
    names_.names["seventeen.example"].push_back(
        base::IpAddress::V4({203, 0, 113, static_cast<uint8_t>(100 + i)}));
  }
  const Endpoint big{"seventeen.example", 443, 6};
  const Case cases[] = {
      {"no endpoint", {}, ErrPolicyRejected},
      {"five endpoints", std::vector<Endpoint>(5, {"203.0.113.50", 443, 6}), ErrPolicyRejected},
      {"68 permits", {big, big, big, big}, ErrPolicyRejected},
      {"private literal", {{"10.1.2.3", 443, 6}}, ErrPolicyRejected},
      {"mapped private literal", {{"::ffff:192.168.1.1", 443, 6}}, ErrPolicyRejected},
      {"port 0", {{"203.0.113.50", 0, 6}}, ErrPolicyRejected},
      {"ICMP", {{"203.0.113.50", 443, 1}}, ErrPolicyRejected},
      {"empty host", {{"", 443, 6}}, ErrPolicyRejected},
      {"only private addresses", {{"private.example", 443, 6}}, ErrPolicyRejected},
      {"unresolvable name", {{"missing.example", 443, 6}}, ErrProtectionUnavailable},
  };
  auto g = Started();
  // A candidate is already in place, so each refusal below can show that it leaves the earlier
  // exceptions installed and doesn't touch the backend.
  ASSERT_FALSE(g->SetCandidate(ctx_, "1-1", {{"203.0.113.60", 51820, 17}}));
  const std::vector<Permit> before = os_->installed;
  for (const Case& c : cases) {
    const size_t replaces = Calls("Replace");
    const int lookups = names_.lookups;
    EXPECT_EQ(g->SetCandidate(ctx_, "1-1", c.endpoints), c.want) << c.name;
    EXPECT_EQ(os_->installed, before) << c.name;
    EXPECT_EQ(Calls("Replace"), replaces) << c.name;
    // The endpoint count is checked before any name is resolved. The 68-permit case is not covered
    // here, because its total is known only after the lookups.
    if (c.endpoints.empty() || c.endpoints.size() > 4) {
      EXPECT_EQ(names_.lookups, lookups) << c.name;
    }
  }
  // Three of the big name (51 permits) still fit.
  EXPECT_FALSE(g->SetCandidate(ctx_, "1-1", {big, big, big}));
  EXPECT_EQ(os_->installed.size(), 1 + 4 + 3 + 51u);

  auto no_resolver = Make({}, false);
  ASSERT_FALSE(no_resolver->Admit("9-1"));
  EXPECT_EQ(no_resolver->SetCandidate(ctx_, "9-1", {{"api.example", 443, 6}}),
            ErrProtectionUnavailable);
}

TEST_F(GuardTest, GenerationChecks) {
  auto g = Started();
  EXPECT_EQ(g->Start(ctx_, "1-2"), ErrGenerationRejected);
  EXPECT_EQ(g->SetCandidate(ctx_, "", {{"203.0.113.50", 443, 6}}), ErrGenerationRejected);
  // The luid is not 0, so the refusal can only come from the id and not from the luid check.
  EXPECT_EQ(g->Tunnel("0-1", 7 << 24), ErrGenerationRejected);
  EXPECT_EQ(g->Retire("1-2"), ErrGenerationRejected);
  EXPECT_EQ(g->Admit(""), ErrGenerationRejected);
  // An ended context is refused like a superseded generation, even with the admitted id, and also
  // in AllowControl, which takes no id.
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_EQ(g->SetCandidate(ended, "1-1", {{"203.0.113.50", 443, 6}}), ErrGenerationRejected);
  EXPECT_EQ(g->Start(ended, "1-1"), ErrGenerationRejected);
  EXPECT_EQ(g->AllowControl(ended, "api.example"), ErrGenerationRejected);

  // A recorded stop refuses the strict operations of the same generation, not Retire or Stop.
  ASSERT_FALSE(g->RequestStop("1-1"));
  EXPECT_TRUE(os_->marker);
  EXPECT_FALSE(g->ResumeAllowed());
  EXPECT_EQ(g->SetCandidate(ctx_, "1-1", {{"203.0.113.50", 443, 6}}), ErrGenerationRejected);
  EXPECT_EQ(g->Tunnel("1-1", 7 << 24), ErrGenerationRejected);
  EXPECT_EQ(g->Start(ctx_, "1-1"), ErrGenerationRejected);
  EXPECT_FALSE(g->Retire("1-1"));
  EXPECT_FALSE(g->Stop("1-1"));
  EXPECT_FALSE(g->Blocked());
  EXPECT_FALSE(os_->blocked);
  EXPECT_FALSE(os_->marker);
}

TEST_F(GuardTest, AdmitDuringStartsResolutionLeavesItsExceptionsUninstalled) {
  auto g = Make();
  ASSERT_FALSE(g->Admit("1-1"));
  names_.Hold("api.example");
  auto start = std::async(std::launch::async, [&] { return g->Start(ctx_, "1-1"); });
  // Start has now installed its first list and is waiting on the name with the guard's lock
  // released. If it kept the lock, the Admit below would never return.
  names_.WaitHeld();
  ASSERT_FALSE(g->Admit("1-2"));
  names_.Release();
  EXPECT_EQ(start.get(), ErrGenerationRejected);
  // Only the first stage of Start is left. The addresses resolved for 1-1 must not reach the
  // firewall under 1-2.
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers}));

  // The same for a candidate whose name resolves while the generation moves on.
  ASSERT_FALSE(g->Start(ctx_, "1-2"));
  names_.Hold("mixed.example");
  auto candidate = std::async(std::launch::async, [&] {
    return g->SetCandidate(ctx_, "1-2", {{"mixed.example", 443, 6}});
  });
  names_.WaitHeld();
  // Retire leaves 1-2 admitted, so comparing ids alone would let the candidate through. The
  // refusal shows that Retire also invalidates lookups in progress.
  ASSERT_FALSE(g->Retire("1-2"));
  names_.Release();
  EXPECT_EQ(candidate.get(), ErrGenerationRejected);
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, control_}));
}

TEST_F(GuardTest, AllowControl) {
  auto g = Make();
  ASSERT_FALSE(g->AllowControl(ctx_, "api.example")) << "nothing blocked: nothing needed";
  EXPECT_EQ(Calls("Replace"), 0u);
  EXPECT_EQ(names_.lookups, 0);

  ASSERT_FALSE(g->Admit("1-1"));
  ASSERT_FALSE(g->Start(ctx_, "1-1", {}));
  names_.names["many.example"] = {};
  // 33 public addresses, one more than kMaxControlAddresses allows.
  for (int i = 0; i < 33; ++i) {
    names_.names["many.example"].push_back(
        base::IpAddress::V4({198, 51, 100, static_cast<uint8_t>(i + 1)}));
  }
  EXPECT_EQ(g->AllowControl(ctx_, "many.example"), ErrPolicyRejected);
  EXPECT_EQ(g->AllowControl(ctx_, "private.example"), ErrPolicyRejected);
  EXPECT_EQ(g->AllowControl(ctx_, ""), ErrPolicyRejected);
  EXPECT_EQ(g->AllowControl(ctx_, "missing.example"), ErrProtectionUnavailable);
  ASSERT_FALSE(g->AllowControl(ctx_, "mixed.example"));
  EXPECT_EQ(os_->installed,
            Concat({{Loopback()}, kResolvers, control_, {Own("198.51.100.7", 443, 6)}}));
  // Allowed while a stop is recorded too.
  ASSERT_FALSE(g->RequestStop("1-1"));
  names_.names["other.example"] = {Ip("198.51.100.99")};
  EXPECT_FALSE(g->AllowControl(ctx_, "other.example"));

  auto none = Make({}, false);
  ASSERT_FALSE(none->Admit("2-1"));
  ASSERT_FALSE(none->Start(ctx_, "2-1"));
  // Without a resolver this is a policy refusal, unlike SetCandidate, which answers
  // ErrProtectionUnavailable in the same situation.
  EXPECT_EQ(none->AllowControl(ctx_, "api.example"), ErrPolicyRejected);
}

TEST_F(GuardTest, ARestartFindsTheBlockAndPrimesTheControlExceptions) {
  // Set before the guard exists, because newGuard reads the block back only once, while it builds
  // the guard.
  os_->blocked = true;
  auto g = Make();
  EXPECT_TRUE(g->Blocked());
  EXPECT_TRUE(g->ResumeAllowed());
  // The control hosts are open although no id was admitted: priming ran inside newGuard.
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, control_}));
  EXPECT_EQ(Calls("Block"), 1u);

  // A stop with an empty id removes the block of the earlier run.
  ASSERT_FALSE(g->Stop(""));
  EXPECT_FALSE(g->Blocked());
  EXPECT_FALSE(os_->blocked);
  EXPECT_EQ(g->Prime(ctx_), base::Error()) << "priming an open guard does nothing";
  EXPECT_EQ(Calls("Block"), 1u);

  // A pending stop survives too: the block stays but resuming is not allowed; Admit ends it.
  os_->blocked = os_->marker = true;
  auto pending = Make();
  EXPECT_TRUE(pending->Blocked());
  EXPECT_FALSE(pending->ResumeAllowed());
  ASSERT_FALSE(pending->Admit("5-1"));
  EXPECT_FALSE(os_->marker);
  EXPECT_TRUE(pending->ResumeAllowed());
}

TEST_F(GuardTest, BackendFailuresAreUnavailableAndFailClosed) {
  // Either read failing must stop creation, since the guard could not know whether it is blocked
  // or may resume. The backend is closed rather than left open.
  for (const char* op : {"Blocked", "StopRequested"}) {
    auto state = std::make_shared<FakeBackend::State>();
    state->failing.insert(op);
    auto g = newGuard(std::make_unique<FakeBackend>(state), {}, Resolver(), &clock_);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), ErrProtectionUnavailable);
    EXPECT_TRUE(state->closed) << op;
  }

  auto g = Make();
  ASSERT_FALSE(g->Admit("1-1"));
  os_->failing = {"Block"};
  EXPECT_EQ(g->Start(ctx_, "1-1"), ErrProtectionUnavailable);
  EXPECT_TRUE(g->Blocked()) << "marked blocked before the backend was asked";

  // The block now succeeds but the permit list can't be installed, so Start fails before it
  // resolves the control hosts. That is why they are absent from the list expected below.
  os_->failing = {"Replace"};
  EXPECT_EQ(g->Start(ctx_, "1-1"), ErrProtectionUnavailable);
  EXPECT_EQ(g->SetCandidate(ctx_, "1-1", {{"203.0.113.50", 443, 6}}), ErrProtectionUnavailable);
  os_->failing.clear();
  ASSERT_FALSE(g->Tunnel("1-1", 7 << 24));
  // The lists kept their values: the next installation sends them.
  EXPECT_EQ(os_->installed, Concat({{Loopback()}, kResolvers, {Own("203.0.113.50", 443, 6)},
                                    {Interface(7 << 24)}}));

  ASSERT_FALSE(g->RequestStop("1-1"));
  // Admit must clear the firewall's marker before it takes over. When that fails, the old id stays
  // current, which the Retire below confirms.
  os_->failing = {"ClearStop"};
  EXPECT_EQ(g->Admit("1-2"), ErrProtectionUnavailable);
  EXPECT_EQ(g->Retire("1-1"), base::Error()) << "nothing changed: still generation 1-1";
  os_->failing = {"Release"};
  EXPECT_EQ(g->Stop("1-1"), ErrProtectionUnavailable);
  EXPECT_TRUE(g->Blocked());
  os_->failing = {"RequestStop"};
  // Unavailable rather than ErrGenerationRejected: the failed Stop did not forget the id, so a
  // caller can try again with it.
  EXPECT_EQ(g->RequestStop("1-1"), ErrProtectionUnavailable);
  EXPECT_FALSE(g->ResumeAllowed()) << "the stop stays recorded";
}

TEST_F(GuardTest, CloseIsFinal) {
  auto g = Started();
  ASSERT_FALSE(g->Close());
  // Closing again succeeds and changes nothing.
  EXPECT_FALSE(g->Close());
  EXPECT_EQ(g->Admit("2-1"), ErrGenerationRejected);
  EXPECT_EQ(g->Start(ctx_, "1-1"), ErrGenerationRejected);
  EXPECT_EQ(g->Retire("1-1"), ErrGenerationRejected);
  EXPECT_EQ(g->RequestStop("1-1"), ErrGenerationRejected);
  EXPECT_EQ(g->Stop("1-1"), ErrGenerationRejected);
  EXPECT_EQ(g->AllowControl(ctx_, "api.example"), ErrGenerationRejected);
  EXPECT_TRUE(g->Blocked()) << "the persistent block stays in force";

  // Only the backend's close fails, so the guard is still built normally over the block that the
  // first one left in force.
  os_->failing = {"Close"};
  auto other = Make();
  EXPECT_EQ(other->Close(), ErrProtectionUnavailable);
}

}  // namespace
}  // namespace quilo::trafficguard
