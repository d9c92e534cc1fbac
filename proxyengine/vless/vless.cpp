/*
 * Writes and reads the binary header that opens a VLESS stream, the short answer that comes back,
 * and the length-prefixed frames that carry datagrams. A request goes out through EncodeRequest
 * and comes in through ReadRequest, which pulls exactly the header's bytes from the reader, so
 * whatever follows stays there for the caller. The answer header and the frames may arrive in
 * pieces of any size, so AnswerStripper and FrameDecoder keep their position between calls.
 */
#include "proxyengine/vless/vless.h"

#include <array>
#include <cstring>

namespace quilo::vless {
namespace {

// The numbering differs from TUIC's address types: 2 is a name here but an IPv6 address there.
constexpr uint8_t kTypeIpv4 = 1;
constexpr uint8_t kTypeDomain = 2;
constexpr uint8_t kTypeIpv6 = 3;

// Exactly out.size() bytes from in; false when the stream fails or ends first.
bool readExact(base::ByteReader& in, std::span<uint8_t> out) {
  size_t at = 0;
  while (at < out.size()) {
    auto n =
        in.ReadSome(std::span<char>(reinterpret_cast<char*>(out.data()) + at, out.size() - at));
    // A read of 0 bytes counts as the end of the stream. Refusing a count above the space left
    // keeps the subtraction from wrapping.
    if (!n || *n == 0 || *n > out.size() - at) return false;
    at += *n;
  }
  return true;
}

// Both checks run before the first push, so a refused address leaves out as it was.
base::Error appendAddress(std::string& out, const socks5::Address& target) {
  if (target.IsDomain()) {
    if (target.domain.size() > 255) return ErrUnencodableAddress;
    out.push_back(static_cast<char>(kTypeDomain));
    out.push_back(static_cast<char>(target.domain.size()));
    out += target.domain;
    return {};
  }
  if (!target.ip.valid()) return ErrUnencodableAddress;
  const bool v4 = target.ip.IsV4();
  out.push_back(static_cast<char>(v4 ? kTypeIpv4 : kTypeIpv6));
  out.append(reinterpret_cast<const char*>(target.ip.bytes().data()), v4 ? 4 : 16);
  return {};
}

// The address after its type byte.
base::Result<socks5::Address> readAddress(base::ByteReader& in, uint8_t type, uint16_t port) {
  // The port is passed in because on the wire it comes before the address type.
  socks5::Address out;
  out.port = port;
  switch (type) {
    case kTypeIpv4: {
      std::array<uint8_t, 4> b;
      if (!readExact(in, b)) return base::Fail(ErrInvalidAddress);
      out.ip = base::IpAddress::V4(b);
      return out;
    }
    case kTypeIpv6: {
      std::array<uint8_t, 16> b;
      if (!readExact(in, b)) return base::Fail(ErrInvalidAddress);
      out.ip = base::IpAddress::V6(b);
      return out;
    }
    case kTypeDomain: {
      uint8_t len = 0;
      // A stream that ends early and a name of length 0 give the same error.
      if (!readExact(in, std::span(&len, 1)) || len == 0) return base::Fail(ErrInvalidAddress);
      out.domain.resize(len);
      if (!readExact(in, std::span(reinterpret_cast<uint8_t*>(out.domain.data()), len))) {
        return base::Fail(ErrInvalidAddress);
      }
      return out;
    }
    default:
      return base::Fail(ErrUnknownAddressType);
  }
}

}  // namespace

base::Result<std::string> EncodeRequest(const Request& request) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out.append(reinterpret_cast<const char*>(request.user.bytes.data()), 16);
  // With at most 127 bytes of flow, the addons length (2 more) is at most 129 and fits its single
  // byte. A flow of 16 bytes is written as 18, 0x0a, 16, then the flow.
  if (request.flow.size() >= 128) return base::Fail(ErrInvalidRequest);
  if (request.flow.empty()) {
    out.push_back(0);  // no addons
  } else {
    out.push_back(static_cast<char>(2 + request.flow.size()));
    out.push_back(0x0a);
    out.push_back(static_cast<char>(request.flow.size()));
    out += request.flow;
  }
  out.push_back(static_cast<char>(request.command));
  out.push_back(static_cast<char>(request.target.port >> 8));
  out.push_back(static_cast<char>(request.target.port & 0xFF));
  if (base::Error err = appendAddress(out, request.target)) return base::Fail(err);
  return out;
}

base::Result<Request> ReadRequest(base::ByteReader& in) {
  uint8_t head[18];  // version, user id, addons length
  if (!readExact(in, head) || head[0] != kVersion) return base::Fail(ErrInvalidRequest);
  Request out;
  std::memcpy(out.user.bytes.data(), head + 1, 16);
  std::array<uint8_t, 255> addons;
  // All the addons are read whatever they hold, since the command starts right after them. Any
  // layout but a single flow entry filling them leaves the flow empty.
  if (!readExact(in, std::span(addons.data(), head[17]))) return base::Fail(ErrInvalidRequest);
  if (head[17] >= 2 && addons[0] == 0x0a && addons[1] == head[17] - 2) {
    out.flow.assign(reinterpret_cast<const char*>(addons.data() + 2), addons[1]);
  }
  uint8_t cmd[4];  // command, port, address type
  if (!readExact(in, cmd)) return base::Fail(ErrInvalidRequest);
  // Checked before the cast, so out.command can only be kTcp or kUdp.
  if (cmd[0] != static_cast<uint8_t>(Command::kTcp) &&
      cmd[0] != static_cast<uint8_t>(Command::kUdp)) {
    return base::Fail(ErrInvalidRequest);
  }
  out.command = static_cast<Command>(cmd[0]);
  auto target = readAddress(in, cmd[3], static_cast<uint16_t>(cmd[1] << 8 | cmd[2]));
  if (!target) return base::Fail(target.error());
  out.target = std::move(*target);
  return out;
}

std::string EncodeAnswer() { return std::string{static_cast<char>(kVersion), 0}; }

// Returns how many bytes of this piece belong to the answer header; the rest is payload. For a
// version byte, a length of 2, two addon bytes and payload, it returns 4. If the piece ends after
// the length, it returns 2, and the next call returns 2 more. Once the header is done it returns
// 0.
base::Result<size_t> AnswerStripper::Consume(std::span<const uint8_t> in) {
  size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::kVersion:
        if (in[at] != kVersion) {
          state_ = State::kFailed;
          return base::Fail(ErrAnswerVersion);
        }
        ++at;
        state_ = State::kAddonsLength;
        break;
      case State::kAddonsLength:
        addons_left_ = in[at++];
        state_ = addons_left_ == 0 ? State::kDone : State::kAddons;
        break;
      case State::kAddons: {
        const size_t take = std::min(addons_left_, in.size() - at);
        at += take;
        addons_left_ -= take;
        if (addons_left_ == 0) state_ = State::kDone;
        break;
      }
      case State::kDone:
        return at;
      case State::kFailed:
        return base::Fail(ErrAnswerVersion);
    }
  }
  // Reached with an empty piece, which skips the loop: a failure stays a failure on every later
  // call.
  if (state_ == State::kFailed) return base::Fail(ErrAnswerVersion);
  return at;
}

base::Error AppendFrame(std::string& out, std::span<const uint8_t> payload) {
  // Checked first, so a refused payload adds nothing to out.
  if (payload.size() > kMaxDatagram) return ErrDatagramTooLong;
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size() & 0xFF));
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return {};
}

void FrameDecoder::Feed(std::span<const uint8_t> in) {
  if (at_ > 0) {  // drop what was already returned before growing
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
  }
  buffer_.insert(buffer_.end(), in.begin(), in.end());
}

// Gives one whole frame per call, so it is called until it returns nothing. After the bytes 0, 3,
// a, b, c, 0 it returns abc and moves at_ to 5; the lone 0 then waits for the next Feed. A frame
// of length 0 comes back as an empty vector, not as nullopt.
std::optional<std::vector<uint8_t>> FrameDecoder::Next() {
  if (Buffered() < 2) return std::nullopt;
  const size_t len = static_cast<size_t>(buffer_[at_] << 8 | buffer_[at_ + 1]);
  if (Buffered() < 2 + len) return std::nullopt;
  const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + 2);
  std::vector<uint8_t> out(begin, begin + static_cast<std::ptrdiff_t>(len));
  at_ += 2 + len;
  return out;
}

}  // namespace quilo::vless
