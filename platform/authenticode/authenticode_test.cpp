/*
 * Signs content with a certificate from a test CA, then checks the result in memory with
 * VerifyBytes or through an unlinked temporary file with VerifyFd. The fixture supplies the CA, a
 * signer and a pool holding the CA's root. Failure cases start from signed bytes and vary the
 * bytes, the roots, the check time or the certificate. They expect a specific error, so damage, a
 * missing trailer and an untrusted signer stay distinct.
 */
#include "platform/authenticode/authenticode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/files.h"
#include "platform/authenticode/testing/code_signing_ca.h"

namespace quilo::authenticode {
namespace {

class AuthenticodeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so tests may dereference ca_ and
  // signer_ unchecked.
  void SetUp() override {
    const auto& ca = testing::SharedCA();
    ASSERT_TRUE(ca.has_value()) << ca.error().Text();
    ca_ = &*ca;
    // Static, so the certificate is issued once per process and signer_ stays valid from one
    // fixture to the next.
    static base::Result<Signer> signer = ca_->Issue("Signer");
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    signer_ = &*signer;
    roots_.Add(ca_->root());
  }

  const testing::CodeSigningCA* ca_ = nullptr;
  const Signer* signer_ = nullptr;
  base::RootPool roots_;
  // The explicit length keeps the embedded NUL; 21 also counts the literal's terminator. The
  // literal is split because "\x7fE" would read E as another hex digit.
  const std::string content_ = std::string(
      "\x7f"
      "ELF program bytes\0\x01",
      21);
};

TEST_F(AuthenticodeTest, ASignedFileVerifiesThroughItsDescriptor) {
  auto signed_bytes = Sign(content_, *signer_);
  ASSERT_TRUE(signed_bytes.has_value()) << signed_bytes.error().Text();
  EXPECT_EQ(*SignedContent(*signed_bytes), content_);
  auto who = VerifyBytes(*signed_bytes, roots_);
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  EXPECT_EQ(who->Der(), signer_->certificate.Der());

  char tmpl[] = "/tmp/quilo-sig-XXXXXX";
  base::UniqueFd fd(::mkstemp(tmpl));
  ASSERT_TRUE(fd.valid());
  ::unlink(tmpl);
  ASSERT_EQ(::write(fd.get(), signed_bytes->data(), signed_bytes->size()),
            static_cast<ssize_t>(signed_bytes->size()));
  // A nonzero offset, away from the end where the write left it, shows a read that starts at or
  // moves the file position.
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  EXPECT_TRUE(VerifyFd(fd.get(), roots_).has_value());
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 5);  // the offset is left alone

  // Signed once only.
  EXPECT_EQ(Sign(*signed_bytes, *signer_).error(), ErrBadSignature);
}

TEST_F(AuthenticodeTest, AnyChangedByteBreaksTheSignature) {
  const std::string signed_bytes = *Sign(content_, *signer_);
  const size_t sig_end = signed_bytes.size() - kTrailerSize;
  // With 21 content bytes these are offsets 0 and 20 in the content, 61 inside the DER, and the
  // last DER byte.
  for (size_t i : {size_t{0}, content_.size() - 1, content_.size() + 40, sig_end - 1}) {
    std::string altered = signed_bytes;
    altered[i] ^= 0x01;
    auto r = VerifyBytes(altered, roots_);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), ErrBadSignature) << i;
  }
  // A length that points before the start of the file, or nothing at all.
  std::string bad_length = signed_bytes;
  // The length is little-endian, so this is its top byte: the value becomes at least 0x7f << 56
  // and exceeds kMaxSignature.
  bad_length[sig_end + 7] = 0x7f;
  EXPECT_EQ(VerifyBytes(bad_length, roots_).error(), ErrBadSignature);
  EXPECT_EQ(VerifyBytes(content_, roots_).error(), ErrNoSignature);
  EXPECT_EQ(VerifyBytes("", roots_).error(), ErrNoSignature);
  std::string no_magic = signed_bytes;
  no_magic.back() = 'x';
  EXPECT_EQ(VerifyBytes(no_magic, roots_).error(), ErrNoSignature);
}

// A file of many read chunks is streamed through the digest from its descriptor: it verifies, a
// byte changed anywhere in its content breaks it, and the signer's chain is still judged.
TEST_F(AuthenticodeTest, ALargeFileIsCheckedThroughItsDescriptor) {
  // The odd 4097 bytes past 3 MiB make the last read a partial one.
  std::string content(3 * 1024 * 1024 + 4097, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  const std::string signed_bytes = *Sign(content, *signer_);
  auto fileOf = [](const std::string& bytes) {
    char tmpl[] = "/tmp/quilo-sig-XXXXXX";
    base::UniqueFd fd(::mkstemp(tmpl));
    ::unlink(tmpl);
    if (fd.valid()) {
      // EXPECT, because ASSERT returns without a value and cannot be used in a lambda that returns
      // a descriptor.
      EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
  };
  base::UniqueFd good = fileOf(signed_bytes);
  ASSERT_TRUE(good.valid());
  auto who = VerifyFd(good.get(), roots_);
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  EXPECT_EQ(who->Der(), signer_->certificate.Der());
  // The content still matches, so only the second, chain-checking pass can fail.
  EXPECT_EQ(VerifyFd(good.get(), base::RootPool{}).error(), ErrUntrustedSigner);

  for (size_t i : {size_t{0}, size_t{65536}, content.size() / 2, content.size() - 1}) {
    std::string altered = signed_bytes;
    altered[i] ^= 0x01;
    base::UniqueFd bad = fileOf(altered);
    ASSERT_TRUE(bad.valid());
    auto r = VerifyFd(bad.get(), roots_);
    ASSERT_FALSE(r.has_value()) << i;
    EXPECT_EQ(r.error(), ErrBadSignature) << i;
  }
}

TEST_F(AuthenticodeTest, TheSignerMustBeATrustedCodeSigner) {
  const std::string signed_bytes = *Sign(content_, *signer_);
  EXPECT_EQ(VerifyBytes(signed_bytes, base::RootPool{}).error(), ErrUntrustedSigner);
  // Past the leaf's validity.
  const base::Time later =
      *base::Time::FromSystemClock(std::chrono::system_clock::now()).Add(std::chrono::hours(72));
  EXPECT_EQ(VerifyBytes(signed_bytes, roots_, later).error(), ErrUntrustedSigner);

  // Same CA and root as the good signer, so the refusal comes from the certificate's usage.
  auto server = ca_->Issue("Server", testca::Usage::kServer);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(VerifyBytes(*Sign(content_, *server), roots_).error(), ErrUntrustedSigner);
}

}  // namespace
}  // namespace quilo::authenticode
