// libFuzzer program for signed files and their trailer. The first byte picks the mode:
//  - even: the rest is a whole file. Its signed content, when it has a trailer, is a prefix that
//    leaves room for the trailer and a signature of at most the largest size; the check never
//    accepts it against the test roots unless it has a trailer;
//  - odd: the rest is a list of (offset, xor) edits applied to a file signed by a test signer.
//    Whatever the edits, the check accepts the file only with its signed content unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/time.h"
#include "platform/authenticode/authenticode.h"
#include "platform/authenticode/testing/code_signing_ca.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace authenticode = quilo::authenticode;
namespace base = quilo::base;

struct Fixture {
  base::RootPool roots;
  std::string content;
  std::string file;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    const auto& ca = authenticode::testing::SharedCA();
    Require(ca.has_value(), "no test CA");
    auto signer = ca->Issue("Quilo Fuzz Signer");
    Require(signer.has_value(), "no test signer");
    Fixture out;
    out.roots.Add(ca->root());
    out.content = "MZ a program image of some length, signed once";
    auto file = authenticode::Sign(out.content, *signer);
    Require(file.has_value(), "signing fails");
    out.file = std::move(*file);
    Require(authenticode::VerifyBytes(out.file, out.roots).has_value(), "the signed file fails");
    return out;
  }();
  return f;
}

void wholeFile(std::string_view file) {
  auto content = authenticode::SignedContent(file);
  if (content) {
    Require(content->data() == file.data(), "signed content is not the file's prefix");
    Require(file.size() - content->size() >= authenticode::kTrailerSize, "no room for the trailer");
    Require(
        file.size() - content->size() - authenticode::kTrailerSize <= authenticode::kMaxSignature,
        "a signature over the largest size");
    Require(file.ends_with(authenticode::kMagic), "a trailer without the magic");
  }
  auto verified = authenticode::VerifyBytes(file, fixture().roots);
  if (verified) Require(content.has_value(), "a file without a trailer verifies");
}

void editedFile(const uint8_t* edits, size_t size) {
  const Fixture& f = fixture();
  std::string file = f.file;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const size_t offset = (size_t(edits[i]) << 8 | edits[i + 1]) % file.size();
    file[offset] = static_cast<char>(file[offset] ^ edits[i + 2]);
  }
  auto verified = authenticode::VerifyBytes(file, f.roots);
  if (verified) {
    auto content = authenticode::SignedContent(file);
    Require(content.has_value() && *content == f.content, "an edited content verifies");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    wholeFile(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    editedFile(data + 1, size - 1);
  }
  return 0;
}
