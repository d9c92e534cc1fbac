// Writing and reading the length-prefixed vectors of TLS messages. Internal to this library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilo::reality {

// Appends big-endian integers and vectors whose length prefix is filled in when they close.
class WireWriter {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    U8(static_cast<uint8_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::string_view b) { out_ += b; }
  // Opens a vector with a prefix of width bytes; returns its handle for Close.
  size_t Open(int width) {
    size_t at = out_.size();
    out_.append(static_cast<size_t>(width), '\0');
    return at | (static_cast<size_t>(width) << 56);
  }
  // False when the vector is longer than its prefix can say.
  bool Close(size_t handle) {
    const size_t width = handle >> 56;
    const size_t at = handle & ((size_t{1} << 56) - 1);
    const size_t len = out_.size() - at - width;
    if (width < 8 && len >= (size_t{1} << (8 * width))) return false;
    for (size_t i = 0; i < width; ++i) out_[at + width - 1 - i] = static_cast<char>(len >> (8 * i));
    return true;
  }
  size_t size() const { return out_.size(); }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// Reads from the front of a view; every read fails (nullopt) rather than run past the end.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}
  bool empty() const { return in_.empty(); }
  size_t left() const { return in_.size(); }
  std::optional<uint32_t> Int(int width) {
    if (in_.size() < static_cast<size_t>(width)) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(in_[i]);
    in_.remove_prefix(static_cast<size_t>(width));
    return v;
  }
  std::optional<uint8_t> U8() {
    auto v = Int(1);
    return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
  }
  std::optional<uint16_t> U16() {
    auto v = Int(2);
    return v ? std::optional<uint16_t>(static_cast<uint16_t>(*v)) : std::nullopt;
  }
  std::optional<std::string_view> Bytes(size_t n) {
    if (in_.size() < n) return std::nullopt;
    std::string_view b = in_.substr(0, n);
    in_.remove_prefix(n);
    return b;
  }
  // A vector with a prefix of width bytes.
  std::optional<std::string_view> Vector(int width) {
    auto len = Int(width);
    if (!len) return std::nullopt;
    return Bytes(*len);
  }
  // Where the reader stands within a view it was made from.
  size_t OffsetIn(std::string_view whole) const {
    return static_cast<size_t>(in_.data() - whole.data());
  }

 private:
  std::string_view in_;
};

}  // namespace quilo::reality
