#include "base/secret.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace quilo::base {

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void Wipe(std::string& bytes) {
  // Growing to the capacity never reallocates and makes the spare room part of the string, so
  // the whole buffer (including bytes left behind by earlier, longer contents) is cleansed.
  bytes.resize(bytes.capacity());
  Wipe(bytes.data(), bytes.size());
  bytes.clear();
}

void AppendWiping(std::string& bytes, std::string_view more) {
  const size_t need = bytes.size() + more.size();
  if (need > bytes.capacity()) {
    std::string grown;
    grown.reserve(std::max(need, 2 * bytes.capacity()));
    grown.append(bytes);
    Wipe(bytes);
    bytes.swap(grown);
  }
  bytes.append(more);
}

Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)) {
  // A short string is copied on move, leaving its bytes in the source's inline buffer.
  Wipe(other.value_);
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe(value_);
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe(value_);
    value_ = std::move(other.value_);
    Wipe(other.value_);
  }
  return *this;
}

Secret::~Secret() { Wipe(value_); }

void Secret::Clear() { Wipe(value_); }

bool Secret::Equals(const Secret& other) const {
  // The length is not hidden; the contents are compared without an early exit.
  if (value_.size() != other.value_.size()) return false;
  return CRYPTO_memcmp(value_.data(), other.value_.data(), value_.size()) == 0;
}

}  // namespace quilo::base
