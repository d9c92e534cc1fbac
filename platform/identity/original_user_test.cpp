/*
 * Checks the two pure functions, CheckSudoOrigin and UserEnvironment, against an invented account,
 * so no real user database or environment is read. Tables of inputs run through each function, and
 * SCOPED_TRACE names the failing origin case. The last part covers the runtime folder and its bus.
 */
#include "platform/identity/original_user.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quilo::identity {
namespace {

// The uid and the group differ on purpose: code that mixed them up would fail the "all agree"
// case.
const PasswdEntry kAlice{"alice", 1000, 1001, "/home/alice", "/bin/bash"};

std::optional<PasswdEntry> lookup(std::string_view name) {
  if (name == "alice") return kAlice;
  // Root has a full entry here, so the "root" case agrees with passwd in every field and can be
  // refused only for its uid 0.
  if (name == "root") return PasswdEntry{"root", 0, 0, "/root", "/bin/sh"};
  return std::nullopt;
}

TEST(CheckSudoOrigin, BelievesOnlyVariablesThatAgreeWithPasswd) {
  using O = std::optional<std::string>;
  // The refused cases mostly change one thing in the "all agree" row, so each points to one rule.
  // 4294967296 is 2^32, which would wrap to 0 if it were cut to 32 bits.
  const struct {
    const char* name;
    SudoVariables vars;
    bool ok;
    bool user;  // an entry is returned
  } cases[] = {
      {"none set", {}, true, false},
      {"all agree", {O("1000"), O("1001"), O("alice")}, true, true},
      {"uid of another", {O("1002"), O("1001"), O("alice")}, false, false},
      {"group of another", {O("1000"), O("1000"), O("alice")}, false, false},
      {"leading zero", {O("01000"), O("1001"), O("alice")}, false, false},
      {"sign", {O("+1000"), O("1001"), O("alice")}, false, false},
      {"blank", {O("1000 "), O("1001"), O("alice")}, false, false},
      {"too large", {O("4294967296"), O("1001"), O("alice")}, false, false},
      {"root", {O("0"), O("0"), O("root")}, false, false},
      {"unknown user", {O("1000"), O("1001"), O("mallory")}, false, false},
      {"empty user", {O("1000"), O("1001"), O("")}, false, false},
      {"user missing", {O("1000"), O("1001"), std::nullopt}, false, false},
      {"uid missing", {std::nullopt, O("1001"), O("alice")}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CheckSudoOrigin(c.vars, lookup);
    // A mismatch must end the test here, because the lines below read the value or the error that
    // ok promises.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrBadSudoOrigin));
      continue;
    }
    // Success has two forms: no variables gives an empty optional, agreeing ones give the entry.
    EXPECT_EQ(got->has_value(), c.user);
    if (c.user) {
      EXPECT_EQ(**got, kAlice);
    }
  }
}

TEST(UserEnvironment, BuiltFromTheAccountWithOnlyWellFormedDisplays) {
  // A display that is not carried must vanish without an error: a remote host, a path in place of
  // a socket name, trailing text and empty values all leave just the account's own variables.
  const struct {
    SessionDisplay display;
    std::vector<std::string> carried;
  } cases[] = {
      {{":0", "wayland-0"}, {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0"}},
      {{":12.1", std::nullopt}, {"DISPLAY=:12.1"}},
      {{"evil.example:0", "../../run/user/0/wayland-0"}, {}},
      {{":0; rm", "/tmp/sock"}, {}},
      {{"", ""}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = UserEnvironment(kAlice, c.display, std::nullopt, {"X=1"});
    std::vector<std::string> want = {"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                     "SHELL=/bin/bash", "PATH=/usr/local/bin:/usr/bin:/bin"};
    want.insert(want.end(), c.carried.begin(), c.carried.end());
    want.push_back("X=1");
    // Comparing whole lists fixes the order too, and proves that without a runtime folder neither
    // XDG_RUNTIME_DIR nor the bus address appears.
    EXPECT_EQ(env, want);
  }
  std::vector<std::string> with_runtime =
      UserEnvironment(kAlice, {}, RuntimeFolder{"/run/user/1000", true}, {});
  EXPECT_NE(std::find(with_runtime.begin(), with_runtime.end(), "XDG_RUNTIME_DIR=/run/user/1000"),
            with_runtime.end());
  EXPECT_NE(std::find(with_runtime.begin(), with_runtime.end(),
                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"),
            with_runtime.end());
}

}  // namespace
}  // namespace quilo::identity
