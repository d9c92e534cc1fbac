/*
 * Frames the first writes of a tunnel with a length prefix and random-sized zero padding, undoes
 * that on the reading side, and then passes bytes straight through. Each direction counts its own
 * frames, so one may be raw while the other is still framed. Nothing in the stream marks the
 * change, so both ends must agree on padding before the first byte.
 */
#include "proxyengine/naive/padding.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/random.h"

namespace quilo::naive {

base::Result<std::string> NewPaddingValue() {
  auto r = base::RandomBytes(1 + kPaddingHeaderMax);
  if (!r) return base::Fail(r.error());
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The first random byte picks a length from 16 to 32: a byte of 200 gives 16 + 200 % 17 = 29.
  // The bytes after it pick the characters.
  const size_t len = kPaddingHeaderMin +
                     static_cast<uint8_t>((*r)[0]) % (kPaddingHeaderMax - kPaddingHeaderMin + 1);
  std::string v;
  for (size_t i = 0; i < len; ++i) v.push_back(kChars[static_cast<uint8_t>((*r)[1 + i]) % 62]);
  return v;
}

PaddedStream::PaddedStream(std::unique_ptr<datapath::Stream> inner, bool padded)
    : inner_(std::move(inner)),
      read_frames_(padded ? kPaddedFrames : 0),
      write_frames_(padded ? kPaddedFrames : 0) {}

base::Result<size_t> PaddedStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  // Loops because a frame may carry padding and no payload; returning 0 for it would look like the
  // end of the stream.
  while (pending_pos_ == pending_.size()) {
    if (read_frames_ == 0) return inner_->Read(buf);
    uint8_t head[3];
    // The end of the stream between frames is the end; inside one it is a fault.
    auto first = inner_->Read(std::span(head, 1));
    if (!first) return base::Fail(first.error());
    if (*first == 0) return size_t{0};
    if (base::Error err = inner_->ReadFull(std::span(head + 1, 2))) return base::Fail(err);
    const size_t len = size_t{head[0]} << 8 | head[1];
    const size_t pad = head[2];
    std::string frame(len + pad, '\0');
    if (base::Error err =
            inner_->ReadFull(std::span(reinterpret_cast<uint8_t*>(frame.data()), frame.size()))) {
      return base::Fail(err);
    }
    if (std::any_of(frame.begin() + static_cast<long>(len), frame.end(),
                    [](char c) { return c != 0; })) {
      return base::Fail(base::Wrap(datapath::ErrProtocol, "naive padding is not zero: %w"));
    }
    frame.resize(len);
    pending_ = std::move(frame);
    pending_pos_ = 0;
    --read_frames_;
  }
  // A small buffer takes part of the payload, and the rest waits in pending_ for the next call.
  const size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

base::Error PaddedStream::Write(std::span<const uint8_t> data) {
  // Keeps the frames of concurrent writers whole and the frame count right.
  std::lock_guard lock(write_mu_);
  while (write_frames_ > 0 && !data.empty()) {
    // A write of 70000 bytes becomes frames of 65535 and 4465 and uses up two of the eight.
    const size_t n = std::min(data.size(), kMaxPaddedPayload);
    auto r = base::RandomBytes(1);
    if (!r) return r.error();
    const uint8_t pad = static_cast<uint8_t>((*r)[0]);
    std::vector<uint8_t> frame(3 + n + pad, 0);
    frame[0] = static_cast<uint8_t>(n >> 8);
    frame[1] = static_cast<uint8_t>(n);
    frame[2] = pad;
    std::memcpy(frame.data() + 3, data.data(), n);
    if (base::Error err = inner_->Write(frame)) return err;
    data = data.subspan(n);
    --write_frames_;
  }
  if (data.empty()) return {};
  return inner_->Write(data);
}

}  // namespace quilo::naive
