// The receive side's defence against replayed transport packets: a sliding window of the last
// 2048 counters. A counter is accepted once; counters too far behind the highest one seen, and
// counters at or beyond kRejectAfterMessages, are refused.
//
// Check before the costly decryption, Accept only after the packet authenticated, so a forged
// counter cannot move the window. Not safe for concurrent use: the keypair's receive lock
// guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quilo::wireguard {

class ReplayWindow {
 public:
  static constexpr size_t kWindowBits = 2048;

  // True when counter would be accepted now (changes nothing).
  bool Check(uint64_t counter) const;
  // Records counter as received: true when it was new and inside the window, false (nothing
  // changed) for a duplicate, a counter that is too old or one at or beyond the limit.
  bool Accept(uint64_t counter);
  // Forgets every counter seen.
  void Reset();

 private:
  static constexpr size_t kWordBits = 64;
  static constexpr size_t kWords = kWindowBits / kWordBits;
  // Bit (c mod 2048) tells whether counter c was seen, for the counters of the window that
  // ends at highest_.
  std::array<uint64_t, kWords> bits_{};
  uint64_t highest_ = 0;
  bool any_ = false;
};

}  // namespace quilo::wireguard
