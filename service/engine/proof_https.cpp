#include "service/engine/proof_https.h"

#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/url.h"

namespace quilo::engine {
namespace {

base::Error malformed(std::string_view why) {
  return base::Wrap(ErrProofResponse, "%w: " + std::string(why));
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The status of "HTTP/1.x NNN[ reason]".
std::optional<int> statusOf(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ') {
    return std::nullopt;
  }
  const std::optional<int> status = base::ParseUint<int>(line.substr(9, 3));
  if (!status || *status < 100 || (line.size() > 12 && line[12] != ' ')) return std::nullopt;
  return status;
}

// One header block: its status and whether its fields announce a body.
struct Block {
  int status = 0;
  bool transfer_coding = false;
  std::optional<uint64_t> content_length;
};

base::Result<Block> parseBlock(std::string_view block) {
  std::vector<std::string_view> lines;
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
  }
  if (lines.empty()) return base::Fail(malformed("no status line"));
  Block out;
  auto status = statusOf(lines[0]);
  if (!status) return base::Fail(malformed("bad status line"));
  out.status = *status;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;  // the block's end
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return base::Fail(malformed("bad field"));
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!isTokenChar(c)) return base::Fail(malformed("bad field name"));
    }
    std::string_view value = trimSpace(line.substr(colon + 1));
    if (base::EqualAsciiFold(name, "transfer-encoding")) {
      out.transfer_coding = true;
    } else if (base::EqualAsciiFold(name, "content-length")) {
      const std::optional<uint64_t> length = base::ParseUint<uint64_t>(value);
      if (!length) return base::Fail(malformed("bad content length"));
      const uint64_t n = *length;
      if (out.content_length && *out.content_length != n) {
        return base::Fail(malformed("conflicting content lengths"));
      }
      out.content_length = n;
    }
  }
  return out;
}

// Where the reading of a header block stands: `line` is the start of the first line of the
// buffer not yet seen whole, `crlf` whether the last whole line ended in CR LF.
struct LineScan {
  size_t line = 0;
  bool crlf = false;
};

// Finds where the header block at the start of buf ends (just past its empty line). Each line is
// looked at once: the scan is kept across calls as buf grows.
std::optional<size_t> blockEnd(std::string_view buf, LineScan& scan) {
  for (;;) {
    const size_t nl = buf.find('\n', scan.line);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view text = buf.substr(scan.line, nl - scan.line);
    scan.line = nl + 1;
    scan.crlf = text.ends_with('\r');
    if (text.empty() || text == "\r") return scan.line;
  }
}

// How many bytes the next read may take: never more than could end the block and give the one
// body byte after it, so that nothing beyond that byte is read whatever comes. Inside a line
// that is up to three ("\n\n" and the byte); after a line's CR one (its LF), after a lone CR two.
// At the start of a line an answer in CR LF lines reads one byte (the CR) and one in bare line
// feeds two ("\n" and the byte). So the byte after a block in CR LF lines is read with its end;
// with bare line feeds it may stay unread.
size_t readAllowance(std::string_view buf, const LineScan& scan) {
  const std::string_view partial = buf.substr(scan.line);
  if (partial.empty()) return scan.crlf ? 1 : 2;
  if (partial == "\r") return 2;
  return partial.ends_with('\r') ? 1 : 3;
}

}  // namespace

base::Result<ProofTarget> ProofTargetOf(std::string_view url) {
  auto u = base::ParseHttpsUrl(url);
  if (!u) return base::Fail(u.error());
  if (u->has_userinfo) return base::Fail(base::Wrap(base::ErrBadUrl, "%w: user information"));
  ProofTarget t;
  t.hostname = u->hostname;
  if (u->has_port && !u->port.empty()) {
    const std::optional<uint16_t> port = base::ParseUint<uint16_t>(u->port);
    if (!port || *port == 0) return base::Fail(base::Wrap(base::ErrBadUrl, "%w: bad port"));
    t.port = *port;
  }
  t.authority = u->host;
  t.request_target = u->path.empty() ? "/" : u->path;
  if (u->has_query) t.request_target += "?" + u->query;
  return t;
}

std::string ProofRequestText(const ProofTarget& target) {
  return "GET " + target.request_target + " HTTP/1.1\r\nHost: " + target.authority +
         "\r\nUser-Agent: Quilo\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
}

base::Result<ProofAnswer> ReadProofAnswer(datapath::Stream& conn) {
  std::string buf;      // what has come and is not consumed yet
  size_t consumed = 0;  // header bytes of the interim answers before buf
  LineScan scan;        // how far buf has been looked at
  uint8_t chunk[3];
  for (;;) {
    std::optional<size_t> end = blockEnd(buf, scan);
    if (end) {
      if (consumed + *end > kProofHeaderLimit) return base::Fail(malformed("headers too large"));
      auto block = parseBlock(std::string_view(buf).substr(0, *end));
      if (!block) return base::Fail(block.error());
      if (block->status >= 100 && block->status < 200 && block->status != 101) {
        consumed += *end;
        buf.erase(0, *end);
        scan.line = 0;
        continue;
      }
      ProofAnswer out;
      out.status = block->status;
      if (out.status == 204) {
        out.body_byte = block->transfer_coding || block->content_length.value_or(0) > 0 ||
                        buf.size() > *end;
      }
      return out;
    }
    if (consumed + buf.size() >= kProofHeaderLimit) {
      return base::Fail(malformed("headers too large"));
    }
    auto n = conn.Read(std::span<uint8_t>(chunk, readAllowance(buf, scan)));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(malformed("connection closed before the answer"));
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

}  // namespace quilo::engine
