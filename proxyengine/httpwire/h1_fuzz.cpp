// libFuzzer program for the HTTP/1.1 reader. The first byte picks the piece size the bytes
// arrive in and whether they are read as responses (to GET or HEAD) or as requests; the rest is
// one connection's bytes. Reading messages until the first fault must give the same heads, the
// same bodies and the same fault whether the bytes arrive whole or in pieces, and no head may
// break the caps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "proxyengine/httpwire/h1.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

namespace hw = quilo::httpwire;
namespace base = quilo::base;
using quilo::fuzzcheck::Require;

class PieceReader : public base::ByteReader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    const size_t n = std::min({buffer.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> messages;  // status or method, then the body
  base::Error fault;
};

Outcome readAll(base::ByteReader& source, int mode) {
  hw::Reader reader(source);
  Outcome out;
  for (int i = 0; i < 64; ++i) {
    hw::Framing framing;
    uint64_t length;
    std::string text;
    hw::Headers headers;
    if (mode == 2) {
      auto head = reader.ReadRequestHead();
      if (!head) {
        out.fault = head.error();
        return out;
      }
      framing = head->framing;
      length = head->content_length;
      text = head->method + " " + head->target;
      headers = head->headers;
    } else {
      auto head = reader.ReadFinalResponseHead(mode == 1 ? "HEAD" : "GET");
      if (!head) {
        out.fault = head.error();
        return out;
      }
      Require(head->status >= 100 && head->status <= 999, "a status outside 100..999");
      Require(!head->Informational(), "an interim answer returned as final");
      framing = head->framing;
      length = head->content_length;
      text = std::to_string(head->status);
      headers = head->headers;
    }
    Require(headers.size() <= hw::kMaxHeaderLines, "more fields than the cap");
    for (const hw::Header& h : headers) {
      Require(h.name.size() + h.value.size() <= hw::kMaxHeaderLine, "a field over the cap");
    }
    reader.BeginBody(framing, length);
    char buf[512];
    for (;;) {
      auto n = reader.ReadBody(buf);
      if (!n) {
        out.fault = n.error();
        out.messages.push_back(text);
        return out;
      }
      if (*n == 0) break;
      text.append(buf, *n);
    }
    out.messages.push_back(text);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + (data[0] & 0x1f);
  const int mode = (data[0] >> 5) % 3;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceReader whole(stream, stream.size() + 1);
  PieceReader pieces(stream, piece);
  const Outcome a = readAll(whole, mode);
  const Outcome b = readAll(pieces, mode);
  Require(a.messages == b.messages, "the pieces change the messages");
  Require(a.fault == b.fault, "the pieces change the fault");
  return 0;
}
