// The commands of the TUIC version 5 protocol over QUIC, and their addresses: the pieces its
// client (the engine's outbound) and our test peer share.
//
// Every command starts with the version byte (5) and a command byte:
//   Authenticate  uuid (16 bytes), token (32 bytes)       on a unidirectional stream
//   Connect       address                                 opens a bidirectional stream; the
//                                                         stream's bytes follow
//   Packet        association id (2), packet id (2), fragment count (1), fragment index (1),
//                 size (2), address, then size bytes     as a datagram ("native") or alone on a
//                                                         unidirectional stream ("quic")
//   Dissociate    association id (2)                      on a unidirectional stream
//   Heartbeat     nothing                                 as a datagram
// Numbers are big-endian. An address is a type byte, then: nothing (0xFF, "none": a Packet
// fragment after the first), a length byte and that many name bytes (0), 4 bytes (1) or 16
// bytes (2) of an IP address; a port (2 bytes) follows every type but none.
//
// The token proves the password without sending it: the TLS session's exported keying material
// with the uuid's 16 bytes as label and the password as context (the server derives the same
// from its own session, so a token is worth nothing on another connection).
//
// Failure: malformed input is ErrProtocol (ErrTruncated, which wraps it, when more bytes would
// be needed); nothing here does I/O beyond the reader it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "base/uuid.h"
#include "proxyengine/socks5/protocol.h"

namespace quilo::tuic {

inline const base::Error ErrProtocol = base::Error::New("tuic protocol error");
// The input ended inside a command (wraps ErrProtocol).
inline const base::Error ErrTruncated = base::Wrap(ErrProtocol, "%w: command truncated");

inline constexpr uint8_t kVersion = 5;

enum class CommandType : uint8_t {
  kAuthenticate = 0,
  kConnect = 1,
  kPacket = 2,
  kDissociate = 3,
  kHeartbeat = 4,
};
inline constexpr json::EnumText<CommandType> kCommandTypeTexts[] = {
    {CommandType::kAuthenticate, "authenticate"},
    {CommandType::kConnect, "connect"},
    {CommandType::kPacket, "packet"},
    {CommandType::kDissociate, "dissociate"},
    {CommandType::kHeartbeat, "heartbeat"},
};
inline std::span<const json::EnumText<CommandType>> JsonEnum(json::Tag<CommandType>) {
  return kCommandTypeTexts;
}

enum class AddressType : uint8_t { kDomain = 0, kIpv4 = 1, kIpv6 = 2, kNone = 0xFF };

inline constexpr size_t kTokenSize = 32;
using Token = std::array<uint8_t, kTokenSize>;

// A command's address: a name or an IP address and a port; nothing for "none".
using Address = std::optional<socks5::Address>;

struct Authenticate {
  base::Uuid uuid;
  Token token{};
  friend bool operator==(const Authenticate&, const Authenticate&) = default;
};
struct Connect {
  socks5::Address target;
  friend bool operator==(const Connect&, const Connect&) = default;
};
// The header of one fragment of a UDP packet; its size bytes of data follow it.
struct Packet {
  uint16_t assoc_id = 0;
  uint16_t packet_id = 0;
  uint8_t fragment_total = 1;
  uint8_t fragment_id = 0;
  uint16_t size = 0;
  Address address;  // the first fragment's only
  friend bool operator==(const Packet&, const Packet&) = default;
};
struct Dissociate {
  uint16_t assoc_id = 0;
  friend bool operator==(const Dissociate&, const Dissociate&) = default;
};
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
using Command = std::variant<Authenticate, Connect, Packet, Dissociate, Heartbeat>;

CommandType TypeOf(const Command& c);

// The address form; ErrProtocol for a name that is empty or longer than 255 bytes, or an
// address that is neither a name nor an IP.
base::Result<std::string> EncodeAddress(const Address& address);
// The command's bytes (a Packet's header only: its data follows). Errors as EncodeAddress.
base::Result<std::string> Encode(const Command& c);

struct Decoded {
  Command command;
  size_t size = 0;  // bytes the command took
};
// The command at the start of in (more bytes may follow: a Packet's data). ErrTruncated when in
// ends inside it; ErrProtocol for another version, an unknown command or address type, a name
// of length 0.
base::Result<Decoded> Decode(std::span<const uint8_t> in);
// The same from a stream, reading exactly the command's bytes; the stream's end before the
// first byte is ErrEnd, inside the command ErrTruncated; a read failure is returned as it is.
inline const base::Error ErrEnd = base::Error::New("tuic stream ended");
base::Result<Command> ReadCommand(base::ByteReader& reader);

// Derives the Authenticate token from the connection's keying material exporter.
using ExportFn = std::function<base::Result<std::vector<uint8_t>>(
    std::string_view label, std::span<const uint8_t> context, size_t size)>;
base::Result<Token> DeriveToken(const ExportFn& exporter, const base::Uuid& uuid,
                                std::string_view password);
// Compares two tokens in constant time.
bool TokensEqual(const Token& a, const Token& b);

// One UDP packet as the two sides see it once whole.
struct Datagram {
  uint16_t assoc_id = 0;
  socks5::Address address;
  std::vector<uint8_t> payload;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

// Cuts a UDP packet into Packet commands (header and data) of at most max_size bytes each, the
// address in the first. ErrProtocol when max_size cannot carry the first header and a byte of
// data, when the packet would need more than 255 fragments, or the payload is over 65535 bytes.
base::Result<std::vector<std::string>> FragmentPacket(uint16_t assoc_id, uint16_t packet_id,
                                                      const socks5::Address& address,
                                                      std::span<const uint8_t> payload,
                                                      size_t max_size);

// Puts fragmented packets back together. Bounded: at most max_packets incomplete packets and
// max_bytes of their data are held, the oldest dropped first to make room, and one older than
// max_age is dropped at the next Add. Not thread-safe: one owner calls it.
class Reassembler {
 public:
  struct Limits {
    size_t max_packets = 256;
    size_t max_bytes = 4 * 1024 * 1024;
    std::chrono::nanoseconds max_age = std::chrono::seconds(30);
  };
  Reassembler() = default;
  explicit Reassembler(Limits limits) : limits_(limits) {}

  // Takes one fragment (header h, its data) at time now: the whole packet once its last fragment
  // came, else nothing. ErrProtocol for a fragment that contradicts itself or its packet (index
  // past the count, a count of 0, data other than its size, an address missing from the first
  // fragment or given in a later one, another count than its packet's, a packet over 65535
  // bytes); the packet it belonged to is dropped. A fragment seen before is ignored.
  base::Result<std::optional<Datagram>> Add(const Packet& h, std::span<const uint8_t> data,
                                            base::MonoTime now);
  // Drops the incomplete packets of an association.
  void Drop(uint16_t assoc_id);
  size_t pending() const { return packets_.size(); }
  size_t pending_bytes() const { return bytes_; }

 private:
  struct Partial {
    uint8_t total = 0;
    size_t got = 0;
    size_t bytes = 0;
    base::MonoTime first;
    socks5::Address address;
    std::vector<std::optional<std::vector<uint8_t>>> parts;
  };
  using Key = std::pair<uint16_t, uint16_t>;  // association, packet
  void erase(std::map<Key, Partial>::iterator it);
  void expire(base::MonoTime now);
  // Drops the oldest packets other than keep until one more packet (when adding) and more bytes
  // fit; false when they cannot.
  bool makeRoom(const Key& keep, bool adding, size_t more);

  Limits limits_;
  std::map<Key, Partial> packets_;
  size_t bytes_ = 0;
};

}  // namespace quilo::tuic
