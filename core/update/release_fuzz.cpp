// libFuzzer program for release descriptors and Verify. The first byte picks the mode:
//  - even: the rest is a descriptor, signed with the test key. One that Verify accepts keeps its
//    bytes, its release encodes and reads back as the same release, and the same descriptor with
//    any one byte changed, or under a changed signature, is refused;
//  - odd: the rest is a list of (offset, xor) edits applied to a fixed, valid descriptor and its
//    signature. Verify accepts the pair exactly when the edits changed nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/time.h"
#include "core/update/release.h"
#include "core/update/testing/release_signer.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace base = quilo::base;
namespace json = quilo::json;
namespace update = quilo::update;

struct Fixture {
  update::testing::ReleaseSigner signer;
  base::Time at;
  std::string descriptor;
  std::string signature;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    auto signer = update::testing::ReleaseSigner::Make();
    Require(signer.has_value(), "no test signer");
    // 2026-01-01T00:00:00Z: the seeds' descriptors are valid at this time.
    auto at = base::Time::FromUnix(1767225600);
    Require(at.has_value(), "no check time");
    Fixture out{*signer, *at, {}, {}};
    out.descriptor = out.signer.Encode(out.signer.MakeRelease(7, out.at));
    out.signature = out.signer.Sign(out.descriptor);
    auto ok = update::Verify(out.descriptor, out.signature, out.at, out.signer.policy(), 0);
    Require(ok.has_value(), "the fixed descriptor does not verify");
    return out;
  }();
  return f;
}

bool verifies(std::string_view descriptor, std::string_view signature) {
  const Fixture& f = fixture();
  return update::Verify(descriptor, signature, f.at, f.signer.policy(), 0).has_value();
}

void signedDescriptor(std::string_view text) {
  const Fixture& f = fixture();
  const std::string signature = f.signer.Sign(text);
  auto verified = update::Verify(text, signature, f.at, f.signer.policy(), 0);
  if (!verified) return;
  Require(verified->valid() && verified->json() == text && verified->signature() == signature,
          "a verified release does not keep its bytes");
  auto encoded = json::Encode(verified->release());
  Require(encoded.has_value(), "a verified release does not encode");
  auto back = json::DecodeStrict<update::Release>(*encoded, encoded->size());
  Require(back.has_value() && *back == verified->release(),
          "a verified release reads back as another release");
  // One byte changed anywhere, at a place and to a value the input picks.
  const size_t at = (text.size() * 131 + uint8_t(text.back())) % text.size();
  std::string changed(text);
  changed[at] = static_cast<char>(changed[at] ^ (1 + (text.size() & 0x7f)));
  Require(!verifies(changed, signature), "a changed descriptor verifies");
  std::string bad_signature = signature;
  bad_signature[at % bad_signature.size()] ^= 0x01;
  Require(!verifies(text, bad_signature), "a changed signature verifies");
}

void editedPair(const uint8_t* edits, size_t size) {
  const Fixture& f = fixture();
  std::string pair = f.descriptor + f.signature;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const size_t offset = (size_t(edits[i]) << 8 | edits[i + 1]) % pair.size();
    pair[offset] = static_cast<char>(pair[offset] ^ edits[i + 2]);
  }
  const std::string_view descriptor = std::string_view(pair).substr(0, f.descriptor.size());
  const std::string_view signature = std::string_view(pair).substr(f.descriptor.size());
  const bool unchanged = descriptor == f.descriptor && signature == f.signature;
  Require(verifies(descriptor, signature) == unchanged,
          unchanged ? "the fixed descriptor stops verifying" : "an edited descriptor verifies");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if (data[0] % 2 == 0) {
    signedDescriptor(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    editedPair(data + 1, size - 1);
  }
  return 0;
}
