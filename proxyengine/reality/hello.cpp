#include "proxyengine/reality/hello.h"

#include <algorithm>

#include "proxyengine/reality/wire.h"

namespace quilo::reality {
namespace {

constexpr uint8_t kClientHelloType = 1;

enum Ext : uint16_t {
  kServerName = 0,
  kStatusRequest = 5,
  kSupportedGroups = 10,
  kEcPointFormats = 11,
  kSignatureAlgorithms = 13,
  kAlpn = 16,
  kSct = 18,
  kPadding = 21,
  kExtendedMasterSecret = 23,
  kSessionTicket = 35,
  kSupportedVersions = 43,
  kPskModes = 45,
  kKeyShare = 51,
  kRenegotiationInfo = 0xff01,
};

constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr uint16_t kSignatureSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503,
                                          0x0805, 0x0501, 0x0806, 0x0601};

// A GREASE value (0x?a?a) from a seed byte and a step, so that the hello's values differ.
uint16_t grease(uint8_t seed, int step) {
  const uint8_t hi = static_cast<uint8_t>(((seed + 0x10 * step) & 0xf0) | 0x0a);
  return static_cast<uint16_t>(hi << 8 | hi);
}

bool extensions(WireWriter& w, const HelloSpec& s, uint8_t g0, uint8_t g1) {
  bool ok = true;
  auto ext = [&](uint16_t type, auto&& body) {
    w.U16(type);
    size_t h = w.Open(2);
    body();
    ok = w.Close(h) && ok;
  };
  auto vec = [&](int width, auto&& body) {
    size_t h = w.Open(width);
    body();
    ok = w.Close(h) && ok;
  };
  const uint16_t group_grease = grease(g0, 1);
  ext(grease(g1, 0), [] {});
  if (!s.server_name.empty()) {
    ext(kServerName, [&] {
      vec(2, [&] {
        w.U8(0);
        vec(2, [&] { w.Bytes(s.server_name); });
      });
    });
  }
  ext(kExtendedMasterSecret, [] {});
  ext(kRenegotiationInfo, [&] { w.U8(0); });
  ext(kSupportedGroups, [&] {
    vec(2, [&] {
      for (uint16_t g : {group_grease, kGroupX25519, uint16_t{0x0017}, uint16_t{0x0018}}) w.U16(g);
    });
  });
  ext(kEcPointFormats, [&] { vec(1, [&] { w.U8(0); }); });
  ext(kSessionTicket, [] {});
  if (!s.alpn.empty()) {
    ext(kAlpn, [&] {
      vec(2, [&] {
        for (const std::string& p : s.alpn) {
          if (p.empty()) ok = false;
          vec(1, [&] { w.Bytes(p); });
        }
      });
    });
  }
  ext(kStatusRequest, [&] {
    w.U8(1);
    w.U16(0);
    w.U16(0);
  });
  ext(kSignatureAlgorithms, [&] {
    vec(2, [&] {
      for (uint16_t a : kSignatureSchemes) w.U16(a);
    });
  });
  ext(kSct, [] {});
  ext(kKeyShare, [&] {
    vec(2, [&] {
      w.U16(group_grease);
      vec(2, [&] { w.U8(0); });
      w.U16(kGroupX25519);
      vec(2, [&] { w.Bytes(s.x25519_share); });
    });
  });
  ext(kPskModes, [&] { vec(1, [&] { w.U8(1); }); });
  ext(kSupportedVersions, [&] {
    vec(1, [&] {
      for (uint16_t v : {grease(g0, 2), kTls13, kTls12}) w.U16(v);
    });
  });
  ext(grease(g1, 1), [&] { w.U8(0); });
  return ok;
}

}  // namespace

base::Result<BuiltHello> BuildClientHello(const HelloSpec& s) {
  if (s.random.size() != kRandomSize || s.session_id.size() > kSessionIdSize ||
      s.x25519_share.size() != 32) {
    return base::Fail(base::Wrap(ErrHello, "%w: a part has the wrong size"));
  }
  const uint8_t g0 = s.grease.size() > 0 ? static_cast<uint8_t>(s.grease[0]) : 0;
  const uint8_t g1 = s.grease.size() > 1 ? static_cast<uint8_t>(s.grease[1]) : 0x40;
  WireWriter w;
  BuiltHello out;
  w.U8(kClientHelloType);
  size_t body = w.Open(3);
  w.U16(kTls12);
  w.Bytes(s.random);
  w.U8(static_cast<uint8_t>(s.session_id.size()));
  out.session_id_offset = w.size();
  w.Bytes(s.session_id);
  size_t suites = w.Open(2);
  w.U16(grease(g0, 0));
  for (uint16_t c : kSuites) w.U16(c);
  w.Close(suites);
  w.U8(1);
  w.U8(0);
  size_t exts = w.Open(2);
  bool ok = extensions(w, s, g0, g1);
  // Hellos of 256 to 511 bytes are padded to 512: some middleboxes choke on those sizes.
  const size_t len = w.size();
  if (len > 0xff && len < 0x200) {
    size_t pad = 0x200 - len;
    pad = pad >= 5 ? pad - 4 : 1;
    w.U16(kPadding);
    size_t h = w.Open(2);
    w.Bytes(std::string(pad, '\0'));
    ok = w.Close(h) && ok;
  }
  ok = w.Close(exts) && w.Close(body) && ok;
  if (!ok) return base::Fail(base::Wrap(ErrHello, "%w: a part does not fit its length"));
  out.message = std::move(w.str());
  return out;
}

namespace {

bool parseExtension(uint16_t type, std::string_view data, ParsedHello& h) {
  WireReader r(data);
  switch (type) {
    case kServerName: {
      auto list = r.Vector(2);
      if (!list || !r.empty()) return false;
      WireReader names(*list);
      while (!names.empty()) {
        auto kind = names.U8();
        auto name = names.Vector(2);
        if (!kind || !name) return false;
        if (*kind == 0 && h.server_name.empty()) h.server_name = std::string(*name);
      }
      return true;
    }
    case kAlpn: {
      auto list = r.Vector(2);
      if (!list || !r.empty()) return false;
      WireReader protos(*list);
      while (!protos.empty()) {
        auto p = protos.Vector(1);
        if (!p || p->empty()) return false;
        h.alpn.emplace_back(*p);
      }
      return true;
    }
    case kSupportedVersions: {
      auto list = r.Vector(1);
      if (!list || !r.empty() || list->size() % 2 != 0) return false;
      WireReader versions(*list);
      while (!versions.empty()) h.supported_versions.push_back(*versions.U16());
      return true;
    }
    case kKeyShare: {
      auto list = r.Vector(2);
      if (!list || !r.empty()) return false;
      WireReader shares(*list);
      while (!shares.empty()) {
        auto group = shares.U16();
        auto key = shares.Vector(2);
        if (!group || !key) return false;
        if (*group == kGroupX25519 && h.x25519_share.empty()) {
          if (key->size() != 32) return false;
          h.x25519_share = std::string(*key);
        }
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace

base::Result<ParsedHello> ParseClientHello(std::string_view message) {
  auto bad = [](const char* why) {
    return base::Fail(base::Wrap(ErrHello, std::string("%w: ") + why));
  };
  WireReader r(message);
  auto type = r.U8();
  auto len = r.Int(3);
  if (!type || *type != kClientHelloType || !len || *len != r.left()) return bad("not one hello");
  ParsedHello h;
  auto version = r.U16();
  auto random = r.Bytes(kRandomSize);
  auto id_len = r.U8();
  if (!version || !random || !id_len || *id_len > kSessionIdSize) return bad("short header");
  h.legacy_version = *version;
  h.random = std::string(*random);
  h.session_id_offset = r.OffsetIn(message);
  auto id = r.Bytes(*id_len);
  auto suites = r.Vector(2);
  auto compression = r.Vector(1);
  if (!id || !suites || suites->size() % 2 != 0 || !compression || compression->empty()) {
    return bad("malformed suites or compression");
  }
  h.session_id = std::string(*id);
  WireReader sr(*suites);
  while (!sr.empty()) h.cipher_suites.push_back(*sr.U16());
  if (r.empty()) return h;  // no extensions at all
  auto exts = r.Vector(2);
  if (!exts || !r.empty()) return bad("malformed extensions");
  WireReader er(*exts);
  while (!er.empty()) {
    auto ext_type = er.U16();
    auto data = er.Vector(2);
    if (!ext_type || !data) return bad("malformed extension");
    if (std::find(h.extensions.begin(), h.extensions.end(), *ext_type) != h.extensions.end()) {
      return bad("repeated extension");
    }
    h.extensions.push_back(*ext_type);
    if (!parseExtension(*ext_type, *data, h)) return bad("malformed extension body");
  }
  return h;
}

}  // namespace quilo::reality
