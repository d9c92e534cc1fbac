// libFuzzer program for the SOCKS5 request parsers. The first byte picks the piece size of a
// chunking reader and which parser sees the rest. A request must parse the same from bytes and
// from a stream in pieces, the stream reader must take exactly the request's bytes, and a parsed
// request must encode back to the bytes it came from (RSV aside). A UDP request header must
// encode back to its own bytes, the payload being the rest of the datagram.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/testing/streams.h"
#include "proxyengine/socks5/protocol.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace base = quilo::base;
namespace socks5 = quilo::socks5;

// Hands out at most piece bytes per call.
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

void checkRequest(std::string_view in, size_t piece) {
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  auto parsed = socks5::ParseRequest(bytes);
  ChunkReader reader(in, piece);
  auto read = socks5::ReadRequest(reader);
  Require(parsed.has_value() == read.has_value(), "parser and stream reader disagree");
  if (!parsed) {
    Require(parsed.error() == read.error(), "parser and stream reader fail differently");
    return;
  }
  Require(parsed->request == *read, "parser and stream reader read different requests");
  Require(reader.taken() == parsed->size, "the stream reader takes other bytes than the request");
  auto encoded = socks5::EncodeRequest(parsed->request);
  Require(encoded.has_value(), "a parsed request does not encode");
  std::string expected(in.substr(0, parsed->size));
  expected[2] = 0;
  Require(*encoded == expected, "a parsed request encodes to other bytes");
}

void checkUdp(std::string_view in) {
  auto parsed =
      socks5::ParseUdpRequest(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
  if (!parsed) return;
  auto header = socks5::EncodeUdpHeader(parsed->target);
  Require(header.has_value(), "a parsed UDP header does not encode");
  const std::string payload(parsed->payload.begin(), parsed->payload.end());
  Require(*header + payload == in, "a UDP datagram encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    checkUdp(in);
  } else {
    checkRequest(in, data[0] & 0x7F);
  }
  return 0;
}
