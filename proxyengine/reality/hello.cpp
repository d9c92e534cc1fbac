/*
 * Writes TLS ClientHello messages in the shape of a chosen browser and reads such messages back
 * into fields. When building, the shape picks a constant table and an extension order, placeholder
 * entries are replaced with GREASE values, and nested lengths are opened and closed around what
 * they cover. Parsing goes through the same layout with a reader whose results are checked, and
 * stops at the first malformed part. Both directions give the offset of the session id within the
 * message, so a caller can find it in the raw bytes.
 */
#include "proxyengine/reality/hello.h"

#include <algorithm>
#include <span>
#include <utility>

#include "proxyengine/reality/wire.h"

namespace quilo::reality {
namespace {

constexpr uint8_t kClientHelloType = 1;

// Extension numbers as they appear on the wire. The tables, the writer and the parser share them,
// and a number added to a table also needs a case in extensions(), or every hello of that shape
// fails to build. Padding is in no table because it depends on the finished length;
// BuildClientHello adds it.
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
  kRecordSizeLimit = 28,
  kSessionTicket = 35,
  kSupportedVersions = 43,
  kPskModes = 45,
  kKeyShare = 51,
  kRenegotiationInfo = 0xff01,
};

// Stands for a GREASE value in the tables below; each place gets a value of its own.
constexpr uint16_t kG = 0x0a0a;

// What a shape sends. Extensions are listed in the order sent; server_name and ALPN are left out
// when the HelloSpec has none; padding, when the shape pads, comes last.
struct ShapeTable {
  // The spans point at the constant arrays below, which live as long as the program, so a table
  // owns nothing. The order within each array is the order on the wire.
  std::span<const uint16_t> suites;
  std::span<const uint16_t> extensions;
  std::span<const uint16_t> groups;
  std::span<const uint16_t> signature_schemes;
  std::span<const uint16_t> versions;
  bool grease_share = false;  // a GREASE key share before the x25519 one
};

constexpr uint16_t kChromeSuites[] = {kG,     0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f,
                                      0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                                      0x009c, 0x009d, 0x002f, 0x0035};
// The two GREASE entries must stay at the ends: the shuffle for kRandomized moves only indexes 1
// to 13 of these 15. They share one placeholder here and get different values when written, as an
// extension type may not occur twice.
constexpr uint16_t kChromeExtensions[] = {kG,
                                          kServerName,
                                          kExtendedMasterSecret,
                                          kRenegotiationInfo,
                                          kSupportedGroups,
                                          kEcPointFormats,
                                          kSessionTicket,
                                          kAlpn,
                                          kStatusRequest,
                                          kSignatureAlgorithms,
                                          kSct,
                                          kKeyShare,
                                          kPskModes,
                                          kSupportedVersions,
                                          kG};
constexpr uint16_t kChromeGroups[] = {kG, kGroupX25519, 0x0017, 0x0018};
constexpr uint16_t kChromeSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503,
                                       0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t kChromeVersions[] = {kG, kTls13, kTls12};

constexpr uint16_t kFirefoxSuites[] = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                                       0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                                       0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr uint16_t kFirefoxExtensions[] = {kServerName,
                                           kExtendedMasterSecret,
                                           kRenegotiationInfo,
                                           kSupportedGroups,
                                           kEcPointFormats,
                                           kSessionTicket,
                                           kAlpn,
                                           kStatusRequest,
                                           kKeyShare,
                                           kSupportedVersions,
                                           kSignatureAlgorithms,
                                           kPskModes,
                                           kRecordSizeLimit};
constexpr uint16_t kFirefoxGroups[] = {kGroupX25519, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
constexpr uint16_t kFirefoxSchemes[] = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                        0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
constexpr uint16_t kFirefoxVersions[] = {kTls13, kTls12};

constexpr uint16_t kSafariSuites[] = {kG,     0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                                      0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                                      0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
constexpr uint16_t kSafariExtensions[] = {kG,
                                          kServerName,
                                          kExtendedMasterSecret,
                                          kRenegotiationInfo,
                                          kSupportedGroups,
                                          kEcPointFormats,
                                          kAlpn,
                                          kStatusRequest,
                                          kSignatureAlgorithms,
                                          kSct,
                                          kKeyShare,
                                          kPskModes,
                                          kSupportedVersions,
                                          kG};
constexpr uint16_t kSafariGroups[] = {kG, kGroupX25519, 0x0017, 0x0018, 0x0019};
constexpr uint16_t kSafariSchemes[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203,
                                       0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
constexpr uint16_t kSafariVersions[] = {kG, kTls13, kTls12, 0x0302, 0x0301};

constexpr uint16_t kAndroidSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c,
                                       0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013,
                                       0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
constexpr uint16_t kAndroidExtensions[] = {kServerName,
                                           kExtendedMasterSecret,
                                           kRenegotiationInfo,
                                           kSupportedGroups,
                                           kEcPointFormats,
                                           kSessionTicket,
                                           kAlpn,
                                           kStatusRequest,
                                           kSignatureAlgorithms,
                                           kKeyShare,
                                           kPskModes,
                                           kSupportedVersions};
constexpr uint16_t kAndroidGroups[] = {kGroupX25519, 0x0017, 0x0018};
constexpr uint16_t kAndroidVersions[] = {kTls13, kTls12};

constexpr ShapeTable kChrome{kChromeSuites,  kChromeExtensions, kChromeGroups,
                             kChromeSchemes, kChromeVersions,   true};
constexpr ShapeTable kFirefox{kFirefoxSuites,  kFirefoxExtensions, kFirefoxGroups,
                              kFirefoxSchemes, kFirefoxVersions,   false};
constexpr ShapeTable kSafari{kSafariSuites,  kSafariExtensions, kSafariGroups,
                             kSafariSchemes, kSafariVersions,   true};
// Uses Chrome's signature schemes, so a change to that array changes this shape too.
constexpr ShapeTable kAndroid{kAndroidSuites, kAndroidExtensions, kAndroidGroups,
                              kChromeSchemes, kAndroidVersions,   false};

// The seed repeats when the index runs past its end: with 4 bytes, index 13 reads byte 1. An empty
// seed acts as all zeros, which makes the choices fixed.
uint8_t seedByte(const std::string& seed, size_t i) {
  return seed.empty() ? 0 : static_cast<uint8_t>(seed[i % seed.size()]);
}

// The table of a fixed shape (kRandom resolved through the seed), and the extension order: the
// table's, or for kRandomized the chrome order with everything between its GREASE ends shuffled.
const ShapeTable& tableOf(Shape shape, const std::string& seed, std::vector<uint16_t>* order) {
  // Shapes without a case of their own, such as kEdge, k360, kQq and kRandomized, keep the Chrome
  // table.
  const ShapeTable* t = &kChrome;
  switch (shape) {
    case Shape::kFirefox:
      t = &kFirefox;
      break;
    case Shape::kSafari:
    case Shape::kIos:
      t = &kSafari;
      break;
    case Shape::kAndroid:
      t = &kAndroid;
      break;
    case Shape::kRandom: {
      static constexpr const ShapeTable* kPick[] = {&kChrome, &kFirefox, &kSafari, &kAndroid};
      // Seed byte 6 gives 6 % 4 = 2, the Safari table. The same seed picks the same table each
      // time.
      t = kPick[seedByte(seed, 0) % std::size(kPick)];
      break;
    }
    default:
      break;
  }
  // The order is a copy, so shuffling it leaves the shared constant table alone.
  order->assign(t->extensions.begin(), t->extensions.end());
  if (shape == Shape::kRandomized && order->size() > 3) {
    // A Fisher-Yates shuffle from the back. j falls in 1 to i, so neither index 0 nor the last one
    // is touched. With 15 entries the first i is 13; a seed byte of 30 gives j = 1 + 30 % 13 = 5,
    // and entries 13 and 5 change places.
    for (size_t i = order->size() - 2; i > 1; --i) {
      const size_t j = 1 + seedByte(seed, i) % i;
      std::swap((*order)[i], (*order)[j]);
    }
  }
  return *t;
}

// A GREASE value (0x?a?a) from a seed byte and a step, so that the hello's values differ.
uint16_t grease(uint8_t seed, int step) {
  // Only the high half of the seed byte counts, and each step adds one to it, wrapping at 16. Seed
  // 0x37 with step 1 gives 0x4a4a; seed 0xf3 with step 1 wraps to 0x0a0a. Steps less than 16 apart
  // thus give different values for one seed.
  const uint8_t hi = static_cast<uint8_t>(((seed + 0x10 * step) & 0xf0) | 0x0a);
  return static_cast<uint16_t>(hi << 8 | hi);
}

// Writes the extensions in the given order and returns false if a length doesn't fit, a protocol
// name is empty or a type has no case. It carries on after a failure, so the caller must drop the
// output when the result is false.
bool extensions(WireWriter& w, const HelloSpec& s, const ShapeTable& t,
                const std::vector<uint16_t>& order, uint8_t g0, uint8_t g1) {
  bool ok = true;
  auto ext = [&](uint16_t type, auto&& body) {
    w.U16(type);
    size_t h = w.Open(2);
    body();
    // Close comes first in the expression so that it runs even when ok is already false; the other
    // way round, an opened length would be left unclosed.
    ok = w.Close(h) && ok;
  };
  // A length-prefixed block without a type, for the lists inside an extension; width is the size
  // of the length field in bytes.
  auto vec = [&](int width, auto&& body) {
    size_t h = w.Open(width);
    body();
    ok = w.Close(h) && ok;
  };
  // Used for both the group list and the key share, because a client may only send a share for a
  // group it lists. Step 1 sets it apart from the cipher suite value at step 0 and the version
  // value at step 2.
  const uint16_t group_grease = grease(g0, 1);
  auto list16 = [&](std::span<const uint16_t> values, uint16_t grease_value) {
    for (uint16_t v : values) w.U16(v == kG ? grease_value : v);
  };
  int greases = 0;
  for (uint16_t type : order) {
    switch (type) {
      case kG:
        // The first GREASE extension is empty, a later one carries one byte.
        if (greases++ == 0) {
          ext(grease(g1, 0), [] {});
        } else {
          ext(grease(g1, 1), [&] { w.U8(0); });
        }
        break;
      case kServerName:
        if (s.server_name.empty()) break;
        // Three lengths are nested here. A 9-byte name gives a name length of 9, a list length of
        // 12 with the kind byte and the name's own length, and an extension length of 14.
        ext(kServerName, [&] {
          vec(2, [&] {
            w.U8(0);
            vec(2, [&] { w.Bytes(s.server_name); });
          });
        });
        break;
      // These say all they have to by being present: a type and a zero length, four bytes each.
      case kExtendedMasterSecret:
      case kSessionTicket:
      case kSct:
        ext(type, [] {});
        break;
      case kRenegotiationInfo:
        // The zero is the length of an empty value, which is what a first handshake on a
        // connection sends.
        ext(type, [&] { w.U8(0); });
        break;
      case kSupportedGroups:
        ext(type, [&] { vec(2, [&] { list16(t.groups, group_grease); }); });
        break;
      case kEcPointFormats:
        ext(type, [&] { vec(1, [&] { w.U8(0); }); });
        break;
      case kAlpn:
        if (s.alpn.empty()) break;
        ext(kAlpn, [&] {
          vec(2, [&] {
            for (const std::string& p : s.alpn) {
              // An empty protocol name isn't allowed in ALPN, and parseExtension refuses one as
              // well. A name over 255 bytes doesn't fit the one-byte length.
              if (p.empty()) ok = false;
              vec(1, [&] { w.Bytes(p); });
            }
          });
        });
        break;
      case kStatusRequest:
        // Asks for an OCSP response, with an empty responder list and no request extensions.
        ext(type, [&] {
          w.U8(1);
          w.U16(0);
          w.U16(0);
        });
        break;
      case kSignatureAlgorithms:
        // The scheme tables hold no GREASE placeholder, so the 0 is never written.
        ext(type, [&] { vec(2, [&] { list16(t.signature_schemes, 0); }); });
        break;
      case kKeyShare:
        ext(type, [&] {
          vec(2, [&] {
            // The GREASE share carries a single byte, as no key exchange is meant to use it. It
            // takes 5 bytes and the x25519 share 36, so the list is 41 bytes long with it and 36
            // without.
            if (t.grease_share) {
              w.U16(group_grease);
              vec(2, [&] { w.U8(0); });
            }
            w.U16(kGroupX25519);
            vec(2, [&] { w.Bytes(s.x25519_share); });
          });
        });
        break;
      case kPskModes:
        ext(type, [&] { vec(1, [&] { w.U8(1); }); });
        break;
      case kSupportedVersions:
        // This list has a one-byte length, unlike the groups and signature schemes with two.
        // Safari's five versions give a length of 10.
        ext(type, [&] { vec(1, [&] { list16(t.versions, grease(g0, 2)); }); });
        break;
      case kRecordSizeLimit:
        ext(type, [&] { w.U16(0x4001); });
        break;
      default:
        ok = false;  // a table names an extension this builder cannot write
        break;
    }
  }
  return ok;
}

}  // namespace

base::Result<Shape> ShapeOf(std::string_view fingerprint) {
  // Names must match exactly, including case. An empty name means Chrome, and the Chrome variants
  // listed here all get the plain Chrome shape.
  static constexpr std::pair<std::string_view, Shape> kNames[] = {
      {"", Shape::kChrome},
      {"chrome", Shape::kChrome},
      {"chrome_psk", Shape::kChrome},
      {"chrome_psk_shuffle", Shape::kChrome},
      {"chrome_padding_psk_shuffle", Shape::kChrome},
      {"chrome_pq", Shape::kChrome},
      {"chrome_pq_psk", Shape::kChrome},
      {"firefox", Shape::kFirefox},
      {"safari", Shape::kSafari},
      {"ios", Shape::kIos},
      {"android", Shape::kAndroid},
      {"edge", Shape::kEdge},
      {"360", Shape::k360},
      {"qq", Shape::kQq},
      {"random", Shape::kRandom},
      {"randomized", Shape::kRandomized},
  };
  for (const auto& [name, shape] : kNames) {
    if (name == fingerprint) return shape;
  }
  return base::Fail(base::Wrap(ErrUnknownFingerprint, "%w \"" + std::string(fingerprint) + "\""));
}

base::Result<BuiltHello> BuildClientHello(const HelloSpec& s) {
  // The random and the share are written as they come, so a wrong size would shift or spoil the
  // fields after them. A session id may be shorter than the limit, even empty.
  if (s.random.size() != kRandomSize || s.session_id.size() > kSessionIdSize ||
      s.x25519_share.size() != 32) {
    return base::Fail(base::Wrap(ErrHello, "%w: a part has the wrong size"));
  }
  // Without seed bytes the GREASE values are fixed: 0x0a0a for the suite, and 0x4a4a and 0x5a5a
  // for the extensions.
  const uint8_t g0 = s.grease.size() > 0 ? static_cast<uint8_t>(s.grease[0]) : 0;
  const uint8_t g1 = s.grease.size() > 1 ? static_cast<uint8_t>(s.grease[1]) : 0x40;
  std::vector<uint16_t> order;
  const ShapeTable& table = tableOf(s.shape, s.order_seed, &order);
  WireWriter w;
  BuiltHello out;
  w.U8(kClientHelloType);
  // The three-byte length covers everything after it, so it stays open until the extensions are
  // closed.
  size_t body = w.Open(3);
  // The version field stays at TLS 1.2, as TLS 1.3 requires; the versions really offered are in
  // the supported_versions extension.
  w.U16(kTls12);
  w.Bytes(s.random);
  w.U8(static_cast<uint8_t>(s.session_id.size()));
  // Taken after the length byte, so it points at the id itself. With a 32-byte random that is 1 +
  // 3 + 2 + 32 + 1 = 39.
  out.session_id_offset = w.size();
  w.Bytes(s.session_id);
  size_t suites = w.Open(2);
  for (uint16_t c : table.suites) w.U16(c == kG ? grease(g0, 0) : c);
  // The result needs no check: the longest table has 21 suites, 42 bytes, far below what two bytes
  // can count.
  w.Close(suites);
  // One compression method, null, which is all that TLS 1.3 permits.
  w.U8(1);
  w.U8(0);
  size_t exts = w.Open(2);
  bool ok = extensions(w, s, table, order, g0, g1);
  // Hellos of 256 to 511 bytes are padded to 512: some middleboxes choke on those sizes.
  const size_t len = w.size();
  // Depends on the length alone, not on the shape. The extension's own header takes 4 bytes, so at
  // 300 bytes the gap of 212 is filled by 208 zeros. With a gap under 5 a single zero is sent and
  // the result passes 512 a little: 510 becomes 515. This has to happen before the extension block
  // is closed, so that its length counts the padding.
  if (len > 0xff && len < 0x200) {
    size_t pad = 0x200 - len;
    pad = pad >= 5 ? pad - 4 : 1;
    w.U16(kPadding);
    size_t h = w.Open(2);
    w.Bytes(std::string(pad, '\0'));
    ok = w.Close(h) && ok;
  }
  // The inner length is closed before the outer one that contains it.
  ok = w.Close(exts) && w.Close(body) && ok;
  if (!ok) return base::Fail(base::Wrap(ErrHello, "%w: a part does not fit its length"));
  out.message = std::move(w.str());
  return out;
}

namespace {

// Reads one extension body into h and returns false if it is malformed. Unknown types are accepted
// unread, as TLS asks of a receiver, which also lets GREASE through. In the types read here, bytes
// left over after the list count as malformed.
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
        // Kind 0 is a host name. The first non-empty one is kept; later names are still checked
        // for form but otherwise ignored.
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
    case kSupportedGroups:
    case kSignatureAlgorithms: {
      auto list = r.Vector(2);
      // The even size is what allows the loop below to use each U16 without a check: while bytes
      // are left, there are at least two.
      if (!list || !r.empty() || list->size() % 2 != 0) return false;
      WireReader values(*list);
      auto& into = type == kSupportedGroups ? h.supported_groups : h.signature_algorithms;
      while (!values.empty()) into.push_back(*values.U16());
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
        // Only the first x25519 share is kept, and it must be exactly 32 bytes. Shares of other
        // groups may have any length and are passed over, so the one-byte GREASE share that some
        // shapes send causes no failure.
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
  // The stated length must match the rest of the input exactly, so both a cut-off message and one
  // followed by more data are refused. A 512-byte message must state 508.
  if (!type || *type != kClientHelloType || !len || *len != r.left()) return bad("not one hello");
  ParsedHello h;
  auto version = r.U16();
  auto random = r.Bytes(kRandomSize);
  auto id_len = r.U8();
  if (!version || !random || !id_len || *id_len > kSessionIdSize) return bad("short header");
  h.legacy_version = *version;
  h.random = std::string(*random);
  // Must be read between the length byte and the id, to give the same offset that BuildClientHello
  // records.
  h.session_id_offset = r.OffsetIn(message);
  auto id = r.Bytes(*id_len);
  auto suites = r.Vector(2);
  auto compression = r.Vector(1);
  // All the reads above are checked together before their values are used. An even suite size
  // makes the unchecked U16 reads below sound, as in parseExtension. The compression list must not
  // be empty, but its contents are neither examined nor kept.
  if (!id || !suites || suites->size() % 2 != 0 || !compression || compression->empty()) {
    return bad("malformed suites or compression");
  }
  // Fields are copied into strings, so this one doesn't depend on the input staying alive.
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
    // Checked before the body is read, so a second list can't be added to the first one's entries.
    // Unknown types count too, and h.extensions keeps the order of arrival.
    if (std::find(h.extensions.begin(), h.extensions.end(), *ext_type) != h.extensions.end()) {
      return bad("repeated extension");
    }
    h.extensions.push_back(*ext_type);
    if (!parseExtension(*ext_type, *data, h)) return bad("malformed extension body");
  }
  return h;
}

}  // namespace quilo::reality
