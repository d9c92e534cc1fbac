/*
 * Checks the frame reader and writer against in-memory streams, covering length limits, partial
 * transfers and faults. Frames built by hand with Header are compared with what the code reads or
 * writes, so an encoding mistake shared by both directions would still show. TrickleReader and
 * StingyWriter play slow, failing or misreporting transports; the string streams cover the plain
 * cases.
 */
#include "base/frames.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/testing/streams.h"

namespace quilo::base {
namespace {

// The caps of the two pipe protocols, as their packages name them.
constexpr size_t kControlFrameCap = 4096;
constexpr size_t kManagementFrameCap = 65536;

const Error kRejected = Error::New("rejected");
const Error kUnavailable = Error::New("unavailable");
// Differs from the two protocol errors, so the tests can tell that a transport's own error is
// replaced and not passed on.
const Error kTransport = Error::New("transport broke");

// Builds the big-endian prefix independently of WriteFrame; Header(4097) gives the bytes 00 00 10
// 01.
std::string Header(uint32_t n) {
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

Error writeControl(ByteWriter& w, std::string_view payload) {
  return WriteFrame(w, payload, kControlFrameCap, kRejected, kUnavailable);
}

TEST(Frames, ReadChecksLengthBeforeReadingPayload) {
  struct Case {
    std::string stream;
    bool ok;
    size_t payload_size;
    size_t left;  // bytes still unread afterwards
  };
  // The left column shows how far the reader got. A refused length costs just the 4 header bytes,
  // so all 4097 payload bytes remain, while a payload cut short is consumed to the end of the
  // stream.
  const Case cases[] = {
      {Header(0) + "xyz", false, 0, 3},  // zero length: nothing more is read
      {Header(1) + "a", true, 1, 0},
      {Header(4096) + std::string(4096, 'p') + "next", true, 4096, 4},
      {Header(4097) + std::string(4097, 'p'), false, 0, 4097},
      {Header(0xFFFFFFFF) + "abc", false, 0, 3},  // refused before any allocation
      {std::string("\0\0\x10", 3), false, 0, 0},  // three header bytes
      {Header(5) + "abcd", false, 0, 0},          // one byte short
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    StringReader reader(c.stream);
    Result<std::string> got = ReadFrame(reader, kControlFrameCap, kRejected);
    EXPECT_EQ(got.has_value(), c.ok) << c.stream.size();
    if (got) {
      EXPECT_EQ(got->size(), c.payload_size);
    } else {
      EXPECT_EQ(got.error(), kRejected);
    }
    EXPECT_EQ(reader.rest().size(), c.left) << c.stream.size();
  }
}

// Hands out its bytes in small pieces, then an error or the end of the stream.
class TrickleReader : public ByteReader {
 public:
  // claim_extra is added to each count that delivers data, to imitate a reader that overstates it.
  // An at_end left empty tests as false and so means a plain end of stream.
  TrickleReader(std::string data, size_t piece, Error at_end = {}, size_t claim_extra = 0)
      : data_(std::move(data)), piece_(piece), at_end_(std::move(at_end)), extra_(claim_extra) {}
  Result<size_t> ReadSome(std::span<char> buffer) override {
    if (pos_ == data_.size()) {
      if (at_end_) return Fail(at_end_);
      return 0;
    }
    const size_t n = std::min({piece_, buffer.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buffer.data());
    pos_ += n;
    return n + extra_;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
  Error at_end_;
  size_t extra_;
};

TEST(Frames, ReadAcrossPartialReadsAndTransportFaults) {
  // One byte per call takes seven calls: four for the header and three for the payload.
  TrickleReader slow(Header(3) + "abc", 1);
  EXPECT_EQ(ReadFrame(slow, 16, kRejected).value(), "abc");

  // The header arrives in two reads and "ab" in a third; the fourth returns kTransport with one
  // payload byte still missing.
  TrickleReader broken(Header(3) + "ab", 2, kTransport);
  EXPECT_EQ(ReadFrame(broken, 16, kRejected).error(), kRejected);

  // The first read delivers 2 header bytes but claims 102, more than the 4 requested, so the frame
  // fails before a length is decoded.
  TrickleReader liar(Header(3) + "abc", 2, {}, /*claim_extra=*/100);
  EXPECT_EQ(ReadFrame(liar, 16, kRejected).error(), kRejected);

  StringReader management(Header(65536) + std::string(65536, 'm'));
  EXPECT_EQ(ReadFrame(management, kManagementFrameCap, kRejected)->size(), 65536u);
  StringReader too_big(Header(65537) + std::string(65537, 'm'));
  EXPECT_EQ(ReadFrame(too_big, kManagementFrameCap, kRejected).error(), kRejected);
}

// Takes at most `piece` bytes per call; after `calls` calls it fails or takes nothing.
class StingyWriter : public ByteWriter {
 public:
  enum class Then { kKeepGoing, kError, kZero, kOverclaim };
  // With the default SIZE_MAX the call limit is never reached, so then has an effect only when
  // calls is given.
  StingyWriter(size_t piece, size_t calls = SIZE_MAX, Then then = Then::kKeepGoing)
      : piece_(piece), calls_(calls), then_(then) {}
  Result<size_t> WriteSome(std::span<const char> data) override {
    // Counted before the limit is checked, so a failing call counts too and made() == 0 proves
    // that WriteSome was never called.
    ++made_;
    if (made_ > calls_) {
      switch (then_) {
        case Then::kError:
          return Fail(kTransport);
        case Then::kZero:
          return 0;
        case Then::kOverclaim:
          // One more than offered is the smallest overclaim, which pins the exact boundary of the
          // writer's check.
          return data.size() + 1;
        case Then::kKeepGoing:
          break;
      }
    }
    const size_t n = std::min(piece_, data.size());
    written_.append(data.data(), n);
    return n;
  }
  const std::string& written() const { return written_; }
  size_t made() const { return made_; }

 private:
  size_t piece_, calls_;
  Then then_;
  size_t made_ = 0;
  std::string written_;
};

TEST(Frames, WriteSizesAndHeader) {
  StringWriter full;
  ASSERT_TRUE(writeControl(full, std::string(4096, 'x')).ok());
  ASSERT_EQ(full.data().size(), 4100u);
  // 4096 is 0x1000, hence 00 00 10 00. The explicit length 4 is needed because the string
  // constructor would otherwise stop at the first zero byte.
  EXPECT_EQ(full.data().substr(0, 4), std::string("\x00\x00\x10\x00", 4));

  for (size_t size : {size_t{0}, size_t{4097}}) {
    StingyWriter w(100);
    EXPECT_EQ(writeControl(w, std::string(size, 'x')), kRejected) << size;
    EXPECT_EQ(w.made(), 0u) << size;  // nothing touched the stream
  }

  StringWriter one;
  ASSERT_TRUE(WriteFrame(one, "{}", 2, kRejected, kUnavailable).ok());
  EXPECT_EQ(one.data(), Header(2) + "{}");
  // Three bytes against a cap of 2 are refused, while the two-byte payload above shows that the
  // cap itself is allowed.
  EXPECT_EQ(WriteFrame(one, "{} ", 2, kRejected, kUnavailable), kRejected);

  StringWriter management;
  ASSERT_TRUE(
      WriteFrame(management, std::string(65536, 'm'), kManagementFrameCap, kRejected, kUnavailable)
          .ok());
  EXPECT_EQ(management.data().substr(0, 4), std::string("\x00\x01\x00\x00", 4));
}

TEST(Frames, WriteLoopsOnPartialWritesAndReportsTransportFaults) {
  const std::string payload = R"({"version":1,"command":"snapshot"})";
  // The 38-byte frame leaves in 13 calls, twelve of 3 bytes and a last one of 2, so the first call
  // ends inside the header.
  StingyWriter slow(3);
  ASSERT_TRUE(writeControl(slow, payload).ok());
  EXPECT_EQ(slow.written(), Header(payload.size()) + payload);

  using Then = StingyWriter::Then;
  for (Then then : {Then::kError, Then::kZero, Then::kOverclaim}) {
    // Two calls take 3 bytes each, the header and two payload bytes; the third call meets the
    // fault.
    StingyWriter w(3, 2, then);
    EXPECT_EQ(writeControl(w, payload), kUnavailable);
    EXPECT_EQ(w.written().size(), 6u);  // what went out before the fault
  }
}

TEST(Frames, RoundTrip) {
  StringWriter out;
  ASSERT_TRUE(writeControl(out, "first").ok());
  ASSERT_TRUE(writeControl(out, "second").ok());
  StringReader in(out.data());
  EXPECT_EQ(ReadFrame(in, kControlFrameCap, kRejected).value(), "first");
  EXPECT_EQ(ReadFrame(in, kControlFrameCap, kRejected).value(), "second");
  // A stream that ends exactly between frames gives the same error as a broken frame, so callers
  // can't tell the two apart by the value.
  EXPECT_EQ(ReadFrame(in, kControlFrameCap, kRejected).error(), kRejected);
}

}  // namespace
}  // namespace quilo::base
