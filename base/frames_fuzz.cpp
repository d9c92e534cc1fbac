// libFuzzer program for frame reading over arbitrary streams and read sizes. The first bytes
// pick the frame cap and the sizes of the pieces a chunking reader hands out; the rest is the
// stream. Reading frames until the first fault must give the same frames, the same fault and
// leave the same bytes unread whether the stream arrives whole or in pieces, and every frame read
// must write back as exactly the bytes it came from, also through a writer that takes little at
// a time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/frames.h"
#include "base/testing/streams.h"
#include "testing/fuzzcheck/fuzzcheck.h"

namespace {

using quilo::fuzzcheck::Require;
namespace base = quilo::base;

const base::Error kRejected = base::Error::New("rejected");
const base::Error kUnavailable = base::Error::New("unavailable");

// Hands out the data in pieces of the given sizes, in turn (a size of 0 counts as 1).
class ChunkReader : public base::ByteReader {
 public:
  ChunkReader(std::string data, std::vector<size_t> pieces)
      : data_(std::move(data)), pieces_(std::move(pieces)) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    const size_t piece = std::max<size_t>(1, pieces_[next_++ % pieces_.size()]);
    const size_t n = std::min({buffer.size(), piece, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n;
  }
  std::string_view rest() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  std::vector<size_t> pieces_;
  size_t next_ = 0;
  size_t pos_ = 0;
};

// Takes at most a few bytes per call.
class ChunkWriter : public base::ByteWriter {
 public:
  explicit ChunkWriter(size_t piece) : piece_(std::max<size_t>(1, piece)) {}
  base::Result<size_t> WriteSome(std::span<const char> data) override {
    const size_t n = std::min(piece_, data.size());
    data_.append(data.data(), n);
    return n;
  }
  const std::string& data() const { return data_; }

 private:
  size_t piece_;
  std::string data_;
};

struct Outcome {
  std::vector<std::string> frames;
  std::string rest;
};

template <class Reader>
Outcome readAll(Reader& reader, size_t cap) {
  Outcome out;
  while (true) {
    base::Result<std::string> frame = base::ReadFrame(reader, cap, kRejected);
    if (!frame) {
      Require(frame.error() == kRejected, "a read fault is not the rejected value");
      break;
    }
    Require(!frame->empty() && frame->size() <= cap, "a frame outside 1..cap");
    out.frames.push_back(std::move(*frame));
  }
  out.rest = std::string(reader.rest());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The control and management pipes' caps, and two small ones.
  constexpr size_t kCaps[] = {4096, 65536, 1, 16};
  const size_t cap = kCaps[data[0] & 3];
  const size_t piece_count = 1 + ((data[0] >> 2) & 7);
  if (size < 1 + piece_count) return 0;
  std::vector<size_t> pieces(data + 1, data + 1 + piece_count);
  const std::string stream(reinterpret_cast<const char*>(data) + 1 + piece_count,
                           size - 1 - piece_count);

  base::StringReader whole(stream);
  ChunkReader chunked(stream, pieces);
  const Outcome a = readAll(whole, cap);
  const Outcome b = readAll(chunked, cap);
  Require(a.frames == b.frames, "chunking changes the frames");
  Require(a.rest == b.rest, "chunking changes what is left unread");

  // The frames are the stream's prefix; each writes back as its own bytes.
  std::string prefix;
  ChunkWriter writer(pieces[0]);
  for (const std::string& frame : a.frames) {
    base::StringWriter one;
    Require(base::WriteFrame(one, frame, cap, kRejected, kUnavailable).ok(),
            "a frame read does not write");
    prefix += one.data();
    Require(base::WriteFrame(writer, frame, cap, kRejected, kUnavailable).ok(),
            "a frame does not write in pieces");
  }
  Require(writer.data() == prefix, "writing in pieces changes the bytes");
  Require(std::string_view(stream).starts_with(prefix), "frames are not the stream's prefix");
  return 0;
}
