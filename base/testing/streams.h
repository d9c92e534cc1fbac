// In-memory byte streams for tests: a reader over a fixed string and a writer that keeps all it
// takes. Neither ever fails.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/frames.h"

namespace quilo::base {

class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  // Hands out the data in order; 0 once all of it is read.
  Result<size_t> ReadSome(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), data_.size() - pos_);
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Bytes not read yet.
  std::string_view rest() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  // Takes all of data, always.
  Result<size_t> WriteSome(std::span<const char> data) override {
    data_.append(data.data(), data.size());
    return data.size();
  }
  // Everything written so far.
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

}  // namespace quilo::base
