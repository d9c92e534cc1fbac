#include "core/link/link.h"

#include <array>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/link/readers.h"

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

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

base::Result<server::Server> dispatch(std::string_view link) {
  size_t sep = link.find("://");
  if (sep == std::string_view::npos) return base::Fail(ErrLinkNoScheme);
  std::string scheme = lowerASCII(link.substr(0, sep));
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
  if (std::string_view field = invalidUTF8Field(*parsed); !field.empty()) {
    return base::Fail(base::Error::New("link field " + std::string(field) + " is not valid UTF-8"));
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

std::string_view invalidUTF8Field(const server::Server& s) {
  const std::pair<std::string_view, const std::string*> plain[] = {
      {"name", &s.name},
      {"protocol", &s.protocol},
      {"address", &s.address},
      {"country", &s.country},
      {"uuid", &s.uuid},
      {"password", &s.password},
      {"username", &s.username},
      {"method", &s.method},
      {"security", &s.security},
      {"flow", &s.flow},
      {"link", &s.link},
      {"transport.type", &s.transport.type},
      {"transport.path", &s.transport.path},
      {"transport.host", &s.transport.host},
      {"transport.mode", &s.transport.mode},
      {"transport.service_name", &s.transport.service_name},
      {"tls.server_name", &s.tls.server_name},
      {"tls.fingerprint", &s.tls.fingerprint},
  };
  for (const auto& [label, value] : plain) {
    if (!base::ValidUTF8(*value)) return label;
  }
  auto all = [](std::initializer_list<const std::string*> values) {
    for (const std::string* v : values) {
      if (!base::ValidUTF8(*v)) return false;
    }
    return true;
  };
  for (const std::string& alpn : s.tls.alpn) {
    if (!base::ValidUTF8(alpn)) return "tls.alpn";
  }
  if (const auto& r = s.tls.reality) {
    if (!base::ValidUTF8(r->public_key)) return "tls.reality.public_key";
    if (!base::ValidUTF8(r->short_id)) return "tls.reality.short_id";
  }
  if (const auto& h = s.hysteria2) {
    if (!base::ValidUTF8(h->obfs_type)) return "hysteria2.obfs_type";
    if (!base::ValidUTF8(h->obfs_password)) return "hysteria2.obfs_password";
  }
  if (const auto& t = s.tuic) {
    if (!base::ValidUTF8(t->congestion_control)) return "tuic.congestion_control";
    if (!base::ValidUTF8(t->udp_relay_mode)) return "tuic.udp_relay_mode";
  }
  if (const auto& w = s.wireguard) {
    if (!base::ValidUTF8(w->private_key)) return "wireguard.private_key";
    if (!base::ValidUTF8(w->peer_public_key)) return "wireguard.peer_public_key";
    if (!base::ValidUTF8(w->pre_shared_key)) return "wireguard.pre_shared_key";
    for (const std::string& a : w->local_address) {
      if (!base::ValidUTF8(a)) return "wireguard.local_address";
    }
  }
  if (const auto& n = s.naive) {
    for (const auto& [header, value] : n->extra_headers) {
      if (!all({&header, &value})) return "naive.extra_headers";
    }
  }
  if (const auto& st = s.shadowtls) {
    if (!base::ValidUTF8(st->handshake_host)) return "shadowtls.handshake_host";
  }
  if (const auto& sn = s.snell) {
    if (!all({&sn->network, &sn->obfs_mode, &sn->obfs_host})) return "snell.options";
  }
  if (const auto& m = s.mieru) {
    if (!all({&m->profile, &m->transport, &m->multiplexing, &m->handshake_mode})) {
      return "mieru.options";
    }
  }
  return {};
}

}  // namespace quilo::link
