#include "proxyengine/wireguard/replay.h"

#include "proxyengine/wireguard/messages.h"

namespace quilo::wireguard {

bool ReplayWindow::Check(uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > highest_) return true;
  if (highest_ - counter >= kWindowBits) return false;
  const size_t bit = counter % kWindowBits;
  return (bits_[bit / kWordBits] >> (bit % kWordBits) & 1) == 0;
}

bool ReplayWindow::Accept(uint64_t counter) {
  if (!Check(counter)) return false;
  if (!any_ || counter > highest_) {
    // Slide: clear the bits of the counters between the old highest and the new one, which
    // now stand for counters not seen yet.
    const uint64_t gap = any_ ? counter - highest_ : kWindowBits;
    if (gap >= kWindowBits) {
      bits_.fill(0);
    } else {
      for (uint64_t c = highest_ + 1; c <= counter; ++c) {
        const size_t bit = c % kWindowBits;
        bits_[bit / kWordBits] &= ~(uint64_t{1} << (bit % kWordBits));
      }
    }
    highest_ = counter;
    any_ = true;
  }
  const size_t bit = counter % kWindowBits;
  bits_[bit / kWordBits] |= uint64_t{1} << (bit % kWordBits);
  return true;
}

void ReplayWindow::Reset() {
  bits_.fill(0);
  highest_ = 0;
  any_ = false;
}

}  // namespace quilo::wireguard
