/*
 * Tests SID text and descriptor text together, since the descriptor parser relies on canonical
 * SIDs. The first test runs a table through parsing, formatting and parsing again. The other two
 * check descriptors that must be read, with the rights they give, and ones that must be refused.
 */
#include "platform/identity/sid.h"

#include <gtest/gtest.h>

#include "platform/identity/sddl.h"

namespace quilo::identity {
namespace {

TEST(SidTest, ParsesAndFormatsCanonically) {
  // Limits are tested from both sides: 15 and 16 sub-authorities, 4294967295 and 4294967296. The
  // authority 0x1000000000000 is 2^48, one more than kMaxAuthority.
  struct Case {
    const char* text;
    bool parses;
    const char* canonical;  // the standard form when it parses
  } cases[] = {
      {"S-1-5-18", true, "S-1-5-18"},
      {"S-1-5-21-1-2-3-1000", true, "S-1-5-21-1-2-3-1000"},
      {"s-1-5-18", true, "S-1-5-18"},                // lower-case s: read, not canonical
      {"S-1-5-021-1", true, "S-1-5-21-1"},           // leading zero: read, not canonical
      {"S-1-0x5-18", true, "S-1-5-18"},              // small hex authority prints in decimal
      {"S-1-0x10000000000-1", true, "S-1-0x010000000000-1"},
      {"S-1-0x010000000000-1", true, "S-1-0x010000000000-1"},
      {"S-1-5", true, "S-1-5"},
      {"S-1-5-4294967295", true, "S-1-5-4294967295"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true,
       "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, ""},  // 16 sub-authorities
      {"S-1-5-4294967296", false, ""},
      {"S-1-0x1000000000000-1", false, ""},  // authority beyond 48 bits
      {"S-2-5-18", false, ""},
      {"S-1-5-", false, ""},
      {"S-1--5", false, ""},
      {"S-1-5-+18", false, ""},
      {"S-1-5-0x12", false, ""},
      {" S-1-5-18", false, ""},
      {"S-1-5-18 ", false, ""},
      {"S-1", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sid = ParseSid(c.text);
    // Stops the test on a mismatch, so *sid below is not read from a failed parse.
    ASSERT_EQ(sid.has_value(), c.parses);
    if (!c.parses) {
      EXPECT_FALSE(IsCanonicalSid(c.text));
      continue;
    }
    std::string formatted = FormatSid(*sid);
    EXPECT_EQ(formatted, c.canonical);
    // Ties the two functions together: "S-1-5-021-1" formats as "S-1-5-21-1", so it must parse and
    // still not be canonical.
    EXPECT_EQ(IsCanonicalSid(c.text), formatted == c.text);
    // Formatting is a fixed point: reading the standard form gives the same SID and bytes.
    auto again = ParseSid(formatted);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sid);
    EXPECT_EQ(FormatSid(*again), formatted);
  }
}

// Covers both ways of writing rights, codes and hex, and both ways of writing a SID, alias and
// full form.
TEST(SddlTest, ReadsTheDescriptorsThisSystemWrites) {
  auto sd = ParseSddl("D:P(A;;GA;;;SY)(A;;0x0012019b;;;S-1-5-21-1-2-3-1000)");
  ASSERT_TRUE(sd);
  EXPECT_TRUE(sd->has_dacl);
  EXPECT_TRUE(sd->protected_dacl);
  // An ASSERT, because the indexing below needs both entries to exist.
  ASSERT_EQ(sd->allow.size(), 2u);
  EXPECT_EQ(sd->allow[0], (Ace{"S-1-5-18", kGenericAll}));
  EXPECT_EQ(sd->allow[1], (Ace{"S-1-5-21-1-2-3-1000", 0x0012019b}));
  // The mask ends in hex b, binary 1011, so the read bit 1 and the write bit 2 are both set.
  EXPECT_TRUE(sd->allow[1].CanRead());
  EXPECT_TRUE(sd->allow[1].CanWrite());

  // Here sections follow each other without a separator: in "BAG:" the G already belongs to the
  // group section. The inheritance flags OICI are accepted and leave no trace in the result.
  auto owned = ParseSddl("O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->owner, kAdministratorsSid);
  EXPECT_EQ(owned->group, kAdministratorsSid);
  ASSERT_EQ(owned->allow.size(), 3u);
  EXPECT_EQ(owned->allow[2].sid, kUsersSid);
  EXPECT_TRUE(owned->allow[2].CanRead());
  // 0x1200a9 ends in 9, binary 1001: the read bit is set and the write bit is not.
  EXPECT_FALSE(owned->allow[2].CanWrite());
}

TEST(SddlTest, RefusesWhatItCannotHonour) {
  // Each text has one flaw, named beside it. A parser that skipped the flaw would grant something
  // other than what was written, so the whole text has to fail.
  for (const char* text : {
           "D:P(D;;GA;;;WD)",                   // deny entry
           "D:P(A;;GA;;;SY)S:(AU;;GA;;;WD)",    // SACL
           "D:P(A;;ZZ;;;SY)",                   // unknown right
           "D:P(A;;GA;;;s-1-5-18)",             // non-canonical SID
           "D:P(A;;GA;;;XX)",                   // unknown alias
           "D:P(A;;GA;;;SY",                    // unclosed entry
           "D:P(A;;GA;;SY)",                    // too few fields
           "D:P(A;;GA;x;;SY)",                  // object entry
           "D:Q(A;;GA;;;SY)",                   // unknown DACL flag
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseSddl(text));
  }
}

}  // namespace
}  // namespace quilo::identity
