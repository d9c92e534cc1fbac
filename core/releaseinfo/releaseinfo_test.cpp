/*
 * Pins down the release identity rules: which identities validate, which error text wins when one
 * does not, how the sequence text is parsed and what the build-info record looks like byte for
 * byte. The tests that need an identity of their own start from one valid stable identity and
 * spoil or vary single fields, so a failure points at the field that was changed. Errors are
 * compared by their text, with an empty text standing for success. The last test checks the
 * identity compiled into the test program itself, so its result depends on the build settings.
 */
#include "core/releaseinfo/releaseinfo.h"

#include <gtest/gtest.h>

#include <limits>

namespace quilo::releaseinfo {
namespace {

// The baseline must itself validate, or the rows expecting an error could fail for the wrong
// reason. Its values depend on each other: the first three parts of file_version repeat version,
// while the fourth is free within 0 to 65535. Designated initializers must stay in the field order
// of Info.
Info Good() {
  return Info{.version = "1.2.3",
              .file_version = "1.2.3.7",
              .release_seq = 42,
              .revision = std::string(40, 'a'),
              .architecture = "amd64",
              .channel = "stable",
              .product = std::string(kProduct),
              .publisher = "Quilo"};
}

// Flattens the error to text so that one string comparison covers both outcomes.
std::string ValidateText(const Info& info) {
  base::Error err = Validate(info);
  return err ? err.Text() : "";
}

// Each row changes the baseline just enough to reach one check; where a row breaks two rules, the
// expected text shows which is checked first.
TEST(ReleaseInfoTest, ValidateChecksInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Info&);
    std::string_view want;  // empty: valid
  } cases[] = {
      {"good", [](Info&) {}, ""},
      {"prerelease on development",
       [](Info& i) {
         i.version = "1.2.3-rc.1";
         i.channel = "development";
       },
       ""},
      {"prerelease on stable", [](Info& i) { i.version = "1.2.3-rc.1"; }, kStablePrerelease},
      {"build metadata", [](Info& i) { i.version = "1.2.3+build.05"; }, ""},
      {"arm64", [](Info& i) { i.architecture = "arm64"; }, ""},
      {"unpackaged development",
       [](Info& i) {
         // This revision passes only together with the development channel; the "unpackaged
         // stable" row shows it refused on stable.
         i.revision = "unpackaged";
         i.channel = "development";
       },
       ""},
      {"other product", [](Info& i) { i.product = "com.quilovpn.vpn.linux"; }, kInvalidIdentity},
      {"sequence 0", [](Info& i) { i.release_seq = 0; }, kInvalidIdentity},
      {"architecture", [](Info& i) { i.architecture = "x86"; }, kInvalidIdentity},
      {"channel", [](Info& i) { i.channel = "beta"; }, kInvalidIdentity},
      {"two-part version", [](Info& i) { i.version = "1.2"; }, kInvalidIdentity},
      {"leading zero", [](Info& i) { i.version = "1.02.3"; }, kInvalidIdentity},
      {"empty prerelease id", [](Info& i) { i.version = "1.2.3-rc..1"; }, kInvalidIdentity},
      {"numeric prerelease with zero", [](Info& i) { i.version = "1.2.3-01"; }, kInvalidIdentity},
      {"empty build", [](Info& i) { i.version = "1.2.3+"; }, kInvalidIdentity},
      {"v prefix", [](Info& i) { i.version = "v1.2.3"; }, kInvalidIdentity},
      // Identity is checked before the revision.
      {"identity first",
       [](Info& i) {
         i.channel = "beta";
         i.revision = "x";
       },
       kInvalidIdentity},
      {"upper-case revision", [](Info& i) { i.revision = std::string(40, 'A'); }, kInvalidRevision},
      {"short revision", [](Info& i) { i.revision = std::string(39, 'a'); }, kInvalidRevision},
      {"unpackaged stable", [](Info& i) { i.revision = "unpackaged"; }, kInvalidRevision},
      {"publisher 160 bytes", [](Info& i) { i.publisher = std::string(160, 'p'); }, ""},
      {"publisher 161 bytes", [](Info& i) { i.publisher = std::string(161, 'p'); }, kInvalidPublisher},
      {"empty publisher", [](Info& i) { i.publisher = ""; }, kInvalidPublisher},
      {"trailing space", [](Info& i) { i.publisher = "Quilo "; }, kInvalidPublisher},
      {"leading no-break space", [](Info& i) { i.publisher = "\u00a0Quilo"; }, kInvalidPublisher},
      {"control character", [](Info& i) { i.publisher = "Qu\x01ilo"; }, kInvalidPublisher},
      {"C1 control", [](Info& i) { i.publisher = "Qu\u0085ilo"; }, kInvalidPublisher},
      {"invalid UTF-8", [](Info& i) { i.publisher = "Qu\xffilo"; }, kInvalidPublisher},
      {"non-ASCII publisher", [](Info& i) { i.publisher = "Quilo Ö"; }, ""},
      {"three-part PE", [](Info& i) { i.file_version = "1.2.3"; }, kPEVersionParts},
      {"five-part PE", [](Info& i) { i.file_version = "1.2.3.4.5"; }, kPEVersionParts},
      {"PE leading zero", [](Info& i) { i.file_version = "1.2.03.7"; }, kPEVersionNumber},
      {"PE 65536", [](Info& i) { i.file_version = "1.2.3.65536"; }, kPEVersionNumber},
      {"PE 65535", [](Info& i) { i.file_version = "1.2.3.65535"; }, ""},
      {"PE sign", [](Info& i) { i.file_version = "1.2.3.+7"; }, kPEVersionNumber},
      {"PE empty part", [](Info& i) { i.file_version = "1.2.3."; }, kPEVersionNumber},
      {"PE disagrees", [](Info& i) { i.file_version = "1.2.4.7"; }, kPEVersionMismatch},
      // Part by part: a mismatch in an earlier part is reported before a bad later part.
      {"mismatch before number", [](Info& i) { i.file_version = "1.3.3.x"; }, kPEVersionMismatch},
      {"PE of prerelease",
       [](Info& i) {
         i.version = "1.2.3-rc.1";
         i.channel = "development";
         i.file_version = "1.2.3.0";
       },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    Info info = Good();
    c.change(info);
    EXPECT_EQ(ValidateText(info), c.want) << c.what;
  }
}

TEST(ReleaseInfoTest, ValidateGivesANewErrorEachTime) {
  Info bad = Good();
  bad.channel = "beta";
  // Both errors carry the same text, so this holds only while error comparison looks at more than
  // the text.
  EXPECT_NE(Validate(bad), Validate(bad));
}

TEST(ReleaseInfoTest, ReleaseSequenceText) {
  EXPECT_EQ(ParseReleaseSequence("1"), 1u);
  // Leading zeros are accepted here, unlike in the version and PE parts.
  EXPECT_EQ(ParseReleaseSequence("007"), 7u);
  EXPECT_EQ(ParseReleaseSequence("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // Not a number, or too large: 0, which never validates (a saturated value would defeat the
  // rollback checks of every later release).
  for (const char* bad : {"", "abc", "-1", "+1", " 1", "1 ", "1.0", "18446744073709551616",
                          "99999999999999999999999"}) {
    EXPECT_EQ(ParseReleaseSequence(bad), 0u) << bad;
  }
  Info info = Good();
  // This is 2^64, one above the largest value, so it becomes 0 and fails the identity check.
  info.release_seq = ParseReleaseSequence("18446744073709551616");
  EXPECT_EQ(ValidateText(info), kInvalidIdentity);
}

TEST(ReleaseInfoTest, BuildInfoRecord) {
  Info info = Good();
  // Still a valid publisher, but with all three characters that the JSON must escape.
  info.publisher = "Quilo <R&D>";
  std::string out;
  EXPECT_EQ(WriteBuildInfo(info, out), 0);
  EXPECT_EQ(out,
            "{\"version\":\"1.2.3\",\"file_version\":\"1.2.3.7\",\"release_seq\":42,"
            "\"revision\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"architecture\":\"amd64\","
            "\"channel\":\"stable\",\"product\":\"com.quilovpn.vpn.windows\","
            "\"publisher\":\"Quilo \\u003cR\\u0026D\\u003e\"}\n");
  // Three parts instead of four make the same identity invalid, so nothing may be appended.
  info.file_version = "1.2.3";
  std::string none;
  EXPECT_EQ(WriteBuildInfo(info, none), 1);
  EXPECT_EQ(none, "");
}

TEST(ReleaseInfoTest, CurrentIsTheDevelopmentBuild) {
  Info cur = Current();
  EXPECT_EQ(cur.product, kProduct);
  EXPECT_EQ(cur.architecture, BuildArchitecture());
  // Compares every field, since the equality of Info is defaulted.
  EXPECT_EQ(cur, Current());
  // The default settings of a development build are a valid identity.
  EXPECT_FALSE(Validate(cur)) << Validate(cur).Text();
}

}  // namespace
}  // namespace quilo::releaseinfo
