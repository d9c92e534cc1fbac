/*
 * Turns TUIC commands into bytes and back, derives and compares the tokens that Authenticate
 * carries, and cuts UDP packets into fragments and joins them again. Both decoding entry points
 * run the same parser, takeCommand, over a Source, which is either a buffer or a stream. A Packet
 * command is only a header here: FragmentPacket appends the payload behind it, and on the way in
 * the caller cuts the payload out and hands it to Reassembler::Add. The Reassembler alone keeps
 * state between calls; it reads no clock, so its caller passes the time.
 */
#include "proxyengine/tuic/protocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace quilo::tuic {
namespace {

// The text becomes part of the format string, so keep percent signs out of it; the callers here
// pass fixed text and decimal numbers.
base::Error protocolError(const std::string& why) { return base::Wrap(ErrProtocol, "%w: " + why); }

// High byte first: 443 (0x01BB) goes out as 01 BB. takeU16 and takePacket read the same order.
void putU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Where the decoder takes its bytes from: a buffer, or a stream read exactly as far as needed.
class Source {
 public:
  virtual ~Source() = default;
  // Exactly n bytes into out; ErrTruncated (or the stream's failure) when they do not come.
  virtual base::Error Take(uint8_t* out, size_t n) = 0;
};

// Reads from a buffer it does not own, which has to outlive it.
class SpanSource : public Source {
 public:
  explicit SpanSource(std::span<const uint8_t> in) : in_(in) {}
  base::Error Take(uint8_t* out, size_t n) override {
    // at_ never passes the buffer's size, so the subtraction cannot wrap, as at_ + n could for a
    // huge n. A Take that fails consumes nothing.
    if (in_.size() - at_ < n) return ErrTruncated;
    std::memcpy(out, in_.data() + at_, n);
    at_ += n;
    return {};
  }
  // After a whole command, this is the offset at which a packet's payload begins.
  size_t taken() const { return at_; }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

// Reads one command from a stream. It never asks for more than the bytes still wanted, so whatever
// follows the command stays in the reader. Make a new one per command, as taken_ decides how an
// end of stream is reported.
class ReaderSource : public Source {
 public:
  explicit ReaderSource(base::ByteReader& r) : r_(r) {}
  base::Error Take(uint8_t* out, size_t n) override {
    for (size_t done = 0; done < n;) {
      auto got = r_.ReadSome(std::span(reinterpret_cast<char*>(out) + done, n - done));
      if (!got) return got.error();
      // An end before the command's first byte is a stream that finished between commands
      // (ErrEnd); after that it cut a command short. taken_ counts over all Takes, so an end
      // between two fields is also ErrTruncated.
      if (*got == 0) return taken_ == 0 ? ErrEnd : ErrTruncated;
      done += *got;
      taken_ += *got;
    }
    return {};
  }

 private:
  base::ByteReader& r_;
  size_t taken_ = 0;
};

base::Result<uint16_t> takeU16(Source& s) {
  uint8_t b[2];
  if (base::Error err = s.Take(b, 2)) return base::Fail(err);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

base::Result<uint8_t> takeU8(Source& s) {
  uint8_t b = 0;
  if (base::Error err = s.Take(&b, 1)) return base::Fail(err);
  return b;
}

base::Result<Address> takeAddress(Source& s) {
  auto type = takeU8(s);
  if (!type) return base::Fail(type.error());
  socks5::Address a;
  switch (static_cast<AddressType>(*type)) {
    case AddressType::kNone:
      // This form is the type byte alone: no port follows, so it must return before the port is
      // read.
      return Address();
    case AddressType::kIpv4: {
      std::array<uint8_t, 4> b{};
      if (base::Error err = s.Take(b.data(), b.size())) return base::Fail(err);
      a.ip = base::IpAddress::V4(b);
      break;
    }
    case AddressType::kIpv6: {
      std::array<uint8_t, 16> b{};
      if (base::Error err = s.Take(b.data(), b.size())) return base::Fail(err);
      a.ip = base::IpAddress::V6(b);
      break;
    }
    case AddressType::kDomain: {
      auto n = takeU8(s);
      if (!n) return base::Fail(n.error());
      // A length of 0 would otherwise leave neither a name nor an IP address in the result.
      if (*n == 0) return base::Fail(protocolError("empty domain name"));
      a.domain.resize(*n);
      if (base::Error err = s.Take(reinterpret_cast<uint8_t*>(a.domain.data()), *n)) {
        return base::Fail(err);
      }
      break;
    }
    default:
      return base::Fail(protocolError("unknown address type " + std::to_string(*type)));
  }
  auto port = takeU16(s);
  if (!port) return base::Fail(port.error());
  a.port = *port;
  return Address(std::move(a));
}

// Reads the header only. The fragment's p.size bytes come next and are the caller's to take;
// whether count, index and address agree is checked in Reassembler::Add.
base::Result<Packet> takePacket(Source& s) {
  Packet p;
  uint8_t fixed[8];
  if (base::Error err = s.Take(fixed, sizeof fixed)) return base::Fail(err);
  p.assoc_id = static_cast<uint16_t>(fixed[0] << 8 | fixed[1]);
  p.packet_id = static_cast<uint16_t>(fixed[2] << 8 | fixed[3]);
  p.fragment_total = fixed[4];
  p.fragment_id = fixed[5];
  p.size = static_cast<uint16_t>(fixed[6] << 8 | fixed[7]);
  auto a = takeAddress(s);
  if (!a) return base::Fail(a.error());
  p.address = std::move(*a);
  return p;
}

base::Result<Command> takeCommand(Source& s) {
  uint8_t head[2];
  if (base::Error err = s.Take(head, 2)) return base::Fail(err);
  if (head[0] != kVersion) {
    return base::Fail(protocolError("version " + std::to_string(head[0]) + " is not 5"));
  }
  switch (static_cast<CommandType>(head[1])) {
    case CommandType::kAuthenticate: {
      Authenticate a;
      if (base::Error err = s.Take(a.uuid.bytes.data(), a.uuid.bytes.size())) {
        return base::Fail(err);
      }
      if (base::Error err = s.Take(a.token.data(), a.token.size())) return base::Fail(err);
      return Command(a);
    }
    case CommandType::kConnect: {
      auto a = takeAddress(s);
      if (!a) return base::Fail(a.error());
      // The "none" address is valid in a Packet's later fragments, but a stream needs a target.
      // The check also makes the double dereference below valid.
      if (!*a) return base::Fail(protocolError("connect without an address"));
      return Command(Connect{std::move(**a)});
    }
    case CommandType::kPacket: {
      auto p = takePacket(s);
      if (!p) return base::Fail(p.error());
      return Command(std::move(*p));
    }
    case CommandType::kDissociate: {
      auto id = takeU16(s);
      if (!id) return base::Fail(id.error());
      return Command(Dissociate{*id});
    }
    case CommandType::kHeartbeat:
      return Command(Heartbeat{});
  }
  // Reached for a type byte that matches no case, since the switch has no default.
  return base::Fail(protocolError("unknown command " + std::to_string(head[1])));
}

}  // namespace

// The variant's index is the type byte on the wire, so the order of Command's alternatives must
// match the values of CommandType. Reordering either one alone changes what Encode sends.
CommandType TypeOf(const Command& c) { return static_cast<CommandType>(c.index()); }

base::Result<std::string> EncodeAddress(const Address& address) {
  std::string out;
  if (!address) {
    out.push_back(static_cast<char>(AddressType::kNone));
    return out;
  }
  if (address->IsDomain()) {
    // The length goes out as a single byte, so a longer name would be cut to a wrong length.
    if (address->domain.size() > 255) return base::Fail(protocolError("domain name too long"));
    out.push_back(static_cast<char>(AddressType::kDomain));
    out.push_back(static_cast<char>(address->domain.size()));
    out += address->domain;
  } else if (address->ip.valid()) {
    // An IPv4 address mapped into IPv6 goes out in the 4-byte IPv4 form.
    const base::IpAddress ip = address->ip.Unmap();
    out.push_back(static_cast<char>(ip.IsV4() ? AddressType::kIpv4 : AddressType::kIpv6));
    out.append(reinterpret_cast<const char*>(ip.bytes().data()), ip.IsV4() ? 4 : 16);
  } else {
    return base::Fail(protocolError("address is neither a name nor an IP address"));
  }
  putU16(out, address->port);
  return out;
}

base::Result<std::string> Encode(const Command& c) {
  // Braces make a string of these two characters; parentheses would mean a count and a fill
  // character. A Heartbeat has no branch below, as these two bytes are all of it.
  std::string out{static_cast<char>(kVersion), static_cast<char>(TypeOf(c))};
  // The visitor returns nothing, so a failed address is carried out of it here, and the partly
  // built string is then discarded.
  base::Error err;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Authenticate>) {
          out.append(reinterpret_cast<const char*>(v.uuid.bytes.data()), v.uuid.bytes.size());
          out.append(reinterpret_cast<const char*>(v.token.data()), v.token.size());
        } else if constexpr (std::is_same_v<T, Connect>) {
          auto a = tuic::EncodeAddress(Address(v.target));
          if (a)
            out += *a;
          else
            err = a.error();
        } else if constexpr (std::is_same_v<T, Packet>) {
          putU16(out, v.assoc_id);
          putU16(out, v.packet_id);
          out.push_back(static_cast<char>(v.fragment_total));
          out.push_back(static_cast<char>(v.fragment_id));
          putU16(out, v.size);
          auto a = tuic::EncodeAddress(v.address);
          if (a)
            out += *a;
          else
            err = a.error();
        } else if constexpr (std::is_same_v<T, Dissociate>) {
          putU16(out, v.assoc_id);
        }
      },
      c);
  if (err) return base::Fail(err);
  return out;
}

// Bytes past the command are no error: the count in the result tells the caller where they start.
// Empty input gives ErrTruncated, where ReadCommand at the end of a stream gives ErrEnd.
base::Result<Decoded> Decode(std::span<const uint8_t> in) {
  SpanSource s(in);
  auto c = takeCommand(s);
  if (!c) return base::Fail(c.error());
  return Decoded{std::move(*c), s.taken()};
}

base::Result<Command> ReadCommand(base::ByteReader& reader) {
  ReaderSource s(reader);
  return takeCommand(s);
}

base::Result<Token> DeriveToken(const ExportFn& exporter, const base::Uuid& uuid,
                                std::string_view password) {
  // The label is the uuid's raw bytes, not its text form, and the password is the context. Both
  // ends must feed the exporter the same way or their tokens differ.
  const std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  auto km =
      exporter(label, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()),
               kTokenSize);
  if (!km) return base::Fail(base::Wrap(km.error(), "tuic token: %w"));
  // Keeps the copy below from running past the token's fixed array.
  if (km->size() != kTokenSize) return base::Fail(protocolError("keying material of another size"));
  Token t{};
  std::copy(km->begin(), km->end(), t.begin());
  // A plain memset on memory about to be freed may be optimised away; this call is not.
  OPENSSL_cleanse(km->data(), km->size());
  return t;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guessed token was right.
bool TokensEqual(const Token& a, const Token& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::vector<std::string>> FragmentPacket(uint16_t assoc_id, uint16_t packet_id,
                                                      const socks5::Address& address,
                                                      std::span<const uint8_t> payload,
                                                      size_t max_size) {
  // The limit matches the one Reassembler::Add puts on a whole packet, and lets each fragment's
  // size fit its 16-bit field.
  if (payload.size() > 0xFFFF) return base::Fail(protocolError("packet over 65535 bytes"));
  // The headers' sizes: the first fragment's carries the address, the later ones' do not.
  auto first = Encode(Packet{assoc_id, packet_id, 1, 0, 0, Address(address)});
  if (!first) return base::Fail(first.error());
  auto later_header = Encode(Packet{assoc_id, packet_id, 1, 0, 0, std::nullopt});
  if (!later_header) return base::Fail(later_header.error());
  const size_t later = later_header->size();
  const size_t first_room = max_size > first->size() ? max_size - first->size() : 0;
  const size_t later_room = max_size > later ? max_size - later : 0;
  // The first header is the longer one, as it holds an address, so room in the first fragment
  // means room in the later ones, and the division below never has a zero divisor. An empty
  // payload still yields one fragment, of size 0.
  if (first_room == 0 && !payload.empty()) {
    return base::Fail(protocolError("datagrams too small to carry a packet"));
  }
  // The first fragment, plus the rest divided by later_room and rounded up. With an IPv4 address
  // the headers take 17 and 11 bytes, so at max_size 1200 the rooms are 1183 and 1189; a payload
  // of 3000 leaves 1817, which needs 2 more, and the fragments carry 1183, 1189 and 628 bytes.
  size_t total = 1;
  if (payload.size() > first_room)
    total += (payload.size() - first_room + later_room - 1) / later_room;
  // Count and index are one byte each on the wire.
  if (total > 255) return base::Fail(protocolError("packet needs more than 255 fragments"));

  std::vector<std::string> out;
  size_t at = 0;
  for (size_t i = 0; i < total; ++i) {
    const size_t n = std::min(payload.size() - at, i == 0 ? first_room : later_room);
    Packet f{assoc_id,
             packet_id,
             static_cast<uint8_t>(total),
             static_cast<uint8_t>(i),
             static_cast<uint16_t>(n),
             i == 0 ? Address(address) : Address()};
    // Cannot fail: the same address was encoded above to measure the first header.
    std::string bytes = *Encode(f);
    bytes.append(reinterpret_cast<const char*>(payload.data() + at), n);
    at += n;
    out.push_back(std::move(bytes));
  }
  return out;
}

// Every removal goes through here, so that bytes_ stays the sum of the held fragments' sizes. The
// iterator, and references into its entry, are invalid afterwards.
void Reassembler::erase(std::map<Key, Partial>::iterator it) {
  bytes_ -= it->second.bytes;
  packets_.erase(it);
}

// Age runs from the fragment that arrived first; later ones do not renew it.
void Reassembler::expire(base::MonoTime now) {
  for (auto it = packets_.begin(); it != packets_.end();) {
    auto next = std::next(it);
    if (now - it->second.first > limits_.max_age) erase(it);
    it = next;
  }
}

// Evicts the packets begun longest ago until both limits hold, counting one more packet if adding
// is set. The packet under keep is never evicted, so the result is false when nothing else is left
// and the new bytes still do not fit. Evictions made before that are not undone.
bool Reassembler::makeRoom(const Key& keep, bool adding, size_t more) {
  while (packets_.size() + (adding ? 1 : 0) > limits_.max_packets ||
         bytes_ + more > limits_.max_bytes) {
    auto oldest = packets_.end();
    for (auto it = packets_.begin(); it != packets_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == packets_.end() || it->second.first < oldest->second.first) oldest = it;
    }
    if (oldest == packets_.end()) return false;
    erase(oldest);
  }
  return true;
}

// Takes fragments in any order and gives the datagram with the one that completes it, an empty
// optional until then. A fragment that contradicts its own header or its packet is an error, and
// also discards what was held under the same ids.
base::Result<std::optional<Datagram>> Reassembler::Add(const Packet& h,
                                                       std::span<const uint8_t> data,
                                                       base::MonoTime now) {
  const Key key{h.assoc_id, h.packet_id};
  auto fail = [&](const std::string& why) -> base::Result<std::optional<Datagram>> {
    if (auto it = packets_.find(key); it != packets_.end()) erase(it);
    return base::Fail(protocolError(why));
  };
  if (h.fragment_total == 0) return fail("fragment count 0");
  if (h.fragment_id >= h.fragment_total) return fail("fragment index past its count");
  if (data.size() != h.size) return fail("fragment data of another size than its header's");
  if (h.fragment_id == 0 && !h.address) return fail("first fragment without an address");
  if (h.fragment_id != 0 && h.address) return fail("later fragment with an address");
  // An index below 1 can only be 0, and fragment 0 was just shown to have an address, so the
  // dereference is valid. Nothing is stored, so the limits do not apply.
  if (h.fragment_total == 1) {
    return std::optional<Datagram>(
        Datagram{h.assoc_id, *h.address, std::vector<uint8_t>(data.begin(), data.end())});
  }
  // Runs before the lookup, so that a packet id used again after max_age starts a new packet
  // instead of joining stale fragments.
  expire(now);
  auto it = packets_.find(key);
  if (it != packets_.end()) {
    if (it->second.total != h.fragment_total)
      return fail("fragment count differs from its packet's");
    // A repeat must not raise got, or the packet would count as complete with a part still empty.
    if (it->second.parts[h.fragment_id]) return std::optional<Datagram>();  // seen before
    if (it->second.bytes + data.size() > 0xFFFF) return fail("packet over 65535 bytes");
  }
  // The iterator stays valid across this call: erasing from a std::map invalidates only the erased
  // entry, and this key is spared.
  if (!makeRoom(key, it == packets_.end(), data.size())) {
    if (it != packets_.end()) erase(it);  // no room even for this packet alone
    return std::optional<Datagram>();
  }
  if (it == packets_.end()) {
    Partial p;
    p.total = h.fragment_total;
    p.first = now;
    p.parts.resize(h.fragment_total);
    it = packets_.emplace(key, std::move(p)).first;
  }
  Partial& p = it->second;
  if (h.address) p.address = *h.address;
  p.parts[h.fragment_id].emplace(data.begin(), data.end());
  p.bytes += data.size();
  bytes_ += data.size();
  // Repeats were turned away above, so got equal to total means that each part is filled, fragment
  // 0 with the address among them.
  if (++p.got < p.total) return std::optional<Datagram>();
  Datagram d{h.assoc_id, std::move(p.address), {}};
  d.payload.reserve(p.bytes);
  for (auto& part : p.parts) d.payload.insert(d.payload.end(), part->begin(), part->end());
  // Last, because p refers into this entry.
  erase(it);
  return std::optional<Datagram>(std::move(d));
}

// Keys sort by association first, so all packets of one association lie side by side from
// {assoc_id, 0} on.
void Reassembler::Drop(uint16_t assoc_id) {
  for (auto it = packets_.lower_bound({assoc_id, 0});
       it != packets_.end() && it->first.first == assoc_id;) {
    auto next = std::next(it);
    erase(it);
    it = next;
  }
}

}  // namespace quilo::tuic
