/*
 * Tests the verification of signed release descriptors and the URL rules of the trust policy.
 * VerifyTest makes a new signer for each test and fixes the clock, so that times can be placed
 * exactly around it. Its tests start from a descriptor that passes and change one thing, signing
 * again where the content and not the signature is under test. TrustPolicyTest needs no signatures
 * and asks the policy directly.
 */
#include "core/desktop/update/release.h"

#include <gtest/gtest.h>

#include "core/desktop/update/testing/release_signer.h"

namespace quilo::update {
namespace {

using testing::ReleaseSigner;

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ReleaseSigner::Make();
    ASSERT_TRUE(s.has_value());
    signer_.emplace(std::move(*s));
    now_ = *base::ParseRFC3339("2026-06-01T12:00:00Z");
  }

  // Signs after encoding, so a changed release still carries a valid signature and a refusal comes
  // from the content rules.
  base::Result<VerifiedRelease> verify(const Release& r, uint64_t installed = 0) {
    const std::string bytes = signer_->Encode(r);
    return Verify(bytes, signer_->Sign(bytes), now_, signer_->policy(), installed);
  }

  // Empty until SetUp has made the key. Tests dereference it unchecked, which holds because a
  // failed ASSERT in SetUp keeps the test body from running.
  std::optional<ReleaseSigner> signer_;
  base::Time now_;
};

TEST_F(VerifyTest, AcceptsASignedDescriptor) {
  const Release r = signer_->MakeRelease(83, now_);
  auto v = verify(r);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_TRUE(v->valid());
  EXPECT_EQ(v->release(), r);
  EXPECT_EQ(v->json(), signer_->Encode(r));
  EXPECT_FALSE(v->Development());
}

TEST_F(VerifyTest, RefusesEachBrokenRule) {
  struct Case {
    std::string what;
    std::function<void(Release&)> change;
    base::Error want;
    // The "downgrade" case changes nothing in the release and sets this to 83, so an equal
    // sequence is already refused, not only a lower one.
    uint64_t installed = 0;
  };
  // Two cases sit on an edge. "expired" sets the expiry equal to now, which already counts as
  // expired. "offset" writes 14:00 at +03:00, which is 11:00 UTC, an hour before now and thus the
  // usual publish time; only its notation can be the reason for the refusal.
  const Case cases[] = {
      {"schema 2", [](Release& r) { r.schema_version = 2; }, ErrSchema},
      {"other product", [](Release& r) { r.product = "x"; }, ErrSchema},
      {"other channel", [](Release& r) { r.channel = "development"; }, ErrSchema},
      {"other architecture", [](Release& r) { r.architecture = "arm64"; }, ErrArchitecture},
      {"id of another seq", [](Release& r) { r.release_seq = 84; }, ErrSchema},
      {"seq 0",
       [](Release& r) {
         // The id changes together with the sequence so that the two agree; otherwise this would
         // repeat the case "id of another seq".
         r.release_seq = 0;
         r.release_id = "0-1.83.0-amd64";
       },
       ErrSchema},
      {"downgrade", [](Release&) {}, ErrDowngrade, 83},
      {"expired", [this](Release& r) { r.expires_at = base::FormatRFC3339(now_); }, ErrExpired},
      {"offset", [](Release& r) { r.published_at = "2026-06-01T14:00:00+03:00"; }, ErrSchema},
      {"published 301 s ahead",
       [this](Release& r) {
         r.published_at = base::FormatRFC3339(*now_.Add(std::chrono::seconds(301)));
       },
       ErrSchema},
      {"no protocol overlap",
       [](Release& r) {
         r.management_protocol = {2, 3};
       },
       ErrCompatibility},
      {"package on another host",
       [](Release& r) { r.package_url = "https://other.example.test/feed/p.zip"; }, ErrSchema},
      {"package with query", [](Release& r) { r.package_url += "?x=1"; }, ErrSchema},
      {"package over plain http",
       [](Release& r) { r.package_url = "http://updates.example.test/feed/p.zip"; }, ErrSchema},
      {"package with upper-case scheme",
       [](Release& r) { r.package_url = "HTTPS://updates.example.test/feed/p.zip"; }, ErrSchema},
      {"package escaped",
       [](Release& r) { r.package_url = "https://updates.example.test/feed/%2E.zip"; }, ErrSchema},
      {"package outside",
       [](Release& r) { r.package_url = "https://updates.example.test/feed/../p.zip"; }, ErrSchema},
      {"upper-case zip",
       [](Release& r) { r.package_url = "https://updates.example.test/feed/p.ZIP"; }, ErrSchema},
      {"file listed twice", [](Release& r) { r.files[0].path = "libcronet.dll"; }, ErrSchema},
      {"empty file", [](Release& r) { r.files[1].size = 0; }, ErrSchema},
      {"notes with CR", [](Release& r) { r.notes_en = "a\rb"; }, ErrSchema},
      {"notes with U+0085", [](Release& r) { r.notes_ru = "a\xc2\x85"; }, ErrSchema},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that no change carries over into the next one.
    Release r = signer_->MakeRelease(83, now_);
    c.change(r);
    auto v = verify(r, c.installed);
    ASSERT_FALSE(v.has_value()) << c.what;
    EXPECT_EQ(v.error(), c.want) << c.what << ": " << v.error().Text();
  }
  // The counterpart to the two refused notes: line feed, tab and Cyrillic text are accepted.
  Release notes = signer_->MakeRelease(83, now_);
  notes.notes_ru = "Привет\n\tмир";
  EXPECT_TRUE(verify(notes).has_value());
}

TEST_F(VerifyTest, ChecksTheBytesBeforeTheirShape) {
  const std::string bytes = signer_->Encode(signer_->MakeRelease(83, now_));
  const std::string sig = signer_->Sign(bytes);
  std::string flipped = bytes;
  flipped[10] ^= 1;
  EXPECT_EQ(Verify(flipped, sig, now_, signer_->policy(), 0).error(), ErrSignature);
  // A trailing space leaves the JSON's meaning alone, so this shows that the signature covers the
  // exact bytes.
  EXPECT_EQ(Verify(bytes + " ", sig, now_, signer_->policy(), 0).error(), ErrSignature);
  EXPECT_EQ(Verify(bytes, sig.substr(1), now_, signer_->policy(), 0).error(), ErrSignature);
  // An empty descriptor gives ErrSchema although the signature does not fit it either, so
  // emptiness is found before the signature is checked.
  EXPECT_EQ(Verify("", sig, now_, signer_->policy(), 0).error(), ErrSchema);

  // Shape faults behind a valid signature.
  auto signedText = [&](const std::string& text) {
    return Verify(text, signer_->Sign(text), now_, signer_->policy(), 0);
  };
  std::string extra = bytes;
  // The position before the last character is just inside the closing brace, so the text stays
  // valid JSON with one unknown key.
  extra.insert(extra.size() - 1, ",\"x\":1");
  EXPECT_EQ(signedText(extra).error(), ErrSchema);
  std::string twice = bytes;
  // Differs from the existing key only in case. It must be refused, whether taken as a duplicate
  // or as an unknown key.
  twice.insert(1, "\"NOTES_EN\":\"\",");
  EXPECT_EQ(signedText(twice).error(), ErrSchema);
  std::string null_value = bytes;
  // 13 is the length of the replaced text: 10 for the quoted key, 1 for the colon and 2 for the
  // empty string.
  null_value.replace(null_value.find("\"notes_en\":\"\""), 13, "\"notes_en\":null");
  EXPECT_EQ(signedText(null_value).error(), ErrSchema);

  TrustPolicy bad = signer_->policy();
  // Here the policy is at fault: the bytes and signature are unchanged, and only the base path
  // went from /feed/ to the root.
  bad.base_url = *base::ParseHttpsUrl("https://updates.example.test/");
  EXPECT_EQ(Verify(bytes, sig, now_, bad, 0).error(), ErrSchema);
}

TEST(TrustPolicyTest, PermitsOnlyPackagesBelowTheFeed) {
  TrustPolicy p;
  p.base_url = *base::ParseHttpsUrl("https://h.example:8443/feed/");
  p.allowed_hosts = {"h.example:8443"};
  EXPECT_TRUE(p.permits(*base::ParseHttpsUrl("https://h.example:8443/feed/pkg/p.zip")));
  for (const char* u :
       {"https://h.example/feed/pkg/p.zip", "https://h.example:8443/other/p.zip",
        "https://h.example:8443/feed/../p.zip", "https://h.example:8443/feed//p.zip",
        "https://user@h.example:8443/feed/p.zip", "http://h.example:8443/feed/p.zip",
        "https://h.example:8443/feed/p.zip#f"}) {
    auto url = base::ParseHttpsUrl(u);
    // Refusal by the parser and refusal by the policy count alike, since some of these URLs may
    // not parse at all.
    EXPECT_TRUE(!url || !p.permits(*url)) << u;
  }
}

}  // namespace
}  // namespace quilo::update
