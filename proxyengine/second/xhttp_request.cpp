/*
 * Builds the HTTP request of one packet post from the transport settings and holds the payload it
 * carries. FillOwnedPacketRequest adds the configured headers, places the payload in the body, a
 * header or a cookie, then adds the padding header and the session path. PacketPayload releases
 * its buffers as they are read or when it is closed, and its mutex lets reading and closing come
 * from different threads. The range functions fill in defaults for settings left at zero.
 */
#include "proxyengine/second/xhttp_request.h"

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/scope_guard.h"
#include "proxyengine/second/xhttp_pool.h"
#include "proxyengine/second/xhttp_stream.h"

namespace quilo::second {
namespace {

// An upper bound of 0 means unset and selects the default whatever the lower bound is. Reversed
// bounds are swapped, so 500 to 200 becomes 200 to 500.
XmuxRange orDefault(XmuxRange r, int32_t from, int32_t to) {
  if (r.to == 0) return {from, to};
  if (r.from > r.to) std::swap(r.from, r.to);
  return r;
}

}  // namespace

XmuxRange PaddingRange(const XhttpTransportConfig& c) {
  return orDefault(c.padding_bytes, 100, 1000);
}
XmuxRange PostSizeRange(const XhttpTransportConfig& c) {
  return orDefault(c.max_each_post_bytes, 1000000, 1000000);
}
XmuxRange PostIntervalRange(const XhttpTransportConfig& c) {
  return orDefault(c.min_posts_interval_ms, 30, 30);
}
int32_t PostSlots(const XhttpTransportConfig& c) {
  if (c.max_buffered_posts == 0) return 30;
  // Values outside the range are pulled in: 50 gives 30 and -3 gives 1.
  return std::clamp(c.max_buffered_posts, 1, 30);
}

base::Error CheckRequestText(std::string_view text, bool space_ok) {
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and be
  // rejected as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || (c == ' ' && !space_ok)) return ErrXhttpBadTarget;
  }
  return {};
}

// The segments go in before the query: "/up?x=1" with session "s" and seq "0" becomes
// "/up/s/0?x=1". An empty session leaves the path alone, even if seq is set.
void ApplySession(httpwire::Request& request, const std::string& session, const std::string& seq) {
  if (session.empty()) return;
  const size_t query = request.path.find('?');
  std::string path = request.path.substr(0, query);
  if (!path.ends_with('/')) path += '/';
  path += session;
  if (!seq.empty()) path += "/" + seq;
  if (query != std::string::npos) path += request.path.substr(query);
  request.path = std::move(path);
}

void ApplyPadding(httpwire::Request& request, const XhttpTransportConfig& config) {
  const int32_t n = std::max(0, DrawXmuxRange(PaddingRange(config)));
  std::string value = request.scheme + "://" + request.authority;
  value += request.path.substr(0, request.path.find('?'));
  value += "?";
  value += kPaddingKey;
  value += "=";
  value.append(static_cast<size_t>(n), 'X');
  request.headers.push_back({std::string(kPaddingHeader), std::move(value)});
}

base::Result<size_t> PacketPayload::Read(std::span<uint8_t> buf) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(httpwire::ErrClosedPipe);
  size_t n = 0;
  // One call may span several buffers. With buffers of 3 and 5 bytes and room for 4, it takes 3
  // and 1, and the next call gets the other 4. Null and empty buffers are skipped, so 0 means the
  // end unless buf itself is empty.
  while (n < buf.size() && front_ < body_.size()) {
    BufferPtr& b = body_[front_];
    if (!b || b->Len() == 0) {
      b.reset();
      ++front_;
      continue;
    }
    const size_t take = std::min(buf.size() - n, b->Len());
    std::memcpy(buf.data() + n, b->data.data() + b->start, take);
    b->start += take;
    n += take;
    if (b->Len() == 0) {
      b.reset();  // back to the pool as soon as it is emptied
      ++front_;
    }
  }
  return n;
}

base::Error PacketPayload::Close() {
  // Declared outside the locked block, so the buffers are released after mu_ has been given up.
  MultiBuffer release;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    release.swap(body_);
  }
  return {};
}

size_t PacketPayload::Length() const {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  size_t n = 0;
  for (size_t i = front_; i < body_.size(); ++i) n += body_[i] ? body_[i]->Len() : 0;
  return n;
}

std::string PacketPayload::CopyAndClose() {
  MultiBuffer release;
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (closed_) return out;
    for (size_t i = front_; i < body_.size(); ++i) {
      if (body_[i])
        out.append(reinterpret_cast<const char*>(body_[i]->Bytes().data()), body_[i]->Len());
    }
    closed_ = true;
    release.swap(body_);
  }
  return out;
}

namespace {

base::Error fillSteps(httpwire::Request& request, const XhttpTransportConfig& config,
                      const std::string& session, const std::string& seq,
                      const std::shared_ptr<PacketPayload>& payload, bool& handed) {
  for (const httpwire::Header& h : config.headers) request.headers.push_back(h);
  switch (config.placement) {
    case UplinkPlacement::kBody:
    case UplinkPlacement::kAuto:
      // The length is taken before the payload is handed over, since Length counts only unread
      // bytes and falls with each read.
      request.content_length = payload->Length();
      request.body = payload;
      handed = true;
      break;
    case UplinkPlacement::kHeader:
    case UplinkPlacement::kCookie: {
      const std::string data = base::Base64Encode(
          payload->CopyAndClose(), base::Base64Alphabet::kUrl, base::Base64Padding::kUnpadded);
      if (config.placement == UplinkPlacement::kHeader) {
        request.headers.push_back({std::string(kPacketDataHeader), data});
      } else {
        request.headers.push_back({"Cookie", std::string(kPacketDataCookie) + "=" + data});
      }
      break;
    }
    case UplinkPlacement::kUnknown:
      (void)payload->CopyAndClose();
      break;
  }
  // Padding comes before the session, so the path copied into its value does not yet contain the
  // session or sequence.
  ApplyPadding(request, config);
  ApplySession(request, session, seq);
  return {};
}

}  // namespace

base::Error FillOwnedPacketRequest(httpwire::Request& request, const XhttpTransportConfig& config,
                                   const std::string& session, const std::string& seq,
                                   const std::shared_ptr<PacketPayload>& payload) {
  bool handed = false;
  base::Error err;
  try {
    err = fillSteps(request, config, session, seq, payload, handed);
  } catch (...) {
    err = WithStreamCleanup(ErrPacketProducerPanicked, ErrPacketProducerPanicked);
  }
  // On success with handed set, the request owns the open payload. On every other path it is
  // closed here, which does nothing if CopyAndClose has already closed it, and a failed request
  // also drops its reference.
  if (err || !handed) {
    (void)payload->Close();
    if (err && handed) request.body.reset();
  }
  return err;
}

}  // namespace quilo::second
