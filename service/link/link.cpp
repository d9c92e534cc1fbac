#include "service/link/link.h"

#include <array>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "service/link/readers.h"

namespace quilo::link {
namespace {

// One row per accepted scheme, with one of its two parsers set. A raw row's parser reads the link
// text itself; a URI row's parser gets the link read as a URI first.
struct SchemeRow {
  std::string_view scheme;
  RawParser raw;
  URIParser uri;
};

// clang-format off
constexpr std::array kSchemes = {
    SchemeRow{"ss", parseShadowsocks, nullptr},
    SchemeRow{"vmess", parseVMess, nullptr},
    SchemeRow{"vless", nullptr, parseVLESS},
    SchemeRow{"trojan", nullptr, parseTrojan},
    SchemeRow{"shadowtls", nullptr, parseShadowTLS},
    SchemeRow{"snell", nullptr, parseSnell},
    SchemeRow{"anytls", nullptr, parseAnyTLS},
    SchemeRow{"hy2", nullptr, parseHysteria2},
    SchemeRow{"hysteria2", nullptr, parseHysteria2},
    SchemeRow{"tuic", nullptr, parseTUIC},
    SchemeRow{"naive", nullptr, parseNaive},
    SchemeRow{"naive+https", nullptr, parseNaive},
    SchemeRow{"naive+quic", nullptr, parseNaive},
    SchemeRow{"wg", nullptr, parseWireGuard},
    SchemeRow{"wireguard", nullptr, parseWireGuard},
    SchemeRow{"awg", nullptr, parseAmneziaWG},
    SchemeRow{"amneziawg", nullptr, parseAmneziaWG},
    SchemeRow{"mierus", nullptr, parseMieru},
    SchemeRow{"http", nullptr, parseProxy},
    SchemeRow{"https", nullptr, parseProxy},
    SchemeRow{"socks", nullptr, parseProxy},
    SchemeRow{"socks5", nullptr, parseProxy},
};
// clang-format on

const SchemeRow* findScheme(std::string_view scheme) {
  for (const SchemeRow& row : kSchemes) {
    if (row.scheme == scheme) return &row;
  }
  return nullptr;
}

base::Result<server::Server> dispatch(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return base::Fail(ErrLinkNoScheme);
  std::string scheme = base::AsciiLowered(link.substr(0, sep));
  const SchemeRow* row = findScheme(scheme);
  if (row != nullptr && row->raw != nullptr) return row->raw(link);
  auto uri = ParseURI(link);
  if (!uri) return base::Fail(uri.error());
  if (row == nullptr) return base::Fail(ErrLinkUnknownScheme);
  return row->uri(*uri, link);
}

}  // namespace

base::Result<server::Server> Parse(std::string_view link) {
  link = base::TrimUnicodeSpace(link);
  if (link.empty()) return base::Fail(base::Error::New("empty link"));
  auto parsed = dispatch(link);
  if (!parsed) return parsed;
  parsed->country = extractCountryFlag(parsed->name);
  // Checked here, on the result every reader returns, so that no reader can leave a field out.
  if (std::string field = server::InvalidUTF8Field(*parsed); !field.empty()) {
    return base::Fail(base::Error::New("link field " + field + " is not valid UTF-8"));
  }
  return parsed;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  using base::Base64Alphabet;
  using base::Base64Padding;
  text = base::TrimUnicodeSpace(text);
  constexpr std::pair<Base64Alphabet, Base64Padding> kForms[] = {
      {Base64Alphabet::kStandard, Base64Padding::kPadded},
      {Base64Alphabet::kStandard, Base64Padding::kUnpadded},
      {Base64Alphabet::kUrl, Base64Padding::kPadded},
      {Base64Alphabet::kUrl, Base64Padding::kUnpadded},
  };
  base::Result<std::string> decoded;
  for (const auto& [alphabet, padding] : kForms) {
    decoded = base::Base64Decode(text, alphabet, padding);
    if (decoded) break;
  }
  return decoded;
}

std::string extractCountryFlag(std::string_view name) {
  name = base::TrimUnicodeSpace(name);
  // A regional indicator U+1F1E6..U+1F1FF is F0 9F 87 A6..BF in UTF-8; it stands for 'A'..'Z'.
  auto letterAt = [&](size_t i) -> char {
    if (i + 4 > name.size()) return 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(name[i + k]); };
    if (b(0) != 0xF0 || b(1) != 0x9F || b(2) != 0x87 || b(3) < 0xA6 || b(3) > 0xBF) return 0;
    return static_cast<char>('A' + (b(3) - 0xA6));
  };
  auto flagAt = [&](size_t i) -> std::string {
    char a = letterAt(i);
    char b = letterAt(i + 4);
    if (a == 0 || b == 0) return {};
    return std::string{a, b};
  };
  if (name.size() < 8) return {};
  if (std::string flag = flagAt(0); !flag.empty()) return flag;
  return flagAt(name.size() - 8);
}

}  // namespace quilo::link
