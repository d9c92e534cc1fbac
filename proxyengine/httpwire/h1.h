// The HTTP/1.1 wire form of our own clients and test peers: requests in origin form with a
// Content-Length or chunked body, and responses with a status, header fields and a body framed by
// Content-Length, chunked coding or the end of the connection (RFC 9112).
//
// Reading is strict where a lenient reader would let one message be taken for another: a header
// line over kMaxHeaderLine, more than kMaxHeaderLines fields, a bad chunk size or chunk end,
// Content-Length values that disagree (or sit beside Transfer-Encoding), folded lines and bytes
// that cannot appear in a field all fail with one of the sentinels below. After a failure the
// connection's framing is lost and the caller closes it. Line ends may be CRLF or a bare LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"

namespace quilo::httpwire {

// The message does not follow the grammar (request or status line, field syntax, version).
inline const base::Error ErrMalformed = base::Error::New("malformed HTTP/1.1 message");
// A start line, header line or chunk line longer than kMaxHeaderLine.
inline const base::Error ErrLineTooLong = base::Error::New("HTTP/1.1 header line too long");
// More than kMaxHeaderLines header (or trailer) fields.
inline const base::Error ErrTooManyHeaders = base::Error::New("too many HTTP/1.1 header fields");
// A chunk size that is not hex or too large, or chunk data not ended by a line end.
inline const base::Error ErrBadChunk = base::Error::New("bad HTTP/1.1 chunk");
// Content-Length values that disagree, or Content-Length together with Transfer-Encoding.
inline const base::Error ErrConflictingLength =
    base::Error::New("conflicting HTTP/1.1 message length");
// The connection ended inside a message.
inline const base::Error ErrUnexpectedEnd = base::Error::New("HTTP/1.1 message ended early");
// More than kMaxInformational interim (1xx) responses before the final one.
inline const base::Error ErrTooManyInformational =
    base::Error::New("too many informational HTTP/1.1 responses");

inline constexpr size_t kMaxHeaderLine = 8192;
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr int kMaxInformational = 16;
inline constexpr size_t kReadBuffer = 4096;

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The value of the first field named name (compared without regard to case), if any.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name);
// Whether a Connection field lists the token (compared without regard to case).
bool HasConnectionToken(const Headers& headers, std::string_view token);

// How a message's body is delimited.
enum class Framing {
  kNone,        // no body (HEAD, 1xx, 204, 304, a request without length)
  kLength,      // Content-Length bytes
  kChunked,     // chunked transfer coding
  kUntilClose,  // the rest of the connection (responses only)
};
inline constexpr json::EnumText<Framing> kFramingText[] = {
    {Framing::kNone, "none"},
    {Framing::kLength, "length"},
    {Framing::kChunked, "chunked"},
    {Framing::kUntilClose, "until-close"},
};

struct RequestHead {
  std::string method;
  std::string target;  // origin form: "/path?query"
  Headers headers;
  Framing framing = Framing::kNone;
  uint64_t content_length = 0;  // with kLength
  bool close = false;           // the client asks to close the connection after the exchange
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  Headers headers;
  Framing framing = Framing::kNone;
  uint64_t content_length = 0;  // with kLength
  // The connection cannot carry another exchange: "Connection: close", HTTP/1.0 without
  // keep-alive, or a body delimited by the close.
  bool close = false;
  // 1xx other than 101: another response for the same request follows.
  bool Informational() const { return status >= 100 && status < 200 && status != 101; }
};

// How a request's body goes on the wire.
enum class BodyCoding { kLength, kChunked };

// The request's bytes: request line, the given fields (Host first when host is not empty), a
// Content-Length or Transfer-Encoding field for the body (none for an empty body sent with
// kLength and a method that takes none: GET, HEAD), the body. ErrMalformed for a method,
// target, name or value that cannot be sent as it is (a line end in a value, say).
base::Result<std::string> EncodeRequest(std::string_view method, std::string_view target,
                                        std::string_view host, const Headers& headers,
                                        std::string_view body,
                                        BodyCoding coding = BodyCoding::kLength);
// A response's bytes (for test peers): status line, the fields, Content-Length unless the
// status takes no body or chunked is asked for, the body (in one chunk, when chunked).
base::Result<std::string> EncodeResponse(int status, std::string_view reason,
                                         const Headers& headers, std::string_view body,
                                         bool chunked = false);
// One chunk of chunked coding; an empty data is the last chunk (with no trailer).
std::string EncodeChunk(std::string_view data);

// Reads messages from one connection through a kReadBuffer-byte buffer. Not thread-safe: one
// reader at a time, as the connection's one reading side.
class Reader {
 public:
  explicit Reader(base::ByteReader& source) : source_(source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One response head. request_method decides whether a body may follow (none after HEAD).
  // Fails with the sentinels above; ErrUnexpectedEnd when the connection ends inside the head,
  // and also when it ends before the first byte (the caller tells a clean close by AtEnd).
  base::Result<ResponseHead> ReadResponseHead(std::string_view request_method);
  // Response heads until a final one (interim 1xx answers skipped, 101 counts as final);
  // ErrTooManyInformational after kMaxInformational interim answers.
  base::Result<ResponseHead> ReadFinalResponseHead(std::string_view request_method);
  // One request head (for servers). A body without a length is ErrMalformed.
  base::Result<RequestHead> ReadRequestHead();

  // Up to out.size() bytes of the current message's body (framing and content_length from its
  // head, passed to BeginBody); 0 once the body has ended. Errors as above.
  void BeginBody(Framing framing, uint64_t content_length);
  base::Result<size_t> ReadBody(std::span<char> out);
  // Reads the rest of the current body and drops it.
  base::Error DiscardBody();
  // True when the connection ended with no byte of a new message read (only meaningful after a
  // read failed with ErrUnexpectedEnd).
  bool AtEnd() const { return at_end_; }

 private:
  base::Error fill();
  base::Result<std::string> readLine();
  base::Result<Headers> readFields();
  base::Result<size_t> readChunked(std::span<char> out);

  base::ByteReader& source_;
  char buf_[kReadBuffer];
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  bool at_end_ = false;
  Framing framing_ = Framing::kNone;
  uint64_t remaining_ = 0;          // of the length, or of the current chunk
  bool chunk_open_ = false;         // inside a chunk's data
  bool chunk_end_pending_ = false;  // a chunk's data ended; its line end is not read yet
  bool body_done_ = true;
};

// A body of the current message as a byte reader (0 at its end).
class BodyReader final : public base::ByteReader {
 public:
  explicit BodyReader(Reader& reader) : reader_(reader) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    return reader_.ReadBody(buffer);
  }

 private:
  Reader& reader_;
};

}  // namespace quilo::httpwire
