// WireGuard links ("wg", "wireguard") and AmneziaWG links ("awg", "amneziawg"), which are WireGuard
// links with nine obfuscation parameters more. Every parameter may be given once, under one of
// its spellings: a second value, or a second spelling, is refused rather than guessed between.
#include <array>

#include "base/netaddr.h"
#include "service/link/readers.h"

namespace quilo::link {
namespace {

base::Error ambiguousParameter() {
  return base::Error::New("wireguard link has an ambiguous parameter");
}

// The value of the one key of keys that is present (even with an empty value), or "" when none
// is; a key given twice, or two of the keys, fail.
base::Result<std::string_view> singleQueryValue(const QueryValues& values,
                                                std::initializer_list<std::string_view> keys) {
  // The result is a view, so callers copy it into a std::string before they store it.
  std::string_view found;
  bool present = false;
  for (std::string_view key : keys) {
    std::vector<std::string_view> all = values.All(key);
    if (all.empty()) continue;
    // The flag catches a second spelling and the size catches a repeated key. Values are not
    // compared, so publickey=a&publicKey=a fails too.
    if (present || all.size() > 1) return base::Fail(ambiguousParameter());
    present = true;
    found = all.front();
  }
  return found;
}

// An interface address as a CIDR text: a bare address gets /32 or /128, a prefix is checked. The
// text is kept as written.
base::Result<std::string> normalizeLocalAddress(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    auto ip = base::IpAddress::Parse(text);
    // A zone has no place in a prefix: "fe80::1%2/128" would not read back.
    if (!ip || ip->scope_id() != 0) {
      return base::Fail(base::Error::New("wireguard local address is not a valid IP"));
    }
    return std::string(text) + (ip->IsV4() ? "/32" : "/128");
  }
  if (!base::IpPrefix::Parse(text)) {
    return base::Fail(base::Error::New("wireguard local address is not a valid CIDR"));
  }
  return std::string(text);
}

// Checks the ranges and the rules between fields: jmax may equal jmin but not be below it, and
// with s1 at 50 an s2 of 106 fails because 50 + 56 = 106. One message covers every failure.
base::Error validateAmneziaWG(const server::AmneziaWGOptions& a) {
  bool ok = a.jc >= 4 && a.jc <= 12 && a.jmin >= 1 && a.jmax >= a.jmin && a.jmax <= 1279 &&
            a.s1 >= 1 && a.s1 <= 1132 && a.s2 >= 1 && a.s2 <= 1188 && a.s2 != a.s1 + 56;
  const std::array<uint32_t, 4> headers = {a.h1, a.h2, a.h3, a.h4};
  // Compares each header with those before it, which covers each pair once. The ok in both loop
  // conditions keeps the first failure from being overwritten by a later comparison that passes.
  for (size_t i = 0; ok && i < headers.size(); ++i) {
    ok = headers[i] >= 5 && headers[i] <= 2147483647;
    for (size_t j = 0; ok && j < i; ++j) ok = headers[i] != headers[j];
  }
  if (!ok) return base::Error::New("amneziawg link has invalid obfuscation parameters");
  return {};
}

}  // namespace

// Fills the options step by step and returns at the first failure, so the order of the steps
// decides which error a link with several faults reports. parseAmneziaWG calls this first and
// builds on its result.
base::Result<server::Server> parseWireGuard(const URI& uri, std::string_view link) {
  auto hp = hostPort(uri);
  if (!hp) return base::Fail(hp.error());
  // Base64 keys may hold '+', so this reading of the query has to keep that character as it is.
  QueryValues values = rawQueryValues(uri.raw_query);
  server::WireGuardOptions w;

  const std::initializer_list<std::string_view> kPrivateKeys = {"private_key", "privatekey",
                                                                "privateKey"};
  // Userinfo that is present, even when empty, together with any private key parameter, even an
  // empty one, is refused. The key has one source or the other.
  if (uri.userinfo) {
    for (std::string_view key : kPrivateKeys) {
      if (values.Has(key)) {
        return base::Fail(base::Error::New("wireguard link has ambiguous credentials"));
      }
    }
    w.private_key = uri.userinfo->username;
  }
  // Also reached with empty userinfo, but then the check above has ruled out a query key, so the
  // link ends at the missing key error below.
  if (w.private_key.empty()) {
    auto key = singleQueryValue(values, kPrivateKeys);
    if (!key) return base::Fail(key.error());
    w.private_key = std::string(*key);
  }
  if (w.private_key.empty()) {
    return base::Fail(base::Error::New("wireguard link has no private key"));
  }

  // An absent peer key and an empty one both come back as "" and share the error below.
  auto peer = singleQueryValue(
      values, {"publickey", "public_key", "publicKey", "peer_public_key", "peerPublicKey"});
  if (!peer) return base::Fail(peer.error());
  if (peer->empty()) return base::Fail(base::Error::New("wireguard link has no peer public key"));
  w.peer_public_key = std::string(*peer);

  auto addresses = singleQueryValue(values, {"address", "local_address", "localAddress"});
  if (!addresses) return base::Fail(addresses.error());
  // Addresses keep the order of the link, and one bad entry refuses the whole link.
  for (const std::string& text : splitList(*addresses)) {
    auto cidr = normalizeLocalAddress(text);
    if (!cidr) return base::Fail(cidr.error());
    w.local_address.push_back(std::move(*cidr));
  }
  // Catches an absent parameter as well as a list with no entries in it, such as ",".
  if (w.local_address.empty()) {
    return base::Fail(base::Error::New("wireguard link has no local address"));
  }

  // Optional: absent and empty both leave the key empty.
  auto psk = singleQueryValue(values, {"presharedkey", "pre_shared_key", "preSharedKey"});
  if (!psk) return base::Fail(psk.error());
  w.pre_shared_key = std::string(*psk);

  // Has is asked first because singleQueryValue returns "" for both absent and empty. An absent
  // mtu keeps the default, while "mtu=" is an error. A repeated mtu leaves number unset and so
  // reports an invalid mtu, not an ambiguous parameter.
  if (values.Has("mtu")) {
    auto mtu = singleQueryValue(values, {"mtu"});
    std::optional<uint64_t> number;
    if (mtu) number = parseUnsigned(*mtu, 65535);
    if (!number || *number == 0) return base::Fail(base::Error::New("wireguard mtu is invalid"));
    w.mtu = static_cast<int64_t>(*number);
  }

  auto reserved = singleQueryValue(values, {"reserved"});
  if (!reserved) return base::Fail(reserved.error());
  // Unlike mtu, an empty value here counts as absent and leaves the list empty.
  if (!reserved->empty()) {
    std::vector<std::string> entries = splitList(*reserved);
    if (entries.size() != 3) {
      return base::Fail(base::Error::New(
          "wireguard reserved parameter must be exactly 3 comma-separated integers"));
    }
    // Each entry must fit one byte: 255 passes, while 256 and -2 are refused.
    for (const std::string& entry : entries) {
      auto byte = parseSigned(entry);
      if (!byte || *byte < 0 || *byte > 255) {
        return base::Fail(
            base::Error::New("wireguard reserved parameter must contain integers in range 0-255"));
      }
      w.reserved.push_back(*byte);
    }
  }

  // The record is built only after every parameter has passed.
  server::Server s =
      uriRecord(server::Protocol::kWireGuard, uri, std::move(hp->host), hp->port, link);
  s.wireguard = std::move(w);
  return s;
}

// The WireGuard part is parsed first, so its errors come before those of the nine extra
// parameters. The query is then read a second time for those nine.
base::Result<server::Server> parseAmneziaWG(const URI& uri, std::string_view link) {
  auto s = parseWireGuard(uri, link);
  if (!s) return s;
  QueryValues values = rawQueryValues(uri.raw_query);
  // The first five are 16-bit, the four header values 32-bit.
  constexpr std::array<std::string_view, 9> kKeys = {"jc", "jmin", "jmax", "s1", "s2",  //
                                                     "h1", "h2",   "h3",   "h4"};
  // Values sit in the order of kKeys, and the initializer of a below picks them by index.
  // Reordering the keys means changing those indexes and the i < 5 limit as well.
  std::array<uint64_t, 9> v{};
  for (size_t i = 0; i < kKeys.size(); ++i) {
    auto text = singleQueryValue(values, {kKeys[i]});
    if (!text) return base::Fail(text.error());
    // Absent and empty are the same here: all nine parameters are required.
    if (text->empty()) {
      return base::Fail(base::Error::New("amneziawg link has incomplete obfuscation parameters"));
    }
    // The limit follows the width of the field, so jc=65536 is refused here and not cut to 0 by
    // the cast below.
    auto number = parseUnsigned(*text, i < 5 ? 0xffff : 0xffffffff);
    if (!number) {
      return base::Fail(base::Error::New("amneziawg link has invalid obfuscation parameters"));
    }
    v[i] = *number;
  }
  // The casts lose nothing after the limits above, and they are needed because brace
  // initialization does not allow narrowing.
  auto u16 = [](uint64_t x) { return static_cast<uint16_t>(x); };
  auto u32 = [](uint64_t x) { return static_cast<uint32_t>(x); };
  server::AmneziaWGOptions a{u16(v[0]), u16(v[1]), u16(v[2]), u16(v[3]), u16(v[4]),
                             u32(v[5]), u32(v[6]), u32(v[7]), u32(v[8])};
  if (base::Error err = validateAmneziaWG(a)) return base::Fail(err);
  // Replaces the kWireGuard set by parseWireGuard. The WireGuard options stay in the record beside
  // the new ones.
  s->protocol = server::Protocol::kAmneziaWG;
  s->amneziawg = a;
  return s;
}

}  // namespace quilo::link
