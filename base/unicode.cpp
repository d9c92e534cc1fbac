#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"

namespace quilo::base {
namespace {

struct CaseFoldEntry {
  char32_t from;
  char32_t to;
};

#include "casefold_table.inc"

// Marks a byte that is not part of a well-formed sequence; never equal to a code point.
constexpr char32_t kIllFormed = 0x80000000u;

constexpr bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the well-formed sequence at p (n > 0 bytes available). Returns its length and sets cp,
// or returns 0 when the bytes at p do not start a well-formed sequence.
inline size_t DecodeOne(const unsigned char* p, size_t n, char32_t& cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    if (n < 2 || !IsContinuation(p[1])) return 0;
    cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlongs
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (p[1] < lo || p[1] > hi || !IsContinuation(p[2])) return 0;
    cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlongs
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (p[1] < lo || p[1] > hi || !IsContinuation(p[2]) || !IsContinuation(p[3])) return 0;
    cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
         (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The next code point of text at i, or kIllFormed | byte for a byte of an ill-formed sequence;
// advances i past what it read.
inline char32_t Next(const unsigned char* p, size_t n, size_t& i) {
  char32_t cp = 0;
  const size_t len = DecodeOne(p + i, n - i, cp);
  if (len == 0) return kIllFormed | p[i++];
  i += len;
  return cp;
}

constexpr unsigned char AsciiLower(unsigned char c) {
  return static_cast<unsigned char>(AsciiToLower(static_cast<char>(c)));
}

// Number of leading bytes of [p, p+n) that are ASCII, checked eight at a time.
inline size_t AsciiPrefix(const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

size_t UTF8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  char32_t cp = 0;
  return DecodeOne(reinterpret_cast<const unsigned char*>(text.data()), text.size(), cp);
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool ValidUTF8(std::string_view text) {
  const unsigned char* p = Bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    i += AsciiPrefix(p + i, n - i);
    if (i >= n) break;
    char32_t cp = 0;
    const size_t len = DecodeOne(p + i, n - i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

size_t CountCodePoints(std::string_view text) {
  const unsigned char* p = Bytes(text);
  const size_t n = text.size();
  size_t count = 0;
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
    } else {
      Next(p, n, i);
    }
    ++count;
  }
  return count;
}

bool IsUnicodeSpace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
  const unsigned char* p = Bytes(text);
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    char32_t cp = 0;
    const size_t len = DecodeOne(p + begin, end - begin, cp);
    if (len == 0 || !IsUnicodeSpace(cp)) break;
    begin += len;
  }
  while (end > begin) {
    // The last sequence starts at the nearest non-continuation byte, at most three bytes back.
    size_t start = end - 1;
    for (int back = 0; back < 3 && start > begin && IsContinuation(p[start]); ++back) --start;
    char32_t cp = 0;
    const size_t len = DecodeOne(p + start, end - start, cp);
    if (len != end - start || !IsUnicodeSpace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return AsciiLower(static_cast<unsigned char>(c));
  if (c < kCaseFold[0].from) return c;
  const auto* end = std::end(kCaseFold);
  const auto* it = std::lower_bound(std::begin(kCaseFold), end, c,
                                    [](const CaseFoldEntry& e, char32_t v) { return e.from < v; });
  return (it != end && it->from == c) ? it->to : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  const unsigned char* pa = Bytes(a);
  const unsigned char* pb = Bytes(b);
  const size_t na = a.size();
  const size_t nb = b.size();
  size_t i = 0;
  size_t j = 0;
  // ASCII on both sides: compare in step until either side leaves ASCII.
  while (i < na && j < nb && pa[i] < 0x80 && pb[j] < 0x80) {
    if (pa[i] != pb[j] && AsciiLower(pa[i]) != AsciiLower(pb[j])) return false;
    ++i;
    ++j;
  }
  while (i < na && j < nb) {
    const char32_t ca = Next(pa, na, i);
    const char32_t cb = Next(pb, nb, j);
    if (ca == cb) continue;
    if ((ca | cb) & kIllFormed) return false;
    if (SimpleFold(ca) != SimpleFold(cb)) return false;
  }
  return i == na && j == nb;
}

void AppendFoldCase(std::string& out, std::string_view text) {
  const unsigned char* p = Bytes(text);
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out.push_back(static_cast<char>(AsciiLower(p[i++])));
      continue;
    }
    const char32_t cp = Next(p, n, i);
    if (cp & kIllFormed) {
      out.push_back(static_cast<char>(cp & 0xFF));
    } else {
      AppendUTF8(out, SimpleFold(cp));
    }
  }
}

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendFoldCase(out, text);
  return out;
}

}  // namespace quilo::base
