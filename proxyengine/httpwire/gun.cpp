/*
 * Wraps outgoing bytes in length-prefixed gRPC messages and unwraps the incoming ones. A write is
 * cut into messages below the size limit, each sent whole under a lock so that two writers cannot
 * mix their frames. A read takes in one whole message, keeps its data in pending_ and hands it out
 * over as many calls as the caller's buffers need.
 */
#include "proxyengine/httpwire/gun.h"

#include <algorithm>
#include <cstring>

namespace quilo::httpwire {
namespace {

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes ac 02.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

base::Error bad(const std::string& why) {
  return base::Wrap(datapath::ErrProtocol, "%w: grpc message " + why);
}

}  // namespace

std::string GunPath(std::string_view service_name) {
  return "/" + std::string(service_name.empty() ? "GunService" : service_name) + "/Tun";
}

std::string GunMessage(std::string_view data) {
  std::string proto;
  proto.push_back('\x0a');  // field 1, length-delimited
  appendVarint(proto, data.size());
  proto += data;
  std::string out(5, '\0');
  // The frame's length covers the tag and varint too: 300 data bytes make 1 + 2 + 300 = 303, and
  // 308 bytes go out with the five-byte head.
  const size_t n = proto.size();
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  return out + proto;
}

base::Result<size_t> GunStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // A loop, because a message without data must not return 0, which callers take for the end of
  // the stream.
  while (pending_pos_ == pending_.size()) {
    uint8_t head[5];
    // The first byte is read alone so that an end between messages can be told from one inside a
    // message.
    auto first = inner_->Read(std::span(head, 1));
    if (!first) return base::Fail(first.error());
    if (*first == 0) return size_t{0};  // the end between messages
    if (base::Error err = inner_->ReadFull(std::span(head + 1, 4))) return base::Fail(err);
    if (head[0] != 0) return base::Fail(bad("is compressed"));
    const size_t len =
        size_t{head[1]} << 24 | size_t{head[2]} << 16 | size_t{head[3]} << 8 | head[4];
    if (len > kMaxGunMessage) return base::Fail(bad("is too large"));
    std::string proto(len, '\0');
    if (base::Error err =
            inner_->ReadFull(std::span(reinterpret_cast<uint8_t*>(proto.data()), len))) {
      return base::Fail(err);
    }
    // Field 1's bytes; a message without data (len 0) carries nothing.
    size_t at = 0;
    std::string data;
    while (at < proto.size()) {
      if (proto[at] != '\x0a') return base::Fail(bad("has an unknown field"));
      ++at;
      uint64_t n = 0;
      int shift = 0;
      for (;;) {
        // Allows shifts 0 to 28, so at most five length bytes; a sixth is refused.
        if (at >= proto.size() || shift > 28) return base::Fail(bad("has a bad length"));
        const uint8_t b = static_cast<uint8_t>(proto[at++]);
        n |= uint64_t{b & 0x7fu} << shift;
        shift += 7;
        if ((b & 0x80) == 0) break;
      }
      // Compares with what is left instead of computing at + n, which cannot wrap since at never
      // passes the size.
      if (n > proto.size() - at) return base::Fail(bad("is truncated"));
      data.append(proto, at, n);
      at += n;
    }
    pending_ = std::move(data);
    pending_pos_ = 0;
  }
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

base::Error GunStream::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(write_mu_);
  while (!data.empty()) {
    // The 16 spare bytes cover the tag and the length varint, four bytes at this size, so the
    // receiver's limit check passes.
    const size_t n = std::min(data.size(), kMaxGunMessage - 16);
    const std::string m =
        GunMessage(std::string_view(reinterpret_cast<const char*>(data.data()), n));
    if (base::Error err = inner_->Write(m)) return err;
    data = data.subspan(n);
  }
  return {};
}

}  // namespace quilo::httpwire
