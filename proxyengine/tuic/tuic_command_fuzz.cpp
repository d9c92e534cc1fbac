// libFuzzer program for the TUIC command decoders and the fragment reassembler. The first byte
// picks the piece size of a chunking reader. A command must decode the same from bytes and from
// a stream in pieces, the stream reader must take exactly the command's bytes, and a decoded
// command must encode to bytes that decode whole and encode to themselves again. The rest of the
// input after a Packet goes to a reassembler as fragments, which must stay within its bounds and
// never give back more than a packet can hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proxyengine/tuic/protocol.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace base = quilo::base;
namespace tuic = quilo::tuic;

class ChunkReader : public base::ByteReader {
 public:
  ChunkReader(std::string_view data, size_t piece)
      : data_(data), piece_(std::max<size_t>(1, piece)) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    const size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  size_t taken() const { return pos_; }

 private:
  std::string_view data_;
  size_t piece_;
  size_t pos_ = 0;
};

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Feeds the input as a run of Packet commands, each followed by data of its size.
void reassemble(std::string_view in) {
  tuic::Reassembler::Limits limits;
  limits.max_packets = 8;
  limits.max_bytes = 64 * 1024;
  tuic::Reassembler r(limits);
  base::MonoTime now{};
  while (!in.empty()) {
    auto d = tuic::Decode(bytesOf(in));
    if (!d) return;
    const auto* h = std::get_if<tuic::Packet>(&d->command);
    if (h == nullptr) return;
    in.remove_prefix(d->size);
    const size_t n = std::min<size_t>(h->size, in.size());
    auto got = r.Add(*h, bytesOf(in.substr(0, n)), now);
    in.remove_prefix(n);
    now += std::chrono::seconds(1);
    Require(r.pending() <= limits.max_packets, "more incomplete packets than the bound");
    Require(r.pending_bytes() <= limits.max_bytes, "more incomplete bytes than the bound");
    if (got && *got) Require((*got)->payload.size() <= 0xFFFF, "a packet over 65535 bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto decoded = tuic::Decode(bytesOf(in));
  ChunkReader reader(in, data[0]);
  auto read = tuic::ReadCommand(reader);
  Require(decoded.has_value() == read.has_value(), "decoder and stream reader disagree");
  if (!decoded) return 0;
  Require(decoded->command == *read, "decoder and stream reader read different commands");
  Require(reader.taken() == decoded->size, "the stream reader takes other bytes than the command");
  auto encoded = tuic::Encode(decoded->command);
  Require(encoded.has_value(), "a decoded command does not encode");
  // The encoding is canonical (not always the input's bytes: an IPv4-mapped IPv6 address is
  // written back as the IPv4 address it names): it decodes whole and encodes to itself again.
  auto again = tuic::Decode(bytesOf(*encoded));
  Require(again.has_value() && again->size == encoded->size(),
          "an encoded command does not decode");
  auto twice = tuic::Encode(again->command);
  Require(twice.has_value() && *twice == *encoded, "an encoding is not stable");
  if (std::holds_alternative<tuic::Packet>(decoded->command)) reassemble(in);
  return 0;
}
