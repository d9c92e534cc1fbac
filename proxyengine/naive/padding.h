// The padding that hides the sizes of a Naive tunnel's first frames, one codec for the client
// and the test peer.
//
// Each side offers it with a "padding" header of random length (kPaddingHeaderMin to
// kPaddingHeaderMax characters); when both did (the request carried the header and the response
// answered with one), the first kPaddedFrames writes in each direction go out as frames of
// [payload length: 2 bytes, big-endian][padding length: 1 byte][payload][padding, zero bytes],
// and everything after them as the bytes themselves.
//
// Failure: a frame whose padding is not zero, or a stream that ends inside a frame, is
// datapath::ErrProtocol; the connection is then unusable.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "proxyengine/datapath/stream.h"

namespace quilo::naive {

inline constexpr int kPaddedFrames = 8;
inline constexpr size_t kPaddingHeaderMin = 16;
inline constexpr size_t kPaddingHeaderMax = 32;
inline constexpr size_t kMaxPaddedPayload = 0xffff;
inline constexpr char kPaddingHeader[] = "padding";

// A new "padding" header value: random length, characters that need no escaping.
base::Result<std::string> NewPaddingValue();

// A stream over inner that pads its first frames each way when padded is set, and is inner
// itself otherwise.
class PaddedStream final : public datapath::Stream {
 public:
  PaddedStream(std::unique_ptr<datapath::Stream> inner, bool padded);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<datapath::Stream> inner_;
  // The reading side (one reader at a time).
  int read_frames_;
  std::string pending_;  // a frame's payload not yet handed out
  size_t pending_pos_ = 0;
  // The writing side.
  std::mutex write_mu_;
  int write_frames_;
};

}  // namespace quilo::naive
