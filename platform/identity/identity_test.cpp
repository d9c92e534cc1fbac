#include "platform/identity/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/identity/permissions.h"

namespace quilo::identity {
namespace {

constexpr std::string_view kMachineId = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST(MachineDomainTest, DerivedFromTheMachineIdButNotShowingIt) {
  auto d = DomainFromMachineId(kMachineId);
  ASSERT_TRUE(d);
  EXPECT_EQ(*DomainFromMachineId(std::string(kMachineId) + "\n"), *d);
  EXPECT_NE(*DomainFromMachineId("00000000000000000000000000000001"), *d);
  EXPECT_NE(d->a, 0x3d1219c7u);  // the id's own bytes do not appear
  for (const char* bad : {"", "3d1219c7", "zz1219c7c4c5404aaa1f6d2a48adfda4"}) {
    EXPECT_FALSE(DomainFromMachineId(bad)) << bad;
  }
}

TEST(MachineDomainTest, UidsAndSidsMapOneToOne) {
  MachineDomain d{11, 22, 33};
  EXPECT_EQ(SidForUid(0, d), "S-1-5-18");
  EXPECT_EQ(SidForUid(1000, d), "S-1-5-21-11-22-33-1000");
  EXPECT_EQ(*UidForSid("S-1-5-18", d), 0u);
  EXPECT_EQ(*UidForSid("S-1-5-21-11-22-33-1000", d), 1000u);
  for (const char* other : {
           "S-1-5-21-11-22-34-1000",   // another machine
           "S-1-5-21-11-22-33-0",      // root has one spelling only
           "S-1-5-21-11-22-33-01000",  // not canonical
           "s-1-5-21-11-22-33-1000",
           "S-1-5-21-11-22-33-4294967295",
           "S-1-5-32-544",
           "S-1-12-1-11-22-33-1000",
       }) {
    EXPECT_TRUE(Is(UidForSid(other, d).error(), ErrUnknownSid)) << other;
  }
  // The machine's own domain round-trips as well.
  auto local = SidForUid(4242);
  ASSERT_TRUE(local);
  EXPECT_EQ(*UidForSid(*local), 4242u);
}

TEST(PermissionsTest, DescriptorsBecomeModesAndAclEntries) {
  MachineDomain d{1, 2, 3};
  std::string user = SidForUid(4242, d);
  struct Case {
    std::string sddl;
    uint32_t creator;
    FilePermissions want;
  } cases[] = {
      // The control pipe: root owns, the principal is a named entry.
      {"D:P(A;;GA;;;SY)(A;;0x0012019b;;;" + user + ")", 0, {6, 0, {{4242, 6}}}},
      // Administrators get no group entry; an elevated one is root here.
      {"D:P(A;;GA;;;SY)(A;;0x0012019b;;;BA)(A;;0x0012019b;;;" + user + ")", 0, {6, 0, {{4242, 6}}}},
      // A user's own pipe: the owner class.
      {"D:P(A;;GA;;;" + user + ")(A;;0x0012019b;;;SY)(A;;0x0012019b;;;BA)", 4242, {6, 0, {}}},
      {"D:P(A;;GA;;;SY)", 0, {6, 0, {}}},
      {"D:P(A;;GA;;;SY)(A;;0x1200a9;;;BU)", 0, {6, 4, {}}},
      {"D:P", 0, {0, 0, {}}},
      {"", 0, {6, 6, {}}},  // no DACL: everyone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto sd = ParseSddl(c.sddl);
    ASSERT_TRUE(sd);
    auto p = PermissionsFor(*sd, c.creator, d);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.want);
  }
  auto foreign = ParseSddl("D:P(A;;GA;;;S-1-5-21-9-9-9-1000)");
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(Is(PermissionsFor(*foreign, 0, d).error(), ErrUnsupportedDescriptor));
}

TEST(PermissionsTest, AclAttributeLayout) {
  FilePermissions p{6, 0, {{1001, 6}, {1000, 2}}};
  std::string x = PosixAclXattr(p);
  // Header and six entries of 8 bytes.
  ASSERT_EQ(x.size(), 4u + 6 * 8);
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(x[at]) | static_cast<uint8_t>(x[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(u32(0), 2u);
  // owner rw, user 1000 w, user 1001 rw (sorted by uid), group none, mask rw, other none.
  const unsigned tags[] = {0x01, 0x02, 0x02, 0x04, 0x10, 0x20};
  const unsigned perms[] = {6, 2, 6, 0, 6, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(u16(4 + 8 * i), tags[i]) << i;
    EXPECT_EQ(u16(6 + 8 * i), perms[i]) << i;
  }
  EXPECT_EQ(u32(4 + 8 * 1 + 4), 1000u);
  EXPECT_EQ(u32(4 + 8 * 2 + 4), 1001u);
}

TEST(TokenTest, CurrentProcessAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto token = Token::OfCurrentProcess();
  ASSERT_TRUE(token);
  auto info = token->Query();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->user_sid, kLocalSystemSid);
  EXPECT_TRUE(info->system);
  EXPECT_TRUE(info->admin_enabled);
  EXPECT_EQ(info->session_id, static_cast<uint32_t>(getsid(0)));
  EXPECT_EQ(info->logon, (LogonSession{static_cast<uint32_t>(getsid(0)), 0}));
  EXPECT_EQ(*ProcessUserSid(static_cast<uint32_t>(getpid())), kLocalSystemSid);
}

}  // namespace
}  // namespace quilo::identity
