/*
 * Drives Verify with descriptors signed by a key made for the test, so that a refusal can be tied
 * to a known change. VerifyTest holds the signer and a fixed clock. VerifyRulesTest adds Attempt,
 * which collects changes, and run, which encodes, edits, signs, edits again and calls Verify. The
 * list from rules feeds two tests: one applies each rule alone, the other pairs rules with
 * different codes, so the order of the list is itself under test. The remaining tests cover
 * accepted limits, development policies, rollback, expiry, ownership of the result and the
 * policy's check of package URLs.
 */
#include "core/update/release.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/update/testing/release_signer.h"

namespace quilo::update {
namespace {

using testing::ReleaseSigner;
using testing::SignedRelease;

// Base fixture: each test gets its own signer, so a test may change the signer's policy without
// touching the others.
class VerifyTest : public ::testing::Test {
 protected:
  // The signer comes first because the tests dereference signer_ without a check. A fatal failure
  // in SetUp makes GoogleTest skip the test body, so an empty signer_ is not reached.
  void SetUp() override {
    auto s = ReleaseSigner::Make();
    ASSERT_TRUE(s.has_value());
    signer_.emplace(std::move(*s));
    // The clock is fixed because some tests spell out dates, such as an expiry on 2026-06-02 or a
    // publication at 11:00:00 on the same day.
    now_ = *base::ParseRFC3339("2026-06-01T12:00:00Z");
  }

  // Encodes once and signs that same string, so the signature covers exactly the bytes handed to
  // Verify. With installed left at 0, a release of sequence 83 is not a downgrade.
  base::Result<VerifiedRelease> verify(const Release& r, uint64_t installed = 0) const {
    const std::string bytes = signer_->Encode(r);
    return Verify(bytes, signer_->Sign(bytes), now_, signer_->policy(), installed);
  }

  // Optional because the signer is made in SetUp, after the fixture object is constructed, and
  // making it can fail.
  std::optional<ReleaseSigner> signer_;
  base::Time now_;
};

TEST_F(VerifyTest, AcceptsASignedDescriptor) {
  const Release r = signer_->MakeRelease(83, now_);
  auto v = verify(r);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->valid());
  EXPECT_EQ(v->release(), r);
  // Compares with a second encoding of the same record, so this also relies on Encode giving the
  // same bytes for the same record.
  EXPECT_EQ(v->json(), signer_->Encode(r));
  EXPECT_FALSE(v->Development());
}

// One attempt at Verify, built from the signer's fixture descriptor: the record, edits to its
// text before and after signing, an edit to the signature, and Verify's other inputs.
struct Attempt {
  // Edited before encoding, so a change here is covered by the signature.
  Release release;
  // A copy of the signer's policy. Changing it leaves the signer, and the key it signs with, as
  // they were.
  TrustPolicy policy;
  uint64_t installed = 0;
  // A list rather than one function, so that two rules that both edit the text can be combined in
  // one Attempt. The edits run in the order they were added.
  std::vector<std::function<void(std::string&)>> text;         // before signing
  std::vector<std::function<void(std::string&)>> signed_text;  // after signing
  // May be left empty, in which case the signature goes to Verify unchanged. It runs after
  // signing, on the raw signature bytes.
  std::function<void(std::string&)> signature;
};

// A rule of Verify, in the order Verify checks them: a change that breaks it alone, and the
// error that reports it.
struct Rule {
  // Printed when an expectation fails. It is the one clue to which entry of the list was running.
  std::string what;
  std::function<void(Attempt&)> change;
  // Left empty in the list of accepted edges, where no error is expected and the field is not
  // read.
  base::Error want;
};

// Replaces the first occurrence of from; the fixture's text always holds it.
std::function<void(std::string&)> replace(std::string from, std::string to) {
  // The strings are moved into the closure because it runs later, when the arguments of replace
  // are gone.
  return [from = std::move(from), to = std::move(to)](std::string& text) {
    const size_t at = text.find(from);
    // ASSERT_NE leaves just this lambda. The test is marked as failed, but the caller goes on with
    // the text unedited.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
}

// Writes raw in place of the value of the top-level scalar member key.
std::function<void(std::string&)> setMember(std::string key, std::string raw) {
  // The quotes and the colon are part of the search, so a longer key that merely contains this one
  // does not match. For example, setMember("release_seq", "-83") turns "release_seq":83 into
  // "release_seq":-83.
  return [key = "\"" + key + "\":", raw = std::move(raw)](std::string& text) {
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    // The value is taken to end at the next comma or closing brace. That holds for numbers, but a
    // string with a comma in it would be cut short, and an array or object would be replaced in
    // part.
    const size_t from = at + key.size(), to = text.find_first_of(",}", from);
    text.replace(from, to - from, raw);
  };
}

// Makes a rule whose fault fits in a Release. The record is changed before it is encoded and
// signed, so the signature matches and Verify gets as far as the faulty field.
Rule onRelease(std::string what, std::function<void(Release&)> change, base::Error want) {
  return {std::move(what), [change = std::move(change)](Attempt& a) { change(a.release); },
          std::move(want)};
}
// Makes a rule whose fault a Release cannot express, such as a missing key, a null or a number
// that does not fit its type. The edit is queued for the encoded text and runs before signing.
Rule onText(std::string what, std::function<void(std::string&)> edit, base::Error want) {
  return {std::move(what), [edit = std::move(edit)](Attempt& a) { a.text.push_back(edit); },
          std::move(want)};
}

class VerifyRulesTest : public VerifyTest {
 protected:
  // Sets the first two members and leaves the rest at their defaults: nothing installed, no edits
  // and an untouched signature. As it stands this Attempt must pass Verify.
  Attempt fixture() const { return {signer_->MakeRelease(83, now_), signer_->policy()}; }

  // Plays an Attempt through in a fixed order: encode, edit, sign, edit again, alter the
  // signature, verify. The Attempt is not modified, since the edits work on local copies.
  base::Result<VerifiedRelease> run(const Attempt& a) const {
    std::string bytes = signer_->Encode(a.release);
    for (const auto& edit : a.text) edit(bytes);
    // Signing comes after the text edits. Signed earlier, a malformed text would be refused with
    // ErrSignature and its shape would not be looked at.
    std::string sig = signer_->Sign(bytes);
    // These edits leave the signature covering the earlier bytes, so a changed text no longer
    // matches it.
    for (const auto& edit : a.signed_text) edit(bytes);
    if (a.signature) a.signature(sig);
    return Verify(bytes, sig, now_, a.policy, a.installed);
  }

  // Gives the time that many seconds from the check, negative for the past. With the clock at
  // 12:00:00, at(-60) is 2026-06-01T11:59:00Z.
  std::string at(int64_t seconds) const {
    return base::FormatRFC3339(*now_.Add(std::chrono::seconds(seconds)));
  }

  // Every rule, in Verify's order of checks.
  std::vector<Rule> rules() const {
    // A second signer supplies a real public key that did not sign the fixture. This function
    // returns a value, so it cannot use ASSERT_TRUE, and a fixed 32-byte string stands in if no
    // signer can be made. Some of the entries below capture this, so the list must not outlive the
    // fixture.
    auto other = ReleaseSigner::Make();
    const std::string other_key = other ? other->policy().public_key : std::string(32, 'k');
    const std::string feed = "https://updates.example.test/feed/";
    // 2 GiB, or 2147483648 bytes. The shift is done in 64 bits because the value does not fit a
    // 32-bit int.
    const int64_t k2g = int64_t{1} << 31;
    return {
        // Size of the text.
        // (Made after signing, so that they hold whatever else is changed.)
        {"empty descriptor",
         [](Attempt& a) { a.signed_text.push_back([](std::string& t) { t.clear(); }); }, ErrSchema},
        {"descriptor over 64 KiB",
         [](Attempt& a) { a.signed_text.push_back([](std::string& t) { t.resize(65537, ' '); }); },
         ErrSchema},
        // The policy's own check.
        {"policy with a bare / feed",
         [](Attempt& a) {
           // The feed must lie in a folder below the root of the host. The descriptor and its
           // signature stay valid here, so the refusal comes from the policy alone.
           a.policy.base_url = *base::ParseHttpsUrl("https://updates.example.test/");
         },
         ErrSchema},
        {"policy with roots on stable", [](Attempt& a) { a.policy.root_cas = base::RootPool{}; },
         ErrSchema},
        {"policy without a Windows build", [](Attempt& a) { a.policy.windows_build = 0; },
         ErrSchema},
        {"policy without the development flag",
         [](Attempt& a) { a.policy.channel = "development"; }, ErrSchema},
        // The signature, over the exact bytes.
        {"byte flipped after signing",
         [](Attempt& a) { a.signed_text.push_back([](std::string& t) { t[t.size() / 2] ^= 1; }); },
         ErrSignature},
        {"white space added after signing",
         [](Attempt& a) { a.signed_text.push_back([](std::string& t) { t += "\n"; }); },
         ErrSignature},
        {"signature of 63 bytes",
         [](Attempt& a) { a.signature = [](std::string& s) { s.pop_back(); }; }, ErrSignature},
        {"signature of 65 bytes",
         [](Attempt& a) { a.signature = [](std::string& s) { s += 'x'; }; }, ErrSignature},
        {"no signature", [](Attempt& a) { a.signature = [](std::string& s) { s.clear(); }; },
         ErrSignature},
        {"signed by another key", [other_key](Attempt& a) { a.policy.public_key = other_key; },
         ErrSignature},
        // The exact shape.
        onText("a 21st key", replace(",\"notes_en\"", ",\"extra\":1,\"notes_en\""), ErrSchema),
        onText("a missing key", replace(",\"notes_en\":\"\"", ""), ErrSchema),
        onText("a null value", replace("\"notes_en\":\"\"", "\"notes_en\":null"), ErrSchema),
        onText("a key written twice", replace("{", "{\"notes_en\":\"\","), ErrSchema),
        onText("a key twice in two letter cases", replace("{", "{\"NOTES_EN\":\"\","), ErrSchema),
        onText("a key in another letter case", replace("\"notes_en\"", "\"Notes_EN\""), ErrSchema),
        onText("a file with a fourth key", replace("\"path\"", "\"mode\":1,\"path\""), ErrSchema),
        onText("a file key twice", replace("\"path\"", "\"PATH\":\"x\",\"path\""), ErrSchema),
        onText("a range with a third key", replace("\"min\"", "\"step\":1,\"min\""), ErrSchema),
        onText("a null range bound", replace("\"min\":1", "\"min\":null"), ErrSchema),
        onText(
            "files not an array",
            [](std::string& t) {
              // Skips the 8 characters of the key with its quotes and colon, then runs up to and
              // including the closing bracket. The comma after the bracket stays, so the text is
              // still valid JSON with an object where the array was.
              const size_t from = t.find("\"files\":") + 8, to = t.find("],", from) + 1;
              t.replace(from, to - from, "{}");
            },
            ErrSchema),
        onText("not UTF-8", replace("\"notes_en\":\"\"", "\"notes_en\":\"\xff\""), ErrSchema),
        onText(
            "two JSON values", [](std::string& t) { t += "{}"; }, ErrSchema),
        onText(
            "an array", [](std::string& t) { t = "[" + t + "]"; }, ErrSchema),
        // The typed record and the policy's product and channel.
        onText("a sequence as a string", setMember("release_seq", "\"83\""), ErrSchema),
        onText("a negative sequence", setMember("release_seq", "-83"), ErrSchema),
        onText("a sequence over 64 bits", setMember("release_seq", "18446744073709551616"),
               ErrSchema),
        onText("a fractional size", setMember("package_size", "1000.5"), ErrSchema),
        onText("a Windows build over 32 bits", setMember("min_windows_build", "4294967296"),
               ErrSchema),
        onRelease(
            "schema 2", [](Release& r) { r.schema_version = 2; }, ErrSchema),
        onRelease(
            "other product", [](Release& r) { r.product = "x"; }, ErrSchema),
        onRelease(
            "other channel", [](Release& r) { r.channel = "development"; }, ErrSchema),
        // The architecture.
        onRelease(
            "other architecture", [](Release& r) { r.architecture = "arm64"; }, ErrArchitecture),
        // The release identity.
        onRelease(
            "seq 0",
            [](Release& r) {
              // The id is changed along with the sequence. Otherwise the record would also break
              // the rule that the id spells the identity, and the zero would not be the one fault.
              r.release_seq = 0;
              r.release_id = "0-1.83.0-amd64";
            },
            ErrSchema),
        onRelease(
            "version of two numbers",
            [](Release& r) {
              // Again the id follows the version, so the missing third number is the single fault.
              r.version = "1.83";
              r.release_id = "83-1.83-amd64";
            },
            ErrSchema),
        onRelease(
            "prerelease on stable",
            [](Release& r) {
              // The file version can stay, because it has to match the core 1.83.0 and not the
              // prerelease part.
              r.version = "1.83.0-rc.1";
              r.release_id = "83-1.83.0-rc.1-amd64";
            },
            ErrSchema),
        onRelease(
            "file version of three numbers", [](Release& r) { r.file_version = "1.83.0"; },
            ErrSchema),
        onRelease(
            "file version of another core", [](Release& r) { r.file_version = "1.84.0.0"; },
            ErrSchema),
        onRelease(
            "file version with a leading zero", [](Release& r) { r.file_version = "1.83.0.07"; },
            ErrSchema),
        onRelease(
            "file version number over 65535", [](Release& r) { r.file_version = "1.83.0.65536"; },
            ErrSchema),
        onRelease(
            "release id with another character",
            [](Release& r) { r.release_id = "83-1.83.0_amd64"; }, ErrSchema),
        // The release id spells the identity.
        onRelease(
            "id of another seq", [](Release& r) { r.release_seq = 84; }, ErrSchema),
        onRelease(
            "id of another architecture", [](Release& r) { r.release_id = "83-1.83.0-arm64"; },
            ErrSchema),
        // Anti-rollback.
        {"seq equal to the installed one", [](Attempt& a) { a.installed = 83; }, ErrDowngrade},
        {"seq below the installed one", [](Attempt& a) { a.installed = 84; }, ErrDowngrade},
        {"installed at the largest seq", [](Attempt& a) { a.installed = UINT64_MAX; },
         ErrDowngrade},
        // The times.
        onRelease(
            "published with an offset",
            [](Release& r) { r.published_at = "2026-06-01T14:00:00+03:00"; }, ErrSchema),
        onRelease(
            "expiring with an offset",
            [](Release& r) { r.expires_at = "2026-06-02T15:00:00+03:00"; }, ErrSchema),
        onRelease(
            "published at the zero time",
            [](Release& r) { r.published_at = "0001-01-01T00:00:00Z"; }, ErrSchema),
        onRelease(
            "published not in RFC 3339", [](Release& r) { r.published_at = "2026-06-01 11:00:00"; },
            ErrSchema),
        onRelease(
            "published 301 s ahead", [this](Release& r) { r.published_at = at(301); }, ErrSchema),
        onRelease(
            "expiring when published", [](Release& r) { r.expires_at = r.published_at; },
            ErrSchema),
        onRelease(
            "expiring before published",
            [this](Release& r) {
              // Published at 11:59:00 and expiring at 11:58:00, both before the check at 12:00:00.
              // The descriptor has expired too, yet ErrSchema is wanted, because the two times are
              // compared with each other before the expiry is compared with the clock.
              r.published_at = at(-60);
              r.expires_at = at(-120);
            },
            ErrSchema),
        // Expiry.
        onRelease(
            "expiring at the check time", [this](Release& r) { r.expires_at = at(0); }, ErrExpired),
        onRelease(
            "expired a second ago", [this](Release& r) { r.expires_at = at(-1); }, ErrExpired),
        // Protocol ranges and the Windows build.
        onRelease(
            "management range from 0",
            [](Release& r) {
              // Protocol numbers start at 1: the same range with 1 as its lower bound would be
              // well formed.
              r.management_protocol = {0, 1};
            },
            ErrSchema),
        onRelease(
            "management range reversed",
            [](Release& r) {
              // Both bounds are legal numbers, but the lower one exceeds the upper one.
              r.management_protocol = {2, 1};
            },
            ErrSchema),
        onRelease(
            "tunnel range over 65535",
            [](Release& r) {
              // 65536 is one past the largest protocol number. AcceptsTheEdgesOfEachRule takes a
              // range that ends at 65535.
              r.vpn_protocol = {1, 65536};
            },
            ErrSchema),
        onRelease(
            "Windows build 0", [](Release& r) { r.min_windows_build = 0; }, ErrSchema),
        // Compatibility with the running build.
        onRelease(
            "management protocol not offered",
            [](Release& r) {
              // A well-formed range, so it passes the range check above and fails for having no
              // version in common with the policy's build.
              r.management_protocol = {2, 3};
            },
            ErrCompatibility),
        onRelease(
            "tunnel protocol not offered",
            [](Release& r) {
              // The range {1, 2} is accepted among the edges while {2, 2} is refused here. One
              // shared version is enough, and that version is 1.
              r.vpn_protocol = {2, 2};
            },
            ErrCompatibility),
        onRelease(
            "newer Windows needed", [](Release& r) { r.min_windows_build = 22632; },
            ErrCompatibility),
        // Package, digests, notes and inventory.
        onRelease(
            "package not a URL", [](Release& r) { r.package_url = "p.zip"; }, ErrSchema),
        onRelease(
            "package on another host",
            [](Release& r) { r.package_url = "https://other.example.test/feed/p.zip"; }, ErrSchema),
        onRelease(
            "package on another port",
            [](Release& r) { r.package_url = "https://updates.example.test:443/feed/p.zip"; },
            ErrSchema),
        onRelease(
            "package with query", [](Release& r) { r.package_url += "?x=1"; }, ErrSchema),
        onRelease(
            "package with fragment", [](Release& r) { r.package_url += "#x"; }, ErrSchema),
        onRelease(
            "package with user information",
            [](Release& r) { r.package_url = "https://u@updates.example.test/feed/p.zip"; },
            ErrSchema),
        onRelease(
            "package over plain http",
            [](Release& r) { r.package_url = "http://updates.example.test/feed/p.zip"; },
            ErrSchema),
        onRelease(
            "package with upper-case scheme",
            [](Release& r) { r.package_url = "HTTPS://updates.example.test/feed/p.zip"; },
            ErrSchema),
        onRelease(
            "package escaped", [feed](Release& r) { r.package_url = feed + "%2E.zip"; }, ErrSchema),
        onRelease(
            "package outside", [feed](Release& r) { r.package_url = feed + "../p.zip"; },
            ErrSchema),
        onRelease(
            "package path doubled slash", [feed](Release& r) { r.package_url = feed + "a//p.zip"; },
            ErrSchema),
        onRelease(
            "package in another folder",
            [](Release& r) { r.package_url = "https://updates.example.test/other/p.zip"; },
            ErrSchema),
        onRelease(
            "upper-case zip", [feed](Release& r) { r.package_url = feed + "p.ZIP"; }, ErrSchema),
        onRelease(
            "package not a zip", [feed](Release& r) { r.package_url = feed + "p.exe"; }, ErrSchema),
        onRelease(
            "package of 0 bytes", [](Release& r) { r.package_size = 0; }, ErrSchema),
        onRelease(
            "package over 1 GiB", [](Release& r) { r.package_size = kMaxPackageSize + 1; },
            ErrSchema),
        onRelease(
            "package digest in upper case",
            [](Release& r) { r.package_sha256 = std::string(64, 'A'); }, ErrSchema),
        onRelease(
            "package digest of 63 digits", [](Release& r) { r.package_sha256.pop_back(); },
            ErrSchema),
        onRelease(
            "publisher digest not hex",
            [](Release& r) { r.publisher_cert_sha256 = std::string(64, 'g'); }, ErrSchema),
        onRelease(
            "notes with CR", [](Release& r) { r.notes_en = "a\rb"; }, ErrSchema),
        onRelease(
            "notes with U+0085", [](Release& r) { r.notes_ru = "a\xc2\x85"; }, ErrSchema),
        onRelease(
            "notes with DEL", [](Release& r) { r.notes_ru = "a\x7f"; }, ErrSchema),
        onRelease(
            "notes with NUL", [](Release& r) { r.notes_en = std::string("a\0b", 3); }, ErrSchema),
        onRelease(
            "notes of 4097 bytes", [](Release& r) { r.notes_en = std::string(4097, 'n'); },
            ErrSchema),
        onRelease(
            "file listed twice", [](Release& r) { r.files[0].path = "libcronet.dll"; }, ErrSchema),
        onRelease(
            "file missing", [](Release& r) { r.files.pop_back(); }, ErrSchema),
        onRelease(
            "ninth file",
            [](Release& r) {
              // The size and digest of the added file are well formed, so it is refused for not
              // belonging to the expected set of files.
              r.files.push_back({"extra.dll", 1, std::string(64, '0')});
            },
            ErrSchema),
        onRelease(
            "file in another letter case", [](Release& r) { r.files[0].path = "quilo.exe"; },
            ErrSchema),
        onRelease(
            "file path with a dot segment",
            [](Release& r) { r.files[0].path = "./" + r.files[0].path; }, ErrSchema),
        onRelease(
            "empty file", [](Release& r) { r.files[1].size = 0; }, ErrSchema),
        onRelease(
            "file over 2 GiB", [k2g](Release& r) { r.files[1].size = k2g + 1; }, ErrSchema),
        onRelease(
            "files over 2 GiB together",
            [k2g](Release& r) {
              // The first file alone reaches the limit exactly, and the single byte of the second
              // takes the sum past it. This separates the limit on the sum from the limit on one
              // file.
              r.files[0].size = k2g;
              r.files[1].size = 1;
            },
            ErrSchema),
        onRelease(
            "file digest not hex", [](Release& r) { r.files[2].sha256 = "00"; }, ErrSchema),
    };
  }
};

TEST_F(VerifyRulesTest, RefusesEachBrokenRuleWithItsCode) {
  // If the unchanged fixture were refused, the refusals below would prove nothing about their
  // rules.
  ASSERT_TRUE(run(fixture()).has_value());
  for (const Rule& rule : rules()) {
    // A fresh Attempt for each rule, because the changes would otherwise pile up and an earlier
    // fault would hide the later ones.
    Attempt a = fixture();
    rule.change(a);
    auto v = run(a);
    // Fatal rather than EXPECT, since the next line reads the error, which an accepted descriptor
    // does not have.
    ASSERT_FALSE(v.has_value()) << rule.what;
    EXPECT_EQ(v.error(), rule.want) << rule.what << ": " << v.error().Text();
  }
}

// A descriptor breaking two rules reports the one checked first.
TEST_F(VerifyRulesTest, ReportsTheEarlierOfTwoBrokenRules) {
  const std::vector<Rule> all = rules();
  for (size_t i = 0; i < all.size(); ++i) {
    // Starts at i + 1, so rule i stands earlier in the list than rule j, and each pair is tried
    // once.
    for (size_t j = i + 1; j < all.size(); ++j) {
      // With the same code on both sides the result could not show which rule was reported.
      if (all[i].want == all[j].want) continue;
      Attempt a = fixture();
      // The later rule is applied first, so that the earlier one wins where both write the same
      // field. Take the management ranges {0, 1} and {2, 3}: the field ends as {0, 1} and gives
      // ErrSchema. In the opposite order it would end as {2, 3}, and only ErrCompatibility could
      // be reported.
      all[j].change(a);
      all[i].change(a);
      auto v = run(a);
      ASSERT_FALSE(v.has_value()) << all[i].what << " + " << all[j].what;
      EXPECT_EQ(v.error(), all[i].want)
          << all[i].what << " + " << all[j].what << ": " << v.error().Text();
    }
  }
}

TEST_F(VerifyRulesTest, AcceptsTheEdgesOfEachRule) {
  const int64_t k2g = int64_t{1} << 31;
  // Values just inside the limits that rules steps over: a text of 65536 bytes against 65537,
  // publication 299 s ahead against 301, a package of kMaxPackageSize against one byte more. The
  // spaces that pad the text are added before signing, so they also show that trailing white space
  // is allowed.
  const std::vector<Rule> edges = {
      onText("descriptor of exactly 64 KiB", [](std::string& t) { t.resize(65536, ' '); }, {}),
      onRelease("published 299 s ahead", [this](Release& r) { r.published_at = at(299); }, {}),
      onRelease("expiring a second after the check", [this](Release& r) { r.expires_at = at(1); },
                {}),
      onRelease("notes with line feeds, tabs and Cyrillic up to 4096 bytes",
                [](Release& r) {
                  // This prefix takes 25 bytes: 11 Cyrillic letters of two bytes each, a colon, a
                  // line feed and a tab.
                  r.notes_ru = "Исправления:\n\t";
                  while (r.notes_ru.size() + 2 <= 4096) r.notes_ru += "ё";
                  // From 25 bytes the loop adds two at a time and stops at 4095. The last byte is
                  // filled with a line feed, since half a letter would not be valid UTF-8.
                  r.notes_ru.resize(4096, '\n');
                },
                {}),
      onRelease("files in another order",
                [](Release& r) { std::reverse(r.files.begin(), r.files.end()); }, {}),
      onRelease("files of 2 GiB together",
                [k2g](Release& r) { r.files[0].size = k2g - int64_t(r.files.size() - 1); }, {}),
      onRelease("package of 1 GiB", [](Release& r) { r.package_size = kMaxPackageSize; }, {}),
      onRelease("wider protocol ranges",
                [](Release& r) {
                  // The widest range allowed. It need not match what the build offers, it just has
                  // to overlap it.
                  r.management_protocol = {1, 65535};
                  r.vpn_protocol = {1, 2};
                },
                {}),
      onRelease("the running Windows build exactly",
                [](Release& r) { r.min_windows_build = 22631; }, {}),
      onRelease("file version of large numbers",
                [](Release& r) { r.file_version = "1.83.0.65535"; }, {}),
      onRelease("package in a sub-folder of the feed",
                [](Release& r) { r.package_url = "https://updates.example.test/feed/a/b/p.zip"; },
                {}),
  };
  for (const Rule& edge : edges) {
    Attempt a = fixture();
    edge.change(a);
    auto v = run(a);
    // The message is built only when the expectation fails, so error() is not called on an
    // accepted result.
    EXPECT_TRUE(v.has_value()) << edge.what << ": " << v.error().Text();
  }
}

TEST_F(VerifyRulesTest, ADevelopmentPolicyTakesPrereleases) {
  // Changes the signer's own policy, which verify reads, and does so before MakeRelease. The test
  // sets no channel on the record, and Verify refuses a record whose channel differs from the
  // policy's.
  TrustPolicy& p = signer_->mutable_policy();
  p.channel = "development";
  // The channel and the flag go together: the development channel without the flag is refused as a
  // bad policy.
  p.development = true;
  Release r = signer_->MakeRelease(83, now_);
  r.version = "0.1.20-dev.83";
  r.file_version = "0.1.20.0";
  r.release_id = "83-0.1.20-dev.83-amd64";
  auto v = verify(r);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->Development());
  EXPECT_EQ(v->release().release_id, "83-0.1.20-dev.83-amd64");
  // The id still begins with 83, so the identity check holds for development releases as well.
  r.release_seq = 84;
  EXPECT_EQ(verify(r).error(), ErrSchema);
}

// A feed that serves an older release (rollback), or keeps serving one release forever
// (freeze), cannot make a build install it.
TEST_F(VerifyTest, RefusesRollbackAndFreeze) {
  const SignedRelease r83 = signer_->SignRelease(signer_->MakeRelease(83, now_));
  const SignedRelease r84 = signer_->SignRelease(signer_->MakeRelease(84, now_));
  // A step from 83 to 84 must pass first, so that the refusals below are due to the installed
  // sequence and not to the descriptors.
  ASSERT_TRUE(Verify(r84.json, r84.signature, now_, signer_->policy(), 83).has_value());
  // Rollback: with 84 installed, the older and the same release are refused.
  EXPECT_EQ(Verify(r83.json, r83.signature, now_, signer_->policy(), 84).error(), ErrDowngrade);
  EXPECT_EQ(Verify(r84.json, r84.signature, now_, signer_->policy(), 84).error(), ErrDowngrade);

  // Freeze: the feed keeps answering with 84. Once it expires (a day after `now_`) the check
  // refuses it, even with nothing installed to compare with.
  const base::Time later = *now_.Add(std::chrono::hours(24));
  // The check time equals the expiry, which already counts as expired. The installed sequence is
  // 0, so ErrDowngrade cannot be the reason.
  EXPECT_EQ(Verify(r84.json, r84.signature, later, signer_->policy(), 0).error(), ErrExpired);
  // Its expiry cannot be moved without the key.
  std::string extended = r84.json;
  const size_t at = extended.find("\"expires_at\":\"2026-06-02");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 24 characters long: 12 for the quoted key, one colon, one quote and 10 for
  // the date. The text stays well formed and its new expiry lies in the future, so the signature
  // is the one thing that gives the change away.
  extended.replace(at, 24, "\"expires_at\":\"2027-06-02");
  EXPECT_EQ(Verify(extended, r84.signature, later, signer_->policy(), 0).error(), ErrSignature);
}

// Near the end of time there is no instant 300 s after the check; a descriptor published
// before the check is still not from the future.
TEST_F(VerifyTest, ChecksAtTheEndOfTime) {
  // Adding 300 s to this time would lead into the year 10000, which RFC 3339 cannot write with its
  // four-digit year.
  const base::Time end = *base::ParseRFC3339("9999-12-31T23:58:00Z");
  Release r = signer_->MakeRelease(83, now_);
  // 119 s after the check, so the descriptor has not expired. Its publication time is left as
  // MakeRelease set it, long before the check.
  r.expires_at = "9999-12-31T23:59:59Z";
  const SignedRelease s = signer_->SignRelease(r);
  auto v = Verify(s.json, s.signature, end, signer_->policy(), 0);
  EXPECT_TRUE(v.has_value()) << v.error().Text();
}

TEST_F(VerifyTest, TheResultOwnsItsCopies) {
  // A default-constructed result is not valid, yet its accessors can be called and give empty or
  // false answers.
  EXPECT_FALSE(VerifiedRelease().valid());
  EXPECT_FALSE(VerifiedRelease().Development());
  EXPECT_TRUE(VerifiedRelease().json().empty());

  const SignedRelease s = signer_->SignRelease(signer_->MakeRelease(83, now_));
  // A separate copy, so that the edits below leave the signer's policy intact for the comparison
  // at the end.
  TrustPolicy policy = signer_->policy();
  auto v = Verify(s.json, s.signature, now_, policy, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->json(), s.json);
  EXPECT_EQ(v->signature(), s.signature);
  // Changing the caller's policy afterwards changes nothing in the result.
  policy.allowed_hosts.push_back("evil.example.test");
  // Flips one bit, so a result that referred to the caller's policy would show a different key.
  policy.public_key[0] ^= 1;
  EXPECT_EQ(v->policy().allowed_hosts, std::vector<std::string>{"updates.example.test"});
  EXPECT_EQ(v->policy().public_key, signer_->policy().public_key);
}

TEST_F(VerifyTest, ChecksTheBytesBeforeTheirShape) {
  const std::string bytes = signer_->Encode(signer_->MakeRelease(83, now_));
  const std::string sig = signer_->Sign(bytes);
  std::string flipped = bytes;
  // The change may damage the JSON as well. ErrSignature is wanted either way, because the bytes
  // are checked before they are parsed.
  flipped[10] ^= 1;
  EXPECT_EQ(Verify(flipped, sig, now_, signer_->policy(), 0).error(), ErrSignature);
  EXPECT_EQ(Verify(bytes + " ", sig, now_, signer_->policy(), 0).error(), ErrSignature);
  // Drops the first byte and leaves a signature of 63 bytes.
  EXPECT_EQ(Verify(bytes, sig.substr(1), now_, signer_->policy(), 0).error(), ErrSignature);
  // The signature does not fit the empty text either, but the size of the text is checked first
  // and its error is ErrSchema.
  EXPECT_EQ(Verify("", sig, now_, signer_->policy(), 0).error(), ErrSchema);

  // Shape faults behind a valid signature.
  auto signedText = [&](const std::string& text) {
    // Signs whatever text it is given, so these cases get past the signature and fail on their
    // shape.
    return Verify(text, signer_->Sign(text), now_, signer_->policy(), 0);
  };
  std::string extra = bytes;
  // Inserts just before the closing brace, the last character, so the result is valid JSON with
  // one key too many.
  extra.insert(extra.size() - 1, ",\"x\":1");
  EXPECT_EQ(signedText(extra).error(), ErrSchema);
  std::string twice = bytes;
  // Position 1 is right after the opening brace. The inserted key differs from the existing one
  // only in letter case, which counts as a repeat.
  twice.insert(1, "\"NOTES_EN\":\"\",");
  EXPECT_EQ(signedText(twice).error(), ErrSchema);
  std::string null_value = bytes;
  // The 13 characters are the quoted key, the colon and the empty string's two quotes. If the
  // member were absent, find would return npos and replace would throw.
  null_value.replace(null_value.find("\"notes_en\":\"\""), 13, "\"notes_en\":null");
  EXPECT_EQ(signedText(null_value).error(), ErrSchema);

  TrustPolicy bad = signer_->policy();
  bad.base_url = *base::ParseHttpsUrl("https://updates.example.test/");
  // The bytes and the signature are the valid ones from above, so the policy alone causes the
  // refusal.
  EXPECT_EQ(Verify(bytes, sig, now_, bad, 0).error(), ErrSchema);
}

TEST(TrustPolicyTest, PermitsOnlyPackagesBelowTheFeed) {
  TrustPolicy p;
  p.base_url = *base::ParseHttpsUrl("https://h.example:8443/feed/");
  // A host on a port other than the default is listed together with its port. The first URL
  // refused below is the same host without it.
  p.allowed_hosts = {"h.example:8443"};
  EXPECT_TRUE(p.permits(*base::ParseHttpsUrl("https://h.example:8443/feed/pkg/p.zip")));
  // Each URL departs from a permitted one in a single way: no port, another folder, a dot segment,
  // a doubled slash, user information, plain http or a fragment.
  for (const char* u :
       {"https://h.example/feed/pkg/p.zip", "https://h.example:8443/other/p.zip",
        "https://h.example:8443/feed/../p.zip", "https://h.example:8443/feed//p.zip",
        "https://user@h.example:8443/feed/p.zip", "http://h.example:8443/feed/p.zip",
        "https://h.example:8443/feed/p.zip#f"}) {
    auto url = base::ParseHttpsUrl(u);
    // Some of these may already be refused by the parser. Either refusal is enough, and testing
    // url first keeps an empty result from being dereferenced.
    EXPECT_TRUE(!url || !p.permits(*url)) << u;
  }
}

}  // namespace
}  // namespace quilo::update
