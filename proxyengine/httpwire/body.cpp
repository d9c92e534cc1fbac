#include "proxyengine/httpwire/body.h"

#include <algorithm>
#include <cstring>

namespace quilo::httpwire {

base::Result<size_t> BytesBody::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return base::Fail(ErrClosedPipe);
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Error BytesBody::Close() {
  closed_.store(true);
  return {};
}

}  // namespace quilo::httpwire
