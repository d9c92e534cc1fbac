// libFuzzer target: Parse over arbitrary bytes returns a record or an error and nothing else (no
// crash, leak, undefined behaviour or escaping exception). A parsed record must also be one the
// rest of the system can hold: it has a host and a port, it keys, and it has a JSON form that
// reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "service/link/link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = quilo::link::Parse(text);
  if (!parsed) return 0;
  const quilo::server::Server& s = *parsed;
  if (s.address.empty() || s.port == 0 || s.link != quilo::base::TrimUnicodeSpace(text)) {
    __builtin_trap();
  }
  (void)s.Key();
  (void)s.Variant();
  // Parse checks every text field for UTF-8, so every record it returns has a JSON form.
  auto json = s.MarshalJSON();
  if (!json) __builtin_trap();
  quilo::server::Server back;
  if (back.UnmarshalJSON(*json) || !(back == s)) __builtin_trap();
  return 0;
}
