/*
 * Translates between the protocol's bytes and plain structs, without doing any I/O. Lengths are
 * QUIC variable-length integers, and readField applies a cap to each length-prefixed field. The
 * stream decoders are given everything received so far and return an unfinished result until the
 * bytes suffice, while malformed input is an error. For UDP, FragmentUdp cuts a message into
 * encoded datagrams, and DecodeUdpMessage followed by Reassembler::Add puts it together again. The
 * Reassembler is the only part that keeps state between calls.
 */
#include "proxyengine/hysteria2/protocol.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

#include "base/random.h"

namespace quilo::hysteria2 {
namespace {

base::Error protocolError(std::string_view what) {
  return base::Wrap(ErrProtocol, std::string(what) + ": %w");
}

// Random bytes for a padding field; they only need to look random.
std::string paddingBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// A random padding header value of 64 to 512 characters that need no escaping.
base::Result<std::string> paddingValue() {
  auto r = base::RandomBytes(2);
  if (!r) return base::Fail(r.error());
  const size_t n =
      64 + ((static_cast<uint8_t>((*r)[0]) << 8 | static_cast<uint8_t>((*r)[1])) % 449);
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = paddingBytes(n);
  // The alphabet's closing NUL is left out of the count, so the index runs from 0 to 61 and no NUL
  // gets into the header.
  for (char& c : bytes) c = kAlphabet[static_cast<uint8_t>(c) % (sizeof(kAlphabet) - 1)];
  return bytes;
}

// A length-prefixed field at data[pos]: nothing when data ends first, an error past cap.
base::Result<std::optional<std::string_view>> readField(std::string_view data, size_t& pos,
                                                        size_t cap, std::string_view what) {
  // ReadVarint moves pos past the length even if the field itself then turns out to be cut short.
  // Callers give up on the whole attempt in that case and start again from the beginning with more
  // data.
  std::optional<uint64_t> n = ReadVarint(data, pos);
  if (!n) return std::optional<std::string_view>();
  // Checked before asking whether the bytes have arrived, so an oversized length fails at once
  // instead of making the caller wait for data.
  if (*n > cap) return base::Fail(protocolError(std::string(what) + " too long"));
  // Compares with what is left instead of adding to pos, so a huge length cannot overflow the sum.
  if (data.size() - pos < *n) return std::optional<std::string_view>();
  std::string_view field = data.substr(pos, *n);
  pos += *n;
  return std::optional<std::string_view>(field);
}

}  // namespace

// Writes v in the shortest of 1, 2, 4 or 8 bytes, highest byte first, with the size in the top two
// bits. 300 needs two bytes: 0x012C with tag 1 becomes 0x412C, sent as 41 2C. v must be below
// 2^62, because the eight-byte form keeps its top two bits for the tag.
void AppendVarint(std::string& out, uint64_t v) {
  auto put = [&](int bytes, uint64_t tag) {
    const uint64_t x = v | (tag << (8 * bytes - 2));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(x >> (8 * i)));
  };
  if (v < 64) {
    put(1, 0);
  } else if (v < 16384) {
    put(2, 1);
  } else if (v < (uint64_t{1} << 30)) {
    put(4, 2);
  } else {
    put(8, 3);
  }
}

// The top two bits of the first byte give the length as a power of two. For 41 2C they are 01, so
// two bytes are read: 0x41 & 0x3f is 1, and 1 << 8 | 0x2C is 300. When bytes are missing, pos
// stays where it was. Longer forms than needed are accepted.
std::optional<uint64_t> ReadVarint(std::string_view data, size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  const size_t len = size_t{1} << (static_cast<uint8_t>(data[pos]) >> 6);
  if (data.size() - pos < len) return std::nullopt;
  uint64_t v = static_cast<uint8_t>(data[pos]) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | static_cast<uint8_t>(data[pos + i]);
  pos += len;
  return v;
}

// rx is sent as decimal text. The padding length is random, so requests with the same password
// differ in size.
base::Result<Headers> AuthRequestHeaders(std::string_view password, uint64_t rx) {
  auto padding = paddingValue();
  if (!padding) return base::Fail(padding.error());
  return Headers{{kAuthHeader, std::string(password)},
                 {kCcRxHeader, std::to_string(rx)},
                 {kPaddingHeader, std::move(*padding)}};
}

// Any status but kAuthOkStatus is a refusal, whatever the headers say. Unknown headers are passed
// over, and if a header is repeated, its last readable value counts.
base::Result<AuthAnswer> ReadAuthAnswer(int status, const Headers& headers) {
  if (status != kAuthOkStatus) {
    return base::Fail(base::Wrap(ErrAuthRefused, "status " + std::to_string(status) + ": %w"));
  }
  AuthAnswer a;
  for (const auto& [name, value] : headers) {
    if (name == kUdpHeader) {
      a.udp = value == "true";
    } else if (name == kCcRxHeader) {
      if (value == "auto") {
        a.rx_auto = true;
        continue;
      }
      uint64_t rx = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rx);
      // The number must fill the whole value: "100" is taken, while "100x" or a number too large
      // for 64 bits leaves rx as it was, without an error.
      if (ec == std::errc() && end == value.data() + value.size()) a.rx = rx;
    }
  }
  return a;
}

// The first header of that name wins. Without one the result is an empty string, not an error.
std::string AuthPasswordOf(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name == kAuthHeader) return value;
  }
  return {};
}

base::Result<Headers> AuthAnswerHeaders(bool udp) {
  auto padding = paddingValue();
  if (!padding) return base::Fail(padding.error());
  return Headers{{kUdpHeader, udp ? "true" : "false"},
                 {kCcRxHeader, "auto"},
                 {kPaddingHeader, std::move(*padding)}};
}

// A colon in the host marks an IPv6 address, which needs brackets to keep the port apart: "::1"
// and 53 give "[::1]:53", which SplitAddress takes apart again.
std::string JoinAddress(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

base::Result<std::pair<std::string, uint16_t>> SplitAddress(std::string_view address) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own.
  // "[::1]:53" splits into "[::1]" and "53", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(protocolError("address has no port"));
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return base::Fail(protocolError("address has an unbracketed IPv6 host"));
  }
  uint16_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Parsing into 16 bits makes 65536 an out-of-range error, and the end check rejects trailing
  // text such as "80a". Port 0 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return base::Fail(protocolError("address port is not a number"));
  }
  if (host.empty()) return base::Fail(protocolError("address has no host"));
  return std::pair<std::string, uint16_t>(std::string(host), p);
}

// Lays out type, address length, address, padding length and padding. The limits are the ones
// DecodeTcpRequest applies, so what is encoded here is not refused there for its size.
base::Result<std::string> EncodeTcpRequest(std::string_view address, size_t padding) {
  if (address.size() > kMaxAddressLength || padding > kMaxPaddingLength) {
    return base::Fail(protocolError("request too long"));
  }
  std::string out;
  AppendVarint(out, kTcpRequestType);
  AppendVarint(out, address.size());
  out += address;
  AppendVarint(out, padding);
  out += paddingBytes(padding);
  return out;
}

base::Result<std::string> EncodeTcpResponse(bool ok, std::string_view message, size_t padding) {
  if (message.size() > kMaxMessageLength || padding > kMaxPaddingLength) {
    return base::Fail(protocolError("response too long"));
  }
  // The status byte is 0 for success and 1 for refusal, the reverse of the bool.
  std::string out(1, ok ? '\0' : '\x01');
  AppendVarint(out, message.size());
  out += message;
  AppendVarint(out, padding);
  out += paddingBytes(padding);
  return out;
}

// An early return of r means that more bytes are needed; the caller tries again with a longer
// buffer. The fields are filled only once the padding is there too, and used then tells where the
// stream's own data begins.
base::Result<TcpRequest> DecodeTcpRequest(std::string_view data) {
  TcpRequest r;
  size_t pos = 0;
  std::optional<uint64_t> type = ReadVarint(data, pos);
  if (!type) return r;
  if (*type != kTcpRequestType) return base::Fail(protocolError("unknown stream request type"));
  auto address = readField(data, pos, kMaxAddressLength, "address");
  if (!address) return base::Fail(address.error());
  if (!*address) return r;
  auto padding = readField(data, pos, kMaxPaddingLength, "padding");
  if (!padding) return base::Fail(padding.error());
  if (!*padding) return r;
  r.complete = true;
  r.used = pos;
  r.address = std::string(**address);
  return r;
}

base::Result<TcpResponse> DecodeTcpResponse(std::string_view data) {
  TcpResponse r;
  if (data.empty()) return r;
  const uint8_t status = static_cast<uint8_t>(data[0]);
  // Known from the first byte, so an unknown status fails without waiting for the rest.
  if (status > 1) return base::Fail(protocolError("unknown stream status"));
  size_t pos = 1;
  auto message = readField(data, pos, kMaxMessageLength, "message");
  if (!message) return base::Fail(message.error());
  if (!*message) return r;
  auto padding = readField(data, pos, kMaxPaddingLength, "padding");
  if (!padding) return base::Fail(padding.error());
  if (!*padding) return r;
  r.complete = true;
  r.used = pos;
  r.ok = status == 0;
  r.message = std::string(**message);
  return r;
}

// The header is session (4 bytes), packet (2), fragment (1) and fragment count (1), highest byte
// first. The payload has no length of its own and runs to the end of the datagram.
std::string EncodeUdpMessage(const UdpMessage& m) {
  std::string out;
  out.reserve(kUdpFixedHeader + 2 + m.address.size() + m.payload.size());
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(m.session >> (8 * i)));
  out.push_back(static_cast<char>(m.packet >> 8));
  out.push_back(static_cast<char>(m.packet));
  out.push_back(static_cast<char>(m.fragment));
  out.push_back(static_cast<char>(m.fragment_count));
  AppendVarint(out, m.address.size());
  out += m.address;
  out += m.payload;
  return out;
}

base::Result<UdpMessage> DecodeUdpMessage(std::span<const uint8_t> datagram) {
  std::string_view data(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  if (data.size() < kUdpFixedHeader) return base::Fail(protocolError("short udp message"));
  UdpMessage m;
  for (int i = 0; i < 4; ++i) m.session = (m.session << 8) | datagram[i];
  m.packet = static_cast<uint16_t>(datagram[4] << 8 | datagram[5]);
  m.fragment = datagram[6];
  m.fragment_count = datagram[7];
  // Reassembler::Add uses fragment as an index into a list of fragment_count parts, so this check
  // is what keeps that access in range.
  if (m.fragment_count == 0 || m.fragment >= m.fragment_count) {
    return base::Fail(protocolError("udp fragment out of place"));
  }
  size_t pos = kUdpFixedHeader;
  auto address = readField(data, pos, kMaxAddressLength, "udp address");
  if (!address) return base::Fail(address.error());
  // A datagram arrives whole or not at all, so a field that is cut short is an error here, unlike
  // in the stream decoders.
  if (!*address) return base::Fail(protocolError("short udp message"));
  m.address = std::string(**address);
  m.payload = std::string(data.substr(pos));
  return m;
}

base::Result<std::vector<std::string>> FragmentUdp(uint32_t session, uint16_t packet,
                                                   std::string_view address,
                                                   std::string_view payload, size_t max_datagram) {
  UdpMessage m{session, packet, 0, 1, std::string(address), {}};
  // Encoding with an empty payload measures the exact overhead, including the address length. It
  // is the same for all fragments, because only one-byte fields change between them.
  const size_t header = EncodeUdpMessage(m).size();
  if (header >= max_datagram) return base::Fail(protocolError("udp address fills the datagram"));
  const size_t room = max_datagram - header;
  const size_t count = payload.empty() ? 1 : (payload.size() + room - 1) / room;
  // The count travels in one byte, so 255 fragments are the most a message can have.
  if (count > 255) return base::Fail(protocolError("udp message too large"));
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    m.fragment = static_cast<uint8_t>(i);
    m.fragment_count = static_cast<uint8_t>(count);
    m.payload = std::string(payload.substr(std::min(i * room, payload.size()), room));
    out.push_back(EncodeUdpMessage(m));
  }
  return out;
}

// Collects fragments by session and packet number, in any order of arrival, and returns the
// message once the last missing part is in. A message that was never cut passes straight through
// and takes no slot.
std::optional<UdpMessage> Reassembler::Add(UdpMessage m) {
  if (m.fragment_count <= 1) return m;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.session == m.session && p.packet == m.packet;
  });
  if (it == pending_.end()) {
    // Messages that lost a fragment would stay forever, so a full table drops the entry that was
    // started first to make room.
    if (pending_.size() == kMaxPending) pending_.pop_front();
    pending_.push_back({m.session, m.packet, m.fragment_count, 0,
                        std::vector<std::optional<std::string>>(m.fragment_count), m.address});
    it = std::prev(pending_.end());
  }
  // A fragment that disagrees about the count, or repeats a part already held, is dropped. Without
  // the repeat check, have could reach count while a part is still empty, and joining the parts
  // below would read a missing value.
  if (it->count != m.fragment_count || it->parts[m.fragment]) return std::nullopt;
  it->parts[m.fragment] = std::move(m.payload);
  if (++it->have < it->count) return std::nullopt;
  // The result carries fragment 0 of 1, like a message that was never cut. Its address comes from
  // whichever fragment arrived first; those of the others are not compared.
  UdpMessage whole{it->session, it->packet, 0, 1, std::move(it->address), {}};
  for (auto& part : it->parts) whole.payload += *part;
  pending_.erase(it);
  return whole;
}

}  // namespace quilo::hysteria2
