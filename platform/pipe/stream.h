// A pipe connection as the byte stream that the frame reader and writer use.
#pragma once

#include <span>
#include <string_view>

#include "base/frames.h"
#include "platform/pipe/pipe.h"

namespace quilo::pipe {

// Borrows the connection, which must outlive it; the connection's deadlines apply.
class ConnectionStream : public base::ByteStream {
 public:
  explicit ConnectionStream(Connection& conn) : conn_(conn) {}
  // One read of the connection: 1 to buffer.size() bytes, 0 at the end of the stream, or the
  // connection's error (ErrTimeout, ErrClosed, ...).
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    return conn_.Read(buffer.data(), buffer.size());
  }
  // Writes all of data (so it returns data.size()), or the connection's error.
  base::Result<size_t> WriteSome(std::span<const char> data) override {
    if (base::Error err = conn_.Write(std::string_view(data.data(), data.size()))) {
      return base::Fail(err);
    }
    return data.size();
  }

 private:
  Connection& conn_;
};

}  // namespace quilo::pipe
