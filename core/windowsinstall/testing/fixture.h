// An installation laid out in a temporary folder as an install would: the layout's folders, a
// committed release (programs signed by a test code-signing CA, descriptor, signature,
// receipt) and the installation record, with the trust policy that accepts them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "core/update/testing/release_signer.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "platform/authenticode/authenticode.h"
#include "platform/authenticode/testing/code_signing_ca.h"
#include "testing/tempdir/tempdir.h"

namespace quilo::windowsinstall::testing {

inline constexpr std::string_view kOwner = "S-1-5-21-1111-2222-3333-1000";

class InstallFixture {
 public:
  // Lays out the layout's folders below a new temporary folder.
  static base::Result<InstallFixture> Make();
  InstallFixture(InstallFixture&&) = default;
  InstallFixture& operator=(InstallFixture&&) = default;

  const std::string& dir() const { return dir_; }
  const Layout& layout() const { return layout_; }
  const update::TrustPolicy& policy() const { return signer_.policy(); }
  update::testing::ReleaseSigner& signer() { return signer_; }
  const authenticode::Signer& publisher() const { return *publisher_; }
  const authenticode::testing::CodeSigningCA& ca() const { return *ca_; }

  // The bytes of an inventory file of release seq: programs are signed by the publisher.
  // Overrides replace the bytes of named files (written as given, unsigned).
  std::map<std::string, std::string> Files(
      uint64_t seq, const std::map<std::string, std::string>& overrides = {});
  // The descriptor of release seq listing exactly these files, published around now.
  update::Release ReleaseFor(uint64_t seq, const std::map<std::string, std::string>& files) const;

  // Writes the files, release.json and release.sig into folder. Returns the descriptor bytes.
  base::Result<std::string> WriteRelease(const std::string& folder, const update::Release& release,
                                         const std::map<std::string, std::string>& files);
  // A committed release: its folder, its receipt (validated now) and, when record is set, the
  // installation record naming it as active for owner.
  base::Result<update::Release> Install(uint64_t seq, bool record = true,
                                        std::string_view owner = kOwner);

  // Release `to` written into its release folder (not committed) and the update journal of
  // operation `op` from the installed release `from` to it (returned, not written).
  base::Result<Journal> StageUpdate(std::string_view op, uint64_t from, uint64_t to,
                                    std::string_view owner = kOwner);

  releaseinfo::Info InfoFor(uint64_t seq) const;
  Installation InstallationFor(uint64_t seq, std::string_view owner = kOwner) const;

 private:
  InstallFixture() = default;
  std::optional<tempdir::TempDir> temp_;  // removed with everything in it when the fixture ends
  std::string dir_;
  Layout layout_;
  update::testing::ReleaseSigner signer_;
  std::optional<authenticode::testing::CodeSigningCA> ca_;
  std::optional<authenticode::Signer> publisher_;
};

// A test with a fresh fixture in fx_.
class InstallFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = InstallFixture::Make();
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fx_.emplace(std::move(*f));
  }
  const Layout& layout() const { return fx_->layout(); }
  std::optional<InstallFixture> fx_;
};

}  // namespace quilo::windowsinstall::testing
