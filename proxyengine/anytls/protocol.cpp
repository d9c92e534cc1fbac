/*
 * Builds and reads the byte forms of a session (frames, the opening packet, settings text) and
 * turns a padding scheme's text into write sizes. Parse checks a whole scheme once, so SizesOf and
 * ShapePacket use its sizes without checking them again. ShapePacket asks SizesOf for a packet's
 * sizes, cuts the given bytes to them and fills gaps with kWaste frames from EncodeFrame. Nothing
 * but the default scheme is kept between calls, so the caller counts packets and passes the number
 * in.
 */
#include "proxyengine/anytls/protocol.h"

#include <openssl/evp.h>

#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/random.h"

namespace quilo::anytls {
namespace {

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000\n";

base::Error malformed(std::string_view why) {
  return base::Wrap(ErrProtocol, "%w: padding scheme: " + std::string(why));
}

// The whole text must be digits: from_chars stops at the first other character, so "20x" fails the
// end check, and a value past 32 bits fails through ec.
std::optional<uint32_t> number(std::string_view s) {
  uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The views point into s, which must outlive them. Empty pieces are kept: "a\n" gives "a" and "",
// so Parse skips blank lines, while parseSize refuses an empty size.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

base::Result<PaddingScheme::Size> parseSize(std::string_view item) {
  PaddingScheme::Size size;
  if (item == "c") {
    size.check = true;
    return size;
  }
  size_t dash = item.find('-');
  if (dash == std::string_view::npos) return base::Fail(malformed("size without a range"));
  auto lo = number(item.substr(0, dash));
  auto hi = number(item.substr(dash + 1));
  if (!lo || !hi) return base::Fail(malformed("size is not a number"));
  if (*lo > *hi) return base::Fail(malformed("range ends below its start"));
  // Zero is refused because SizesOf uses 0 for a check mark. As lo is at most hi, the bound on hi
  // also makes both casts below lossless.
  if (*lo == 0 || *hi > kMaxFrameData) return base::Fail(malformed("size out of range"));
  size.min = static_cast<uint16_t>(*lo);
  size.max = static_cast<uint16_t>(*hi);
  return size;
}

uint32_t randomBelow(uint32_t n) {
  auto bytes = base::RandomBytes(4);
  if (!bytes || n == 0) return 0;
  uint32_t v = 0;
  for (char c : *bytes) v = v << 8 | static_cast<uint8_t>(c);
  return v % n;
}

std::string waste(size_t total) {
  // total counts the header: 91 gives 7 header bytes and 84 zero bytes.
  size_t data = total > kHeaderSize ? total - kHeaderSize : 0;
  return EncodeFrame(Command::kWaste, 0, std::string(data, '\0'));
}

}  // namespace

std::string EncodeFrame(Command command, uint32_t stream, std::string_view data) {
  std::string f;
  f.reserve(kHeaderSize + data.size());
  f.push_back(static_cast<char>(command));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>(stream >> shift));
  f.push_back(static_cast<char>(data.size() >> 8));
  f.push_back(static_cast<char>(data.size()));
  f += data;
  return f;
}

base::Result<FrameHeader> DecodeHeader(std::string_view head) {
  if (head.size() < kHeaderSize)
    return base::Fail(base::Wrap(ErrProtocol, "%w: short frame header"));
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  // Command values run from 0 to 10 without a gap, so one comparison finds an unknown one; a
  // command added after kServerSettings needs this bound moved.
  if (p[0] > static_cast<uint8_t>(Command::kServerSettings)) {
    return base::Fail(base::Wrap(ErrProtocol, "%w: unknown command " + std::to_string(p[0])));
  }
  FrameHeader h;
  h.command = static_cast<Command>(p[0]);
  h.stream = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
  h.length = static_cast<uint16_t>(p[5] << 8 | p[6]);
  return h;
}

std::string AuthPacket(std::string_view password, size_t padding) {
  // Clamped before the length is written, so the two length bytes agree with the zeros appended.
  padding = std::min(padding, kMaxFrameData);
  std::string out = base::Sha256(password);
  out.push_back(static_cast<char>(padding >> 8));
  out.push_back(static_cast<char>(padding));
  out.append(padding, '\0');
  return out;
}

std::string ClientSettings(std::string_view scheme_text) {
  auto scheme = PaddingScheme::Parse(scheme_text);
  // A text that does not parse gives the default scheme's digest, not an error.
  std::string digest = scheme ? scheme->Digest() : PaddingScheme::Default().Digest();
  return "v=2\nclient=quilo\npadding-md5=" + digest;
}

std::optional<std::string> SettingsValue(std::string_view settings, std::string_view key) {
  for (std::string_view line : split(settings, '\n')) {
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && line.substr(0, eq) == key) {
      return std::string(line.substr(eq + 1));
    }
  }
  return std::nullopt;
}

base::Result<PaddingScheme> PaddingScheme::Parse(std::string_view text) {
  PaddingScheme s;
  s.text_ = std::string(text);
  std::vector<std::pair<uint32_t, std::vector<Size>>> lines;
  bool have_stop = false;
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(malformed("line without '='"));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "stop") {
      auto stop = number(value);
      if (!stop || *stop > kMaxStop) return base::Fail(malformed("stop out of range"));
      s.stop_ = *stop;
      have_stop = true;
      continue;
    }
    auto packet = number(key);
    if (!packet) return base::Fail(malformed("packet is not a number"));
    std::vector<Size> sizes;
    for (std::string_view item : split(value, ',')) {
      auto size = parseSize(item);
      if (!size) return base::Fail(size.error());
      sizes.push_back(*size);
    }
    lines.emplace_back(*packet, std::move(sizes));
  }
  if (!have_stop) return base::Fail(malformed("no stop"));
  s.packets_.resize(s.stop_);
  // Packets are placed only now because stop may come after them in the text. A packet listed
  // twice keeps its last sizes; one not listed stays empty.
  for (auto& [packet, sizes] : lines) {
    if (packet >= s.stop_) return base::Fail(malformed("packet at or past stop"));
    s.packets_[packet] = std::move(sizes);
  }
  return s;
}

const PaddingScheme& PaddingScheme::Default() {
  // Dereferenced unchecked, so an edited kDefaultScheme must still parse.
  static const PaddingScheme scheme = *Parse(kDefaultScheme);
  return scheme;
}

std::string PaddingScheme::Digest() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text_.data(), text_.size(), md, &n, EVP_md5(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

std::vector<int> PaddingScheme::SizesOf(uint32_t packet) const {
  std::vector<int> out;
  if (packet >= packets_.size()) return out;
  for (const Size& s : packets_[packet]) {
    if (s.check) {
      out.push_back(kCheck);
    } else {
      // The + 1 makes max reachable: 100-400 draws 0 to 300 and adds 100.
      out.push_back(s.min + static_cast<int>(randomBelow(uint32_t{s.max} - s.min + 1)));
    }
  }
  return out;
}

// With sizes 450, check, 700, check and 600 bytes, the first piece takes 450. The check mark finds
// 150 left and goes on; those 150 plus a 550-byte waste frame make the 700 piece, and the next
// check mark ends the packet. Without a check mark, sizes left after the bytes run out become
// pieces of pure padding.
std::vector<std::string> ShapePacket(const PaddingScheme& scheme, uint32_t n, std::string bytes) {
  std::vector<std::string> pieces;
  std::string_view rest = bytes;
  for (int size : scheme.SizesOf(n)) {
    if (size == PaddingScheme::kCheck) {
      if (rest.empty()) break;
      continue;
    }
    const size_t want = static_cast<size_t>(size);
    if (rest.size() > want) {
      pieces.emplace_back(rest.substr(0, want));
      rest.remove_prefix(want);
    } else if (!rest.empty()) {
      std::string piece(rest);
      // A gap too small for a frame header stays unfilled.
      if (want - rest.size() >= kHeaderSize) piece += waste(want - rest.size());
      pieces.push_back(std::move(piece));
      rest = {};
    } else {
      pieces.push_back(waste(want));
    }
  }
  if (!rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

}  // namespace quilo::anytls
