// libFuzzer program for the installation records over arbitrary bytes. The first byte picks the
// record (installation, journal, receipt, service registration, legacy proof); the rest is read
// as the record files are, strictly and within their size limits. A record that reads encodes,
// and the text reads back as the same record and encodes identically; the record checks run on
// what was read and never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/windowsinstall/layout.h"
#include "core/windowsinstall/records.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace json = quilo::json;
namespace wi = quilo::windowsinstall;

// Paths that exist nowhere: the checks see a well-formed layout and find no link on it.
const wi::Layout& layout() {
  static const wi::Layout l = wi::NewLayout("/nonexistent-quilo-fuzz/Program Files/Quilo VPN",
                                            "/nonexistent-quilo-fuzz/ProgramData/Quilo VPN");
  return l;
}

template <class T>
const T* roundTrip(std::string_view text, size_t limit, T& out) {
  auto record = json::DecodeStrict<T>(text, limit);
  if (!record) return nullptr;
  auto encoded = json::Encode(*record);
  Require(encoded.has_value(), "a record that reads does not encode");
  auto back = json::DecodeStrict<T>(*encoded, encoded->size());
  Require(back.has_value(), "an encoded record does not read");
  Require(*back == *record, "an encoded record reads as another record");
  auto again = json::Encode(*back);
  Require(again.has_value() && *again == *encoded, "encoding is not stable");
  out = std::move(*record);
  return &out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      wi::Installation inst;
      if (roundTrip(text, wi::kRecordLimit, inst)) (void)inst.Validate();
      break;
    }
    case 1: {
      wi::Journal journal;
      if (roundTrip(text, wi::kRecordLimit, journal)) {
        (void)journal.Validate(layout());
        (void)journal.ValidatedTime();
      }
      break;
    }
    case 2: {
      wi::ReleaseReceipt receipt;
      if (roundTrip(text, wi::kReceiptLimit, receipt)) {
        (void)wi::ReceiptHash(receipt.descriptor_sha256);
      }
      break;
    }
    case 3: {
      wi::SCMConfig config;
      if (roundTrip(text, wi::kRecordLimit, config)) {
        wi::Installation inst;
        inst.owner_sid = "S-1-5-21-1-2-3-1000";
        inst.active_release_id = "r1";
        (void)wi::ValidOwnConfig(layout(), config, inst);
        (void)wi::ValidLegacyConfig(inst.owner_sid, layout(), config);
      }
      break;
    }
    case 4: {
      wi::LegacyProof proof;
      if (roundTrip(text, wi::kRecordLimit, proof)) (void)proof.Validate(layout(), {});
      break;
    }
  }
  return 0;
}
