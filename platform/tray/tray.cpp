/*
 * Cuts the PNG out of an icon file held in memory by checking the header, then the byte range its
 * one entry names, and last the signature at that range.
 */
#include "platform/tray/tray.h"

namespace quilo::tray {

namespace {

constexpr size_t kHeaderBytes = 6;
constexpr size_t kEntryBytes = 16;
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// Each byte passes through unsigned char, since a signed one from 0x80 up would spread ones over
// the higher bits.
uint32_t little(std::string_view bytes, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

base::Result<std::string> PNGFromICO(std::string_view ico) {
  if (ico.size() < kHeaderBytes + kEntryBytes) return base::Fail(ErrBadIcon);
  if (little(ico, 0, 2) != 0 || little(ico, 2, 2) != 1 || little(ico, 4, 2) != 1) {
    return base::Fail(ErrBadIcon);
  }
  const uint64_t length = little(ico, kHeaderBytes + 8, 4);
  const uint64_t offset = little(ico, kHeaderBytes + 12, 4);
  // Subtracting offset from the size, once offset is known to fit, avoids a sum.
  if (offset < kHeaderBytes + kEntryBytes || offset > ico.size() || length > ico.size() - offset ||
      length < kPNGSignature.size()) {
    return base::Fail(ErrBadIcon);
  }
  std::string_view png = ico.substr(offset, length);
  if (!png.starts_with(kPNGSignature)) return base::Fail(ErrBadIcon);
  return std::string(png);
}

}  // namespace quilo::tray
