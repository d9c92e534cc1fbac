// libFuzzer program for the segment reader. The input is read twice: as raw underlay bytes, and
// as the plaintext of segments (32 metadata bytes, then payload and padding as the metadata
// counts) sealed under the key first, so that the reader gets past authentication. Every read
// must end in the data, a clean end or one of the segment errors, never past its input; sealed
// metadata must be judged exactly as DecodeMetadata judges it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "proxyengine/mierumux/codec.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace base = quilo::base;
namespace lifetime = quilo::lifetime;
namespace mux = quilo::mierumux;

class BytesConn final : public lifetime::Connection {
 public:
  explicit BytesConn(std::string_view in) : in_(in) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min({buf.size(), in_.size() - pos_, size_t{4096}});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  using Stream::Write;
  void CloseWrite() override {}
  void Abort() override {}
  base::Error Close() override { return {}; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

bool known(const base::Error& err) {
  return err == mux::ErrSegmentOpen || err == mux::ErrSegmentTruncated ||
         err == mux::ErrSegmentLength || err == mux::ErrSegmentType;
}

const base::Secret& key() {
  static const base::Secret k(std::string(32, '\x42'));
  return k;
}

void readAll(std::string_view wire, mux::Side side) {
  BytesConn conn(wire);
  mux::SegmentOpener opener(key(), side);
  for (int i = 0; i < 64; ++i) {
    auto s = opener.Read(conn);
    if (!s) {
      Require(known(s.error()), "a segment fails with an unknown error");
      return;
    }
    if (!*s) return;
    Require((*s)->payload.size() == (*s)->metadata.payload_length, "payload of another length");
  }
}

// Seals the input's segments as a sender would, whatever their metadata says.
void readSealed(std::string_view in) {
  std::array<uint8_t, mux::kNonceSize> nonce{};
  std::string wire(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  auto seal = [&](std::string_view plain) {
    auto sealed = base::XChaCha20Poly1305Seal(
        key().Reveal(), std::string_view(reinterpret_cast<const char*>(nonce.data()), 24), plain);
    mux::NextNonce(nonce);
    wire += *sealed;
  };
  if (in.size() < mux::kMetadataSize) return;
  std::string_view head = in.substr(0, mux::kMetadataSize);
  in.remove_prefix(mux::kMetadataSize);
  seal(head);
  auto verdict = mux::DecodeMetadata(
      std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()), mux::Side::kServer);
  if (verdict && verdict->payload_length > 0) {
    seal(in.substr(0, std::min<size_t>(in.size(), verdict->payload_length)));
    in.remove_prefix(std::min<size_t>(in.size(), verdict->payload_length));
  }
  wire.append(in);
  BytesConn conn(wire);
  mux::SegmentOpener opener(key(), mux::Side::kServer);
  auto s = opener.Read(conn);
  if (!verdict) {
    Require(!s && s.error() == verdict.error(), "sealed metadata judged unlike DecodeMetadata");
    return;
  }
  if (s)
    Require(*s && (*s)->metadata == *verdict, "sealed metadata read back differently");
  else
    Require(known(s.error()), "a sealed segment fails with an unknown error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  readAll(in, mux::Side::kClient);
  readAll(in, mux::Side::kServer);
  readSealed(in);
  return 0;
}
