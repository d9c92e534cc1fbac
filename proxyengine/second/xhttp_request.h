// The shape of the XHTTP client's requests: the transport's settings, the URL of a dial, where the
// session id, the sequence number, the padding and a packet's bytes go in a request, and the
// owned payload of one packet post.
//
// A packet's bytes stay in a PacketPayload from the moment they leave the upload until a request
// body has consumed them or they were released; FillOwnedPacketRequest either makes the payload
// the request's body or takes its bytes out (header and cookie placement) and releases it, and
// releases it whenever it fails, so no buffer is lost or released twice.
//
// Everything that ends up in a request line or a header (host, path, server name) is checked
// once, when a transport is made: a control character, a NUL or a space in the path is
// ErrXhttpBadTarget.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/second/config.h"
#include "proxyengine/second/link.h"
#include "proxyengine/second/xhttp_xmux_range.h"

namespace quilo::second {

// A host, path or server name that cannot go into a request line or a header.
inline const base::Error ErrXhttpBadTarget =
    base::Error::New("XHTTP host, path or server name holds a character a request cannot carry");

// Where a packet's bytes go in its post.
enum class UplinkPlacement { kBody, kAuto, kHeader, kCookie, kUnknown };
inline constexpr json::EnumText<UplinkPlacement> kUplinkPlacementTexts[] = {
    {UplinkPlacement::kBody, "body"},       {UplinkPlacement::kAuto, "auto"},
    {UplinkPlacement::kHeader, "header"},   {UplinkPlacement::kCookie, "cookie"},
    {UplinkPlacement::kUnknown, "unknown"},
};
inline std::span<const json::EnumText<UplinkPlacement>> JsonEnum(json::Tag<UplinkPlacement>) {
  return kUplinkPlacementTexts;
}

// The header and cookie that carry a packet's bytes (base64url, unpadded) outside the body.
inline constexpr std::string_view kPacketDataHeader = "X-Data";
inline constexpr std::string_view kPacketDataCookie = "x_data";
// Padding without the obfuscation mode: "Referer: <url>?x_padding=XXX...".
inline constexpr std::string_view kPaddingHeader = "Referer";
inline constexpr std::string_view kPaddingKey = "x_padding";

// The XHTTP transport's settings. The engine's configuration sets path, host and mode; the rest
// keep their defaults there (tests set them).
struct XhttpTransportConfig {
  std::string host;  // empty: the server name, else the server's address
  std::string path = "/";
  XhttpMode mode = XhttpMode::kAuto;
  httpwire::Headers headers;  // sent with every request
  XmuxRange padding_bytes;    // {100, 1000} when its upper end is 0
  UplinkPlacement placement = UplinkPlacement::kBody;
  std::string uplink_method;        // empty: "POST"
  XmuxRange max_each_post_bytes;    // {1000000, 1000000} when its upper end is 0
  XmuxRange min_posts_interval_ms;  // {30, 30} when its upper end is 0
  int32_t max_buffered_posts = 0;   // 0: 30; raised to 1, lowered to 30
  XmuxSettings xmux;
};

// The effective ranges and the slot count of config.
XmuxRange PaddingRange(const XhttpTransportConfig& config);
XmuxRange PostSizeRange(const XhttpTransportConfig& config);
XmuxRange PostIntervalRange(const XhttpTransportConfig& config);
int32_t PostSlots(const XhttpTransportConfig& config);

// ErrXhttpBadTarget when text holds a byte below 0x20, 0x7f or (with space_ok false) a space.
base::Error CheckRequestText(std::string_view text, bool space_ok);

// Where a dial's requests go.
struct StreamTarget {
  std::string scheme = "https";
  std::string authority;   // host[:port]
  std::string path = "/";  // with the query, if any
};

// Puts the session id (and, for a packet, the sequence) as the last path segments of request,
// before the query: "/path/<session>/<seq>?query". Nothing for an empty session id.
void ApplySession(httpwire::Request& request, const std::string& session, const std::string& seq);
// Adds the padding: "Referer: <scheme>://<authority><path>?x_padding=" and a random number of
// 'X' drawn from the padding range.
void ApplyPadding(httpwire::Request& request, const XhttpTransportConfig& config);

// The bytes of one packet post (a request body): pooled buffers read front to back, released
// once, by Close, CopyAndClose, or the end of the post that observes it.
class PacketPayload final : public httpwire::Body {
 public:
  explicit PacketPayload(MultiBuffer body) : body_(std::move(body)) {}
  ~PacketPayload() override { (void)Close(); }
  // ErrClosedPipe after the close; 0 once every byte was read.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Releases every buffer still held; success, also when closed before.
  base::Error Close() override;
  // The bytes still held (0 after the close).
  size_t Length() const;
  // Every byte still held, in order, then closed; empty when closed before.
  std::string CopyAndClose();

 private:
  mutable std::mutex mu_;  // guards body_, front_ and closed_
  MultiBuffer body_;
  size_t front_ = 0;  // buffers before this one are read and released
  bool closed_ = false;
};

// Fills one packet request (method and URL set, no body): the payload as the body ("body",
// "auto") or its bytes in a header or cookie (then released at once), the padding, the session
// id and the sequence. On every failure, and for every placement but the body, the payload is
// released; an exception is contained as ErrPacketProducerPanicked marked as cleanup.
base::Error FillOwnedPacketRequest(httpwire::Request& request, const XhttpTransportConfig& config,
                                   const std::string& session, const std::string& seq,
                                   const std::shared_ptr<PacketPayload>& payload);

}  // namespace quilo::second
