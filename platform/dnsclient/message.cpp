/*
 * Builds DNS queries and turns received bytes into the addresses of a queried name. ParseResponse
 * reads the message through one Reader, whose position and failure flag carry over from field to
 * field. Names go through ReadName, which needs the entire message because compression pointers
 * are offsets from its start. Records are collected first and the alias chain is followed
 * afterwards, so an alias may stand after the records it leads to.
 */
#include "platform/dnsclient/message.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"

namespace quilo::dnsclient {
namespace {

constexpr size_t kHeader = 12;
constexpr int kMaxAliases = 8;

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// A failure sticks: fail() clears ok_ and moves to the end of the message, so further u16 reads
// give 0 and a caller can test ok() once after a batch. Values from the batch must not be used
// before that test. seek() checks nothing itself; the next read does.
class Reader {
 public:
  explicit Reader(std::string_view msg) : msg_(msg) {}
  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  void seek(size_t p) { pos_ = p; }

  uint16_t u16() {
    if (pos_ + 2 > msg_.size()) return fail();
    uint16_t v = static_cast<uint16_t>(uint8_t(msg_[pos_]) << 8 | uint8_t(msg_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string_view bytes(size_t n) {
    if (pos_ + n > msg_.size()) {
      fail();
      return {};
    }
    auto v = msg_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::string name() {
    auto n = ReadName(msg_, pos_);
    if (!n) return fail(), std::string();
    return std::move(*n);
  }

 private:
  uint16_t fail() {
    ok_ = false;
    pos_ = msg_.size();
    return 0;
  }
  std::string_view msg_;
  size_t pos_ = 0;
  bool ok_ = true;
};

bool sameName(std::string_view a, std::string_view b) { return base::EqualAsciiFold(a, b); }

}  // namespace

// p walks the labels while next remembers where the caller resumes. A pointer C0 0C at offset 30
// sets p to 12 and next to 32, and later jumps leave next alone. pos is written after the root
// label is reached, so a failure leaves it unchanged.
base::Result<std::string> ReadName(std::string_view msg, size_t& pos) {
  std::string out;
  size_t p = pos;
  size_t next = pos;  // where the caller goes on: past the root label or the first pointer
  bool jumped = false;
  // The first pointer lands before itself and each further one before where the previous one
  // landed, so none can loop; the hop cap bounds how long a chain of them may be.
  size_t limit = p;
  size_t wire = 1;  // the root label
  int hops = 0;
  while (true) {
    if (p >= msg.size()) return base::Fail(ErrMalformed);
    const uint8_t len = uint8_t(msg[p]);
    if ((len & 0xC0) == 0xC0) {
      if (p + 1 >= msg.size() || ++hops > kMaxPointerHops) return base::Fail(ErrMalformed);
      const size_t target = size_t(len & 0x3F) << 8 | uint8_t(msg[p + 1]);
      // Take a three-byte label at 20 and a pointer at 24 back to 20. The first jump passes (20 <
      // 24) and sets limit to 20; when the same pointer comes round again, 20 is not below 20 and
      // the name fails.
      if (target >= limit) return base::Fail(ErrMalformed);
      if (!jumped) next = p + 2;
      jumped = true;
      limit = target;
      p = target;
      continue;
    }
    if (len & 0xC0) return base::Fail(ErrMalformed);
    if (len == 0) {
      if (!jumped) next = p + 1;
      break;
    }
    wire += 1 + len;
    if (p + 1 + len > msg.size() || wire > 255) return base::Fail(ErrMalformed);
    if (!out.empty()) out += '.';
    out.append(msg.substr(p + 1, len));
    p += 1 + len;
    if (!jumped) limit = p;
  }
  pos = next;
  return out;
}

base::Result<std::string> CanonicalName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return base::Fail(ErrMalformed);
  // Bytes since the last dot, so 0 at a dot or at the end means an empty label: "a..b" fails at
  // its second dot, and "a..", cut to "a." above, fails after the loop.
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return base::Fail(ErrMalformed);
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return base::Fail(ErrMalformed);
  }
  if (label == 0) return base::Fail(ErrMalformed);
  return std::string(host);
}

std::string EncodeQuery(uint16_t id, std::string_view name, uint16_t type) {
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // standard query, recursion desired
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  // Expects labels of 1 to 63 bytes, as CanonicalName leaves them, because a length is written as
  // one byte. "a.test" gives 1, a, 4, test; start is then 7, past the size of 6, and the loop
  // ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out.append(name.substr(start, dot - start));
    start = dot + 1;
  }
  out += '\0';
  put16(out, type);
  put16(out, kClassIn);
  return out;
}

base::Result<Response> ParseResponse(std::string_view msg, uint16_t id, std::string_view name,
                                     uint16_t type) {
  if (msg.size() < kHeader) return base::Fail(ErrMalformed);
  Reader r(msg);
  Response resp;
  resp.id = r.u16();
  const uint16_t flags = r.u16();
  const uint16_t qd = r.u16(), an = r.u16();
  r.u16();  // authority
  r.u16();  // additional
  if (resp.id != id || !(flags & 0x8000) || ((flags >> 11) & 0xF) != 0 || qd != 1) {
    return base::Fail(ErrMalformed);
  }
  resp.truncated = flags & 0x0200;
  resp.rcode = static_cast<uint8_t>(flags & 0xF);
  const std::string qname = r.name();
  const uint16_t qtype = r.u16(), qclass = r.u16();
  if (!r.ok() || !sameName(qname, name) || qtype != type || qclass != kClassIn) {
    return base::Fail(ErrMalformed);
  }
  if (resp.truncated) return resp;  // the rest may be cut anywhere

  // data is a view into msg. data_pos is kept as well because an alias target may hold pointers to
  // other parts of the message, which data alone cannot resolve.
  struct Record {
    std::string owner;
    uint16_t type;
    std::string_view data;
    size_t data_pos;
  };
  std::vector<Record> records;
  for (uint16_t i = 0; i < an; ++i) {
    Record rec;
    rec.owner = r.name();
    rec.type = r.u16();
    const uint16_t cls = r.u16();
    r.u32();  // ttl
    const uint16_t len = r.u16();
    rec.data_pos = r.pos();
    rec.data = r.bytes(len);
    // Checked per record, so a large answer count over a short message stops at the first record
    // that is cut off.
    if (!r.ok()) return base::Fail(ErrMalformed);
    if (cls == kClassIn) records.push_back(std::move(rec));
  }
  // Follow the alias chain from the queried name, a bounded number of steps.
  std::string current(name);
  // At most nine passes: the queried name and eight aliases. A longer chain, or one that runs in a
  // circle, ends with an empty address list and no error.
  for (int step = 0; step <= kMaxAliases; ++step) {
    std::optional<std::string> alias;
    for (const Record& rec : records) {
      if (!sameName(rec.owner, current)) continue;
      if (rec.type == type) {
        if (type == kTypeA && rec.data.size() == 4) {
          resp.addresses.push_back(base::IpAddress::V4(
              {uint8_t(rec.data[0]), uint8_t(rec.data[1]), uint8_t(rec.data[2]),
               uint8_t(rec.data[3])}));
        } else if (type == kTypeAaaa && rec.data.size() == 16) {
          std::array<uint8_t, 16> b;
          std::copy(rec.data.begin(), rec.data.end(), b.begin());
          resp.addresses.push_back(base::IpAddress::V6(b));
        } else {
          return base::Fail(ErrMalformed);
        }
      } else if (rec.type == kTypeCname && !alias) {
        Reader target(msg);
        target.seek(rec.data_pos);
        alias = target.name();
        if (!target.ok()) return base::Fail(ErrMalformed);
      }
    }
    // Addresses win over an alias of the same owner. With neither, the response is still a success
    // with an empty list, and rcode is passed on with it.
    if (!resp.addresses.empty() || !alias) break;
    current = std::move(*alias);
  }
  return resp;
}

}  // namespace quilo::dnsclient
