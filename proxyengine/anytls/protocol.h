// The session protocol that carries many TCP streams over one TLS connection to a server, shaped
// by a padding scheme: the pieces its client (the engine's outbound) and our test peer share.
//
// A session opens with the SHA-256 of the password, a two-byte padding length and that many
// padding bytes. After that both sides send frames: a command byte, a four-byte stream id and a
// two-byte length (all big-endian), then that many bytes. The client's writes of a session's
// first packets are cut and filled to the sizes its padding scheme gives, so record sizes do not
// show what the session carries; padding travels as frames of the command kWaste.
//
// Failure: a malformed header or scheme is ErrProtocol from the functions below; nothing here
// does I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quilo::anytls {

inline const base::Error ErrProtocol = base::Error::New("anytls protocol error");

enum class Command : uint8_t {
  kWaste = 0,                // padding; its bytes are dropped
  kSyn = 1,                  // client: opens a stream
  kPsh = 2,                  // data of a stream (the client's first one: the target address)
  kFin = 3,                  // no more data of a stream from this side
  kSettings = 4,             // client: its version, name and the digest of its scheme
  kAlert = 5,                // a fatal message for the session, as text
  kUpdatePaddingScheme = 6,  // server: the scheme the client should use from now on
  kSynAck = 7,               // server: the stream's target is reached (empty) or not (the why)
  kHeartRequest = 8,         // asks for a kHeartResponse
  kHeartResponse = 9,
  kServerSettings = 10,  // server: its version
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFrameData = 0xFFFF;
inline constexpr size_t kAuthSize = 32;

struct FrameHeader {
  Command command = Command::kWaste;
  uint32_t stream = 0;
  uint16_t length = 0;
};

// The seven header bytes of a frame, then data (at most kMaxFrameData bytes).
std::string EncodeFrame(Command command, uint32_t stream, std::string_view data);
// The header in the first kHeaderSize bytes of head; ErrProtocol for an unknown command.
base::Result<FrameHeader> DecodeHeader(std::string_view head);

// What a session opens with: the password's digest, then padding of padding bytes.
std::string AuthPacket(std::string_view password, size_t padding);

// The settings text of the client's kSettings frame, for a scheme whose text is scheme_text.
std::string ClientSettings(std::string_view scheme_text);
// The value of key in a settings text ("k=v" lines); nothing when absent.
std::optional<std::string> SettingsValue(std::string_view settings, std::string_view key);

// A padding scheme: for each of the first `stop` packets of a session, the sizes its bytes are
// cut into and filled up to. A check mark between sizes ends the packet there when its bytes are
// used up (so short writes do not grow into long runs of padding).
class PaddingScheme {
 public:
  struct Size {
    bool check = false;  // a check mark; min and max unused
    uint16_t min = 0, max = 0;
  };
  // The scheme of a text: lines "stop=N" and "P=a-b,c,a-b,..." (packet P below N, sizes in
  // bytes). ErrProtocol for a line of another form, a range whose end is below its start, a size
  // over kMaxFrameData, a packet at or past stop, or a stop over kMaxStop.
  static base::Result<PaddingScheme> Parse(std::string_view text);
  // The scheme a client starts with.
  static const PaddingScheme& Default();

  // The text it was read from, and its MD5 in hex (what kSettings names it by).
  const std::string& text() const { return text_; }
  std::string Digest() const;
  uint32_t stop() const { return stop_; }
  // The sizes of packet n (empty when the scheme shapes none there). A range's size is picked
  // at random, once per call; a check mark is 0 (kCheck).
  std::vector<int> SizesOf(uint32_t packet) const;

  static constexpr int kCheck = 0;
  static constexpr uint32_t kMaxStop = 1024;

 private:
  std::string text_;
  uint32_t stop_ = 0;
  std::vector<std::vector<Size>> packets_;  // indexed by packet number, up to stop_
};

// Cuts one write of a session into the packets its scheme gives for packet number n: the pieces
// to send each as a write of its own, with kWaste frames filling short ones up to their size.
// Bytes past the scheme's sizes make one last piece. Packet numbers at or past stop, or without
// sizes, give the bytes as they are.
std::vector<std::string> ShapePacket(const PaddingScheme& scheme, uint32_t n, std::string bytes);

}  // namespace quilo::anytls
