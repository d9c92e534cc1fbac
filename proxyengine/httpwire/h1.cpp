/*
 * Builds HTTP/1.1 messages as text and parses HTTP/1.0 and 1.1 messages from a byte source. The
 * encoders validate each part and add the length fields themselves. Reader keeps unread bytes in
 * one buffer that fill tops up, and heads, chunk lines and bodies are all taken from it. For each
 * message the caller reads the head, passes its framing to BeginBody, then calls ReadBody until it
 * returns 0; only then does the buffer stand at the next head.
 */
#include "proxyengine/httpwire/h1.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ascii.h"

namespace quilo::httpwire {
namespace {

bool isTokenChar(char c) {
  if (base::IsAsciiAlnum(c)) return true;
  // strchr also finds the string's terminating zero, so a NUL character has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

// Field values may hold visible characters, spaces, tabs and obs-text, never controls.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // Without the cast, obs-text bytes from 0x80 up would be negative where char is signed, and
    // would fail the range test.
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn on each comma-separated element of a list value, trimmed, empty ones skipped.
template <typename F>
void forEachListElement(std::string_view value, F&& fn) {
  // "a, ,b" calls fn with "a" and "b"; without a comma, the whole rest is the last element.
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = trimOws(value.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

struct Length {
  std::optional<uint64_t> content_length;
  bool chunked = false;
  bool transfer_encoding = false;
};

// The message length fields: every Content-Length value must agree, and none may stand beside
// Transfer-Encoding (a message read two ways is how requests are smuggled).
base::Result<Length> lengthFields(const Headers& headers) {
  Length out;
  std::string last_coding;
  for (const Header& h : headers) {
    if (base::EqualAsciiFold(h.name, "content-length")) {
      base::Error bad;
      forEachListElement(h.value, [&](std::string_view item) {
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
        // The whole element must be digits that fit 64 bits: "5x" stops short of the end, and a
        // number too large sets ec. item[0] exists because empty elements are skipped.
        if (ec != std::errc() || p != item.data() + item.size() || !base::IsAsciiDigit(item[0])) {
          bad = ErrMalformed;
        } else if (out.content_length && *out.content_length != n) {
          // "5, 5" gives 5, while "5, 6" is a conflict; the same holds across separate header
          // lines, since out outlives each one.
          bad = ErrConflictingLength;
        } else {
          out.content_length = n;
        }
      });
      if (bad) return base::Fail(bad);
      // A field with no number in it, such as ",", is refused when no earlier one gave a length,
      // instead of passing as absent.
      if (!out.content_length) return base::Fail(ErrMalformed);
    } else if (base::EqualAsciiFold(h.name, "transfer-encoding")) {
      out.transfer_encoding = true;
      // Only the last coding across all lines counts: "gzip, chunked" is chunked, "chunked, gzip"
      // is not.
      forEachListElement(h.value, [&](std::string_view item) { last_coding = item; });
    }
  }
  if (out.transfer_encoding && out.content_length) return base::Fail(ErrConflictingLength);
  out.chunked = out.transfer_encoding && base::EqualAsciiFold(last_coding, "chunked");
  return out;
}

// "HTTP/1.0" or "HTTP/1.1": the minor version; nothing for any other text.
std::optional<int> httpVersion(std::string_view v) {
  if (v == "HTTP/1.1") return 1;
  if (v == "HTTP/1.0") return 0;
  return std::nullopt;
}

bool validTarget(std::string_view t) {
  // Only targets that start with a slash pass. Barring spaces and controls keeps the request line
  // at three parts.
  if (t.empty() || t.front() != '/') return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

base::Error appendFields(std::string& out, const Headers& headers) {
  for (const Header& h : headers) {
    // A CR or LF in a value would start a new header line, so it is refused here. On failure out
    // may already hold earlier fields, and the callers drop it.
    if (!isToken(h.name) || !isFieldValue(h.value)) return ErrMalformed;
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  return {};
}

bool bodyless(int status) {
  // These answers end at the blank line, whatever their length fields say.
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    // The first match wins, and the view points into headers, so it is valid only while they stay
    // unchanged.
    if (base::EqualAsciiFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Looks through every Connection line, ignoring case, so "keep-alive, Upgrade" holds the token
// "upgrade".
bool HasConnectionToken(const Headers& headers, std::string_view token) {
  bool found = false;
  for (const Header& h : headers) {
    if (!base::EqualAsciiFold(h.name, "connection")) continue;
    forEachListElement(h.value, [&](std::string_view item) {
      if (base::EqualAsciiFold(item, token)) found = true;
    });
  }
  return found;
}

base::Result<std::string> EncodeRequest(std::string_view method, std::string_view target,
                                        std::string_view host, const Headers& headers,
                                        std::string_view body, BodyCoding coding) {
  if (!isToken(method) || !validTarget(target) || !isFieldValue(host)) {
    return base::Fail(ErrMalformed);
  }
  std::string out;
  out.reserve(256 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
  // Host and the length field are written by this function, so headers should not carry them as
  // well.
  if (base::Error err = appendFields(out, headers)) return base::Fail(err);
  if (coding == BodyCoding::kChunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // An empty body must skip this call: EncodeChunk of nothing is the closing chunk, and a second
    // one would be read as the start of the next message.
    if (!body.empty()) out += EncodeChunk(body);
    out += EncodeChunk({});
    return out;
  }
  // A POST with no body still says "Content-Length: 0", while an empty GET or HEAD carries no
  // length field.
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out += "\r\n";
  out.append(body);
  return out;
}

base::Result<std::string> EncodeResponse(int status, std::string_view reason,
                                         const Headers& headers, std::string_view body,
                                         bool chunked) {
  if (status < 100 || status > 999 || !isFieldValue(reason)) return base::Fail(ErrMalformed);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reason).append("\r\n");
  if (base::Error err = appendFields(out, headers)) return base::Fail(err);
  // For these statuses the body and chunked arguments are ignored, and no length field is written.
  if (bodyless(status)) return out + "\r\n";
  if (chunked) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.empty()) out += EncodeChunk(body);
    return out + EncodeChunk({});
  }
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
  return out;
}

std::string EncodeChunk(std::string_view data) {
  char size[32];
  // A 64-bit size needs at most 16 hex digits, so the buffer always suffices and ec needs no
  // check.
  auto [p, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  std::string out(size, p);
  out += "\r\n";
  // The closing chunk is "0", a line end and an empty trailer section; 26 bytes of data would
  // start with "1a" instead.
  if (data.empty()) return out + "\r\n";
  out.append(data);
  out += "\r\n";
  return out;
}

base::Error Reader::fill() {
  // The end is remembered, so the source is not read again after it.
  if (eof_) return ErrUnexpectedEnd;
  // Resets only a drained buffer, so no unread byte is lost.
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == sizeof buf_) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto n = source_.ReadSome(std::span<char>(buf_ + end_, sizeof buf_ - end_));
  if (!n) return n.error();
  if (*n == 0) {
    eof_ = true;
    return ErrUnexpectedEnd;
  }
  end_ += *n;
  return {};
}

base::Result<std::string> Reader::readLine() {
  std::string line;
  for (;;) {
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
    // Checked before appending, so a line without an end cannot grow past the limit however many
    // fills it spans.
    if (line.size() + take > kMaxHeaderLine) return base::Fail(ErrLineTooLong);
    line.append(start, take);
    pos_ += take;
    if (nl) {
      ++pos_;
      // Accepts a bare LF as well as CRLF: one CR before the LF is dropped, and a CR anywhere else
      // makes the line malformed.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find('\r') != std::string::npos) return base::Fail(ErrMalformed);
      return line;
    }
    if (base::Error err = fill()) return base::Fail(err);
  }
}

base::Result<Headers> Reader::readFields() {
  Headers headers;
  for (;;) {
    auto line = readLine();
    if (!line) return base::Fail(line.error());
    if (line->empty()) return headers;
    // Tested after the blank line, so exactly kMaxHeaderLines fields are still accepted.
    if (headers.size() == kMaxHeaderLines) return base::Fail(ErrTooManyHeaders);
    size_t colon = line->find(':');
    // No name, whitespace before the colon, and folded continuation lines are all refused.
    if (colon == std::string::npos) return base::Fail(ErrMalformed);
    std::string_view name = std::string_view(*line).substr(0, colon);
    std::string_view value = trimOws(std::string_view(*line).substr(colon + 1));
    if (!isToken(name) || !isFieldValue(value)) return base::Fail(ErrMalformed);
    headers.push_back({std::string(name), std::string(value)});
  }
}

base::Result<ResponseHead> Reader::ReadResponseHead(std::string_view request_method) {
  at_end_ = false;
  if (pos_ == end_) {
    if (base::Error err = fill()) {
      // Set only when the connection ended before the first byte of a head, which tells an idle
      // connection that closed from a head cut short.
      at_end_ = eof_;
      return base::Fail(err);
    }
  }
  auto line = readLine();
  if (!line) return base::Fail(line.error());
  // "HTTP/1.1 200 OK": version, a space, three digits, then a space and the reason (optional).
  std::string_view l = *line;
  size_t sp = l.find(' ');
  if (sp == std::string_view::npos) return base::Fail(ErrMalformed);
  auto minor = httpVersion(l.substr(0, sp));
  std::string_view rest = l.substr(sp + 1);
  // The size test comes first because the digit test reads three characters.
  if (!minor || rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, base::IsAsciiDigit) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return base::Fail(ErrMalformed);
  }
  ResponseHead head;
  head.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (head.status < 100) return base::Fail(ErrMalformed);
  // "HTTP/1.1 200" and "HTTP/1.1 200 " both give an empty reason.
  head.reason = std::string(rest.size() > 3 ? rest.substr(4) : std::string_view());
  if (!isFieldValue(head.reason)) return base::Fail(ErrMalformed);
  auto fields = readFields();
  if (!fields) return base::Fail(fields.error());
  head.headers = std::move(*fields);
  auto length = lengthFields(head.headers);
  if (!length) return base::Fail(length.error());

  // HTTP/1.1 stays open unless told "close"; HTTP/1.0 closes unless told "keep-alive".
  head.close = HasConnectionToken(head.headers, "close") ||
               (*minor == 0 && !HasConnectionToken(head.headers, "keep-alive"));
  // This case must come first: the answer to a HEAD may carry a Content-Length for a body that is
  // not sent, and waiting for it would hang.
  if (bodyless(head.status) || request_method == "HEAD") {
    head.framing = Framing::kNone;
  } else if (length->chunked) {
    head.framing = Framing::kChunked;
  } else if (length->content_length) {
    head.framing = Framing::kLength;
    head.content_length = *length->content_length;
  } else {
    // Only the connection's end marks the end of such a body, so the connection cannot carry
    // another message.
    head.framing = Framing::kUntilClose;
    head.close = true;
  }
  return head;
}

base::Result<ResponseHead> Reader::ReadFinalResponseHead(std::string_view request_method) {
  for (int interim = 0;; ++interim) {
    auto head = ReadResponseHead(request_method);
    if (!head || !head->Informational()) return head;
    // kMaxInformational interim heads are skipped, and the next one is an error.
    if (interim == kMaxInformational) return base::Fail(ErrTooManyInformational);
  }
}

base::Result<RequestHead> Reader::ReadRequestHead() {
  at_end_ = false;
  if (pos_ == end_) {
    if (base::Error err = fill()) {
      at_end_ = eof_;
      return base::Fail(err);
    }
  }
  auto line = readLine();
  if (!line) return base::Fail(line.error());
  std::string_view l = *line;
  size_t sp1 = l.find(' ');
  // With no first space, sp2 is npos as well, and one test covers both.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return base::Fail(ErrMalformed);
  RequestHead head;
  head.method = std::string(l.substr(0, sp1));
  head.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
  // The version is all that follows the second space, so "GET /a b HTTP/1.1" fails on "b
  // HTTP/1.1".
  auto minor = httpVersion(l.substr(sp2 + 1));
  if (!minor || !isToken(head.method) || !validTarget(head.target)) return base::Fail(ErrMalformed);
  auto fields = readFields();
  if (!fields) return base::Fail(fields.error());
  head.headers = std::move(*fields);
  auto length = lengthFields(head.headers);
  if (!length) return base::Fail(length.error());
  // A request's body must have a length: a coding other than chunked cannot be delimited.
  if (length->transfer_encoding && !length->chunked) return base::Fail(ErrMalformed);
  if (length->chunked) {
    head.framing = Framing::kChunked;
  } else if (length->content_length) {
    head.framing = Framing::kLength;
    head.content_length = *length->content_length;
  }
  head.close = HasConnectionToken(head.headers, "close") ||
               (*minor == 0 && !HasConnectionToken(head.headers, "keep-alive"));
  return head;
}

// Resets the state left by the previous body, so it must run once per message before ReadBody.
// content_length counts only for kLength.
void Reader::BeginBody(Framing framing, uint64_t content_length) {
  framing_ = framing;
  remaining_ = framing == Framing::kLength ? content_length : 0;
  chunk_open_ = false;
  chunk_end_pending_ = false;
  // A body known to be empty is done at once; otherwise ReadBody would wait for bytes that never
  // come.
  body_done_ = framing == Framing::kNone || (framing == Framing::kLength && content_length == 0);
}

base::Result<size_t> Reader::ReadBody(std::span<char> out) {
  if (body_done_ || out.empty()) return 0;
  if (framing_ == Framing::kChunked) return readChunked(out);
  if (pos_ == end_) {
    if (base::Error err = fill()) {
      // The connection's end completes only a body that runs until close; a body with a length
      // still owed bytes and fails.
      if (err == ErrUnexpectedEnd && framing_ == Framing::kUntilClose) {
        body_done_ = true;
        return 0;
      }
      return base::Fail(err);
    }
  }
  size_t n = std::min(out.size(), end_ - pos_);
  // Never takes more than the body has left, so the bytes of a following message stay in the
  // buffer.
  if (framing_ == Framing::kLength) n = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  std::memcpy(out.data(), buf_ + pos_, n);
  pos_ += n;
  if (framing_ == Framing::kLength) {
    remaining_ -= n;
    if (remaining_ == 0) body_done_ = true;
  }
  return n;
}

// Each call returns bytes of at most one chunk. For "3", "abc", "0" and a blank line, a large
// buffer gets 3 on the first call; the second checks the line end after "abc", reads the zero size
// and the trailers, and returns 0.
base::Result<size_t> Reader::readChunked(std::span<char> out) {
  if (chunk_end_pending_) {
    auto end = readLine();
    // A stray CR counts as a chunk fault here; other errors, such as the connection's end, pass
    // through unchanged.
    if (!end) return base::Fail(end.error() == ErrMalformed ? ErrBadChunk : end.error());
    if (!end->empty()) return base::Fail(ErrBadChunk);
    chunk_end_pending_ = false;
    chunk_open_ = false;
  }
  if (!chunk_open_) {
    auto line = readLine();
    if (!line) return base::Fail(line.error() == ErrMalformed ? ErrBadChunk : line.error());
    // "1a2b;ext=1": hex digits, then optional whitespace and extensions (ignored).
    std::string_view l = *line;
    size_t digits = 0;
    while (digits < l.size() && base::IsAsciiHexDigit(l[digits])) ++digits;
    std::string_view rest = trimOws(l.substr(digits));
    // Fifteen hex digits are 60 bits, so the conversion below cannot overflow and its result needs
    // no check.
    if (digits == 0 || digits > 15 || (!rest.empty() && rest.front() != ';')) {
      return base::Fail(ErrBadChunk);
    }
    uint64_t size = 0;
    std::from_chars(l.data(), l.data() + digits, size, 16);
    if (size == 0) {
      // Trailers are checked like header fields and dropped; reading them through their blank line
      // leaves the buffer at the next message.
      auto trailers = readFields();
      if (!trailers) return base::Fail(trailers.error());
      body_done_ = true;
      return 0;
    }
    remaining_ = size;
    chunk_open_ = true;
  }
  if (pos_ == end_) {
    // The end of the connection is always an error here, since the open chunk still owes bytes.
    if (base::Error err = fill()) return base::Fail(err);
  }
  // Bounded by the caller's buffer, the buffered bytes and the chunk: with 100, 40 and 26 it takes
  // 26, and the chunk is finished.
  size_t n = static_cast<size_t>(std::min<uint64_t>({out.size(), end_ - pos_, remaining_}));
  std::memcpy(out.data(), buf_ + pos_, n);
  pos_ += n;
  remaining_ -= n;
  // The chunk's line end is checked by the next read, so that the bytes read before a fault are
  // the same however the connection's bytes arrive.
  if (remaining_ == 0) chunk_end_pending_ = true;
  return n;
}

// Reads the rest of the body and throws it away, so that after success the next head can be read.
// With kUntilClose this lasts until the peer closes.
base::Error Reader::DiscardBody() {
  char scratch[kReadBuffer];
  for (;;) {
    auto n = ReadBody(scratch);
    if (!n) return n.error();
    if (*n == 0) return {};
  }
}

}  // namespace quilo::httpwire
