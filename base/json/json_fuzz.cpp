// libFuzzer program for the JSON module over arbitrary bytes:
//  - a parsed value writes, and the text reads back as the same value and writes identically;
//  - the duplicate-key check agrees with parsing under unique_keys;
//  - a record read strictly writes, and the text reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace json = quilo::json;

// The same byte cap serves each parse below, both of the fuzzed input and of the text written from
// it.
constexpr size_t kCap = 1 << 20;

enum class Phase { kUnknown, kIdle, kProtected };
// The empty text makes the default value the one that kOmitEmpty leaves out.
constexpr json::EnumText<Phase> kPhaseTexts[] = {
    {Phase::kUnknown, ""}, {Phase::kIdle, "idle"}, {Phase::kProtected, "protected"}};
// Must stay in the namespace of Phase: the library can find it only by argument-dependent lookup
// on Tag<Phase>.
std::span<const json::EnumText<Phase>> JsonEnum(json::Tag<Phase>) { return kPhaseTexts; }

// The defaulted comparison is needed by Record, whose own one compares an optional and a vector of
// Inner.
struct Inner {
  std::string mode;
  std::string country_code;
  friend bool operator==(const Inner&, const Inner&) = default;
};
const json::Table<Inner>& JsonFields(json::Tag<Inner>) {
  static const json::Table<Inner> table{
      json::Field("mode", &Inner::mode),
      json::Field("country_code", &Inner::country_code, json::kOmitEmpty),
  };
  return table;
}

// One field of each kind the tables support.
struct Record {
  int64_t version = 0;
  std::string command;
  uint32_t build = 0;
  uint8_t small = 0;
  int16_t offset = 0;
  bool flag = false;
  // NaN would never equal itself and so break the round trip comparison, but the parser refuses
  // NaN as a number.
  double ratio = 0;
  Phase phase = Phase::kUnknown;
  std::optional<Inner> selection;
  std::vector<Inner> items;
  std::vector<std::string> names;
  json::Value extra;
  friend bool operator==(const Record&, const Record&) = default;
};
// version carries no flag, so a text without it is refused and checkRecord stops at once; the
// other keys may be missing.
const json::Table<Record>& JsonFields(json::Tag<Record>) {
  static const json::Table<Record> table{
      json::Field("version", &Record::version),
      json::Field("command", &Record::command, json::kOptional),
      json::Field("build", &Record::build, json::kOmitEmpty),
      json::Field("small", &Record::small, json::kOmitEmpty),
      json::Field("offset", &Record::offset, json::kNullable),
      json::Field("flag", &Record::flag, json::kOmitEmpty),
      json::Field("ratio", &Record::ratio, json::kOmitEmpty),
      json::Field("phase", &Record::phase, json::kOmitEmpty),
      json::Field("selection", &Record::selection, json::kNullable | json::kOmitEmpty),
      json::Field("items", &Record::items, json::kOmitEmpty),
      json::Field("names", &Record::names, json::kOmitEmpty),
      json::Field("extra", &Record::extra, json::kNullable | json::kOmitEmpty),
  };
  return table;
}

// Compares three views of one text, then does a write, parse, write round trip. For {"a":1,"A":2}
// plain holds a value, unique an error and keys_unique is false, so no agreement check fires and
// the round trip still runs with both keys.
void checkValue(std::string_view text) {
  auto plain = json::Parse(text, kCap);
  auto unique = json::Parse(text, json::ParseOptions{.max_bytes = kCap, .unique_keys = true});
  // False for malformed text as well as for repeated keys, so only a true result supports a
  // conclusion below.
  const bool keys_unique = json::UniqueKeys(text);
  if (unique) {
    Require(plain.has_value() && *plain == *unique, "unique_keys changes the parsed value");
    Require(keys_unique, "UniqueKeys refuses a document parsed under unique_keys");
  }
  // The converse of the checks above. plain has to be tested too, because UniqueKeys takes no byte
  // cap and may accept a text that Parse refuses for its size.
  if (plain && keys_unique) Require(unique.has_value(), "unique_keys refuses unique keys");
  // Refusing the input is a normal outcome; from here on there is a value, and any failure is an
  // error of the library.
  if (!plain) return;

  auto written = json::Write(*plain);
  Require(written.has_value(), "a parsed value does not write");
  auto back = json::Parse(*written, kCap);
  Require(back.has_value(), "written text does not parse");
  Require(*back == *plain, "written text parses to another value");
  auto again = json::Write(*back);
  // Comparing texts as well as values catches a writer whose output varies in a way that equality
  // does not see.
  Require(again.has_value() && *again == *written, "writing is not stable");
}

void checkRecord(std::string_view text) {
  auto record = json::DecodeStrict<Record>(text, kCap);
  if (!record) return;
  auto encoded = json::Encode(*record);
  Require(encoded.has_value(), "a decoded record does not encode");
  auto back = json::DecodeStrict<Record>(*encoded, kCap);
  Require(back.has_value(), "an encoded record does not decode");
  Require(*back == *record, "an encoded record decodes to another record");
  auto again = json::Encode(*back);
  Require(again.has_value() && *again == *encoded, "encoding is not stable");
  // Lenient reading accepts whatever strict reading accepts, as the same record.
  auto lenient = json::DecodeLenient<Record>(text, kCap);
  // Strict reading refuses unknown and repeated keys, the places where the lenient one is looser,
  // so both must agree on a text that passed.
  Require(lenient.has_value() && *lenient == *record, "lenient reading differs from strict");
}

}  // namespace

// Needs C linkage, outside the unnamed namespace, for libFuzzer to link to it. The view borrows
// the buffer, which is valid only during the call and has no terminating NUL, so the size must
// travel with it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkValue(text);
  checkRecord(text);
  return 0;
}
