/*
 * Checks the HTTP/1.1 reader and encoders against literal wire text, in memory. The response table
 * runs each row twice, once from a whole string and once byte by byte, through a helper that reads
 * the final head, passes its framing to BeginBody and collects the body until a read gives 0.
 * Separate tests keep one Reader across several responses, send encoded requests back through the
 * reader, and check what both sides refuse. No state is shared between tests, and each builds its
 * own source and Reader.
 */
#include "proxyengine/httpwire/h1.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/streams.h"

namespace quilo::httpwire {
namespace {

// Hands out its data one byte per read, so every boundary of the buffer is crossed.
class TrickleReader : public base::ByteReader {
 public:
  // Owns a copy of the bytes, so a caller may pass a temporary.
  explicit TrickleReader(std::string data) : data_(std::move(data)) {}
  // The buffer must hold at least one byte, since buffer[0] is written without looking at its
  // size.
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    // A return of 0 marks the end of the connection, and later calls keep returning it.
    if (pos_ == data_.size()) return 0;
    buffer[0] = data_[pos_++];
    return 1;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// When err is set, head stays default if the head failed, and body keeps what was read before a
// body fault.
struct Parsed {
  base::Error err;
  ResponseHead head;
  std::string body;
};

// Reads one final response with a Reader that lives only for this call. Bytes it buffered past
// that response are lost with it, so a test of several responses on one connection must hold its
// own Reader.
Parsed readResponse(base::ByteReader& source, std::string_view method = "GET") {
  Reader reader(source);
  Parsed out;
  auto head = reader.ReadFinalResponseHead(method);
  if (!head) {
    out.err = head.error();
    return out;
  }
  out.head = *head;
  // Must come after the head and before the first ReadBody, because the reader does not take the
  // framing from the head by itself.
  reader.BeginBody(head->framing, head->content_length);
  // Smaller than some of the table's bodies, so that they need several reads: the 9 bytes of "all
  // of it" cannot arrive in fewer than two.
  char buf[7];
  for (;;) {
    auto n = reader.ReadBody(buf);
    if (!n) {
      out.err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.body.append(buf, *n);
  }
}

// Builds count interim answers with no final one after them. The table uses 16, which equals
// kMaxInformational and must pass, and 17, which must fail.
std::string interim(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
  return s;
}

TEST(H1Response, Table) {
  struct Case {
    const char* name;
    std::string wire;
    std::string method;
    // Left empty when the row must succeed. When it is set, the fields below are not compared, so
    // the failing rows leave them out.
    base::Error err;
    int status;
    Framing framing;
    bool close;
    std::string body;
  };
  // The value alone fills the cap of 8192 bytes, so the "X: " before it takes the line over.
  const std::string long_value(kMaxHeaderLine, 'a');
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  // The <= is deliberate: i runs from 0 to 100, which gives 101 fields, one over the cap before
  // Content-Length is added.
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many_fields += "X-" + std::to_string(i) + ": 1\r\n";
  many_fields += "Content-Length: 0\r\n\r\n";
  // Some rows depend on exact sizes. The NUL row passes its length, 27, because a plain C string
  // would stop at the NUL; changing that text means recounting. The large chunk size is 16 to the
  // power 16, or 2 to the power 64, one more than a uint64_t holds. In the row with chunk size 2
  // and data "abc", the reader takes "ab" and then meets "c" where the line end must be. In the
  // first row, "EXTRA" lies past the 5 bytes of the length and must not reach the body.
  const Case cases[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       "hello"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "5;name=v\r\nhello\r\n6 \r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       "GET",
       {},
       200,
       Framing::kChunked,
       false,
       "hello world"},
      {"until close",
       "HTTP/1.1 200 OK\r\n\r\nall of it",
       "GET",
       {},
       200,
       Framing::kUntilClose,
       true,
       "all of it"},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx",
       "GET",
       {},
       200,
       Framing::kLength,
       true,
       "x"},
      {"http/1.0 closes",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       "GET",
       {},
       200,
       Framing::kLength,
       true,
       ""},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       ""},
      {"bare line feeds",
       "HTTP/1.1 204 No Content\nX: y\n\n",
       "GET",
       {},
       204,
       Framing::kNone,
       false,
       ""},
      {"no reason",
       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       "ok"},
      {"head has no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n",
       "HEAD",
       {},
       200,
       Framing::kNone,
       false,
       ""},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n",
       "GET",
       {},
       304,
       Framing::kNone,
       false,
       ""},
      {"same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nok",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       "ok"},
      {"100 then 200",
       interim(1) + "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       "z"},
      {"16 interim answers",
       interim(16) + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       "GET",
       {},
       200,
       Framing::kLength,
       false,
       ""},
      {"101 is final",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
       "GET",
       {},
       101,
       Framing::kNone,
       false,
       ""},
      {"17 interim answers", interim(17) + "HTTP/1.1 200 OK\r\n\r\n", "GET",
       ErrTooManyInformational},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok",
       "GET", ErrConflictingLength},
      {"length list disagrees", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", "GET",
       ErrConflictingLength},
      {"length beside chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n", "GET",
       ErrConflictingLength},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "GET", ErrMalformed},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "GET", ErrMalformed},
      {"header line over the cap", "HTTP/1.1 200 OK\r\nX: " + long_value + "\r\n\r\n", "GET",
       ErrLineTooLong},
      {"too many fields", many_fields, "GET", ErrTooManyHeaders},
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", "GET", ErrMalformed},
      {"space before colon", "HTTP/1.1 200 OK\r\nX : a\r\n\r\n", "GET", ErrMalformed},
      {"control in value", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 27), "GET",
       ErrMalformed},
      {"bare carriage return", "HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", "GET", ErrMalformed},
      {"version 2", "HTTP/2 200 OK\r\n\r\n", "GET", ErrMalformed},
      {"short status", "HTTP/1.1 20 OK\r\n\r\n", "GET", ErrMalformed},
      {"status 099", "HTTP/1.1 099 OK\r\n\r\n", "GET", ErrMalformed},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "GET",
       ErrBadChunk},
      {"chunk size too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", "GET",
       ErrBadChunk},
      {"chunk data too long",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", "GET",
       ErrBadChunk},
      {"ends inside the head", "HTTP/1.1 200 OK\r\nContent-Le", "GET", ErrUnexpectedEnd},
      {"ends inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET",
       ErrUnexpectedEnd},
      {"ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "GET",
       ErrUnexpectedEnd},
  };
  for (const Case& c : cases) {
    // Both passes must give the same outcome, so a result that depends on where the buffer was
    // refilled shows up as a failure of one of them.
    for (bool trickle : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (trickle ? " (byte by byte)" : ""));
      // Built anew for each pass, since reading uses a source up.
      base::StringReader whole(c.wire);
      TrickleReader slow(c.wire);
      Parsed got = trickle ? readResponse(slow, c.method) : readResponse(whole, c.method);
      // For a failing row only the error counts; whatever head or body was read before it is not
      // compared.
      if (c.err) {
        EXPECT_EQ(got.err, c.err) << got.err.Text();
        continue;
      }
      // An ASSERT leaves the whole test, so the rows after a failing one do not run, while the
      // EXPECT checks below let the loop go on.
      ASSERT_TRUE(got.err.ok()) << got.err.Text();
      EXPECT_EQ(got.head.status, c.status);
      EXPECT_EQ(got.head.framing, c.framing);
      EXPECT_EQ(got.head.close, c.close);
      EXPECT_EQ(got.body, c.body);
    }
  }
}

// Three responses lie back to back in one source, and each head must start exactly where the
// previous message ended.
TEST(H1Response, KeepsTheConnectionsNextResponse) {
  base::StringReader source(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n"
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // One Reader serves the whole connection, because a single fill of its buffer may already hold
  // bytes of the following responses.
  Reader reader(source);
  for (const char* want : {"one", "two"}) {
    auto head = reader.ReadResponseHead("GET");
    ASSERT_TRUE(head.has_value());
    reader.BeginBody(head->framing, head->content_length);
    char buf[16];
    auto n = reader.ReadBody(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), want);
    // After "two" the closing "0" chunk and its empty line may still be unread. Without this call
    // they could be taken for the next status line. For "one" the length is already used up and
    // nothing is left to drop.
    EXPECT_TRUE(reader.DiscardBody().ok());
  }
  // No BeginBody follows this head: its Content-Length is 0, so no body bytes stand before the
  // next read.
  auto last = reader.ReadResponseHead("GET");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->status, 404);
  // The source is used up here. ErrUnexpectedEnd alone would also fit a head cut short, and AtEnd
  // is what shows that no byte of a new message came.
  auto none = reader.ReadResponseHead("GET");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ErrUnexpectedEnd);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(H1Request, EncodesAndReadsBack) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    BodyCoding coding;
    std::string want_wire;
  };
  // The two empty bodies differ on the wire: GET sends no length field, while POST states
  // Content-Length: 0. The chunked row ends its 4-byte chunk with a separate zero chunk.
  const Case cases[] = {
      {"get", "GET", "", BodyCoding::kLength,
       "GET /p?q=1 HTTP/1.1\r\nHost: h.test\r\nX-A: b\r\n\r\n"},
      {"post with length", "POST", "data", BodyCoding::kLength,
       "POST /p?q=1 HTTP/1.1\r\nHost: h.test\r\nX-A: b\r\nContent-Length: 4\r\n\r\ndata"},
      {"empty post", "POST", "", BodyCoding::kLength,
       "POST /p?q=1 HTTP/1.1\r\nHost: h.test\r\nX-A: b\r\nContent-Length: 0\r\n\r\n"},
      {"chunked", "PUT", "data", BodyCoding::kChunked,
       "PUT /p?q=1 HTTP/1.1\r\nHost: h.test\r\nX-A: b\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\ndata\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = EncodeRequest(c.method, "/p?q=1", "h.test", {{"X-A", "b"}}, c.body, c.coding);
    ASSERT_TRUE(wire.has_value());
    // Comparing the exact bytes first keeps an error made alike by the encoder and the reader from
    // passing the round trip below.
    EXPECT_EQ(*wire, c.want_wire);
    base::StringReader source(*wire);
    Reader reader(source);
    auto head = reader.ReadRequestHead();
    ASSERT_TRUE(head.has_value()) << head.error().Text();
    EXPECT_EQ(head->method, c.method);
    EXPECT_EQ(head->target, "/p?q=1");
    // The field was sent as "Host", so this lookup also relies on names being compared without
    // regard to case.
    EXPECT_EQ(FindHeader(head->headers, "host"), "h.test");
    reader.BeginBody(head->framing, head->content_length);
    // Room for more than the longest body, 4 bytes, so one read is expected to return it all; the
    // resize then cuts the string to what came, down to empty.
    std::string body(16, '\0');
    auto n = reader.ReadBody(body);
    ASSERT_TRUE(n.has_value());
    body.resize(*n);
    EXPECT_EQ(body, c.body);
  }
}

TEST(H1Request, RefusesWhatCannotBeSentOrRead) {
  // Sent as it is, this value would end its own line and add a second field, "Y: b".
  EXPECT_EQ(EncodeRequest("GET", "/", "h", {{"X", "a\r\nY: b"}}, "").error(), ErrMalformed);
  // Only the origin form, a target starting with a path, is accepted here.
  EXPECT_EQ(EncodeRequest("GET", "http://h/", "h", {}, "").error(), ErrMalformed);
  EXPECT_EQ(EncodeRequest("G T", "/", "h", {}, "").error(), ErrMalformed);
  // The host becomes a field value as well, so a line end in it is refused like one in any given
  // field.
  EXPECT_EQ(EncodeRequest("GET", "/", "h\n", {}, "").error(), ErrMalformed);

  // The first row has a transfer coding that does not end in chunked, so nothing would mark where
  // the request body stops.
  const std::pair<std::string, base::Error> bad[] = {
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ErrMalformed},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ErrConflictingLength},
      {"GET * HTTP/1.1\r\n\r\n", ErrMalformed},
      {"GET / HTTP/1.2\r\n\r\n", ErrMalformed},
  };
  for (const auto& [wire, err] : bad) {
    SCOPED_TRACE(wire);
    base::StringReader source(wire);
    Reader reader(source);
    auto head = reader.ReadRequestHead();
    ASSERT_FALSE(head.has_value());
    EXPECT_EQ(head.error(), err);
  }
}

TEST(H1Response, EncodesForPeers) {
  auto plain = EncodeResponse(200, "OK", {{"Connection", "close"}}, "hi");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi");
  // A 1xx status takes no body, so the encoder leaves Content-Length out even though the body
  // passed is empty.
  auto interim_answer = EncodeResponse(100, "Continue", {}, "");
  ASSERT_TRUE(interim_answer.has_value());
  EXPECT_EQ(*interim_answer, "HTTP/1.1 100 Continue\r\n\r\n");
  auto chunked = EncodeResponse(200, "OK", {}, "abc", true);
  ASSERT_TRUE(chunked.has_value());
  // The lambda gives readResponse a named source to bind its reference to. The result owns its
  // strings, so it stays valid after the source is gone.
  Parsed got = [&] {
    base::StringReader source(*chunked);
    return readResponse(source);
  }();
  ASSERT_TRUE(got.err.ok());
  EXPECT_EQ(got.head.framing, Framing::kChunked);
  EXPECT_EQ(got.body, "abc");
}

}  // namespace
}  // namespace quilo::httpwire
