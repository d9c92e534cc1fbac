// A pipe connection as the byte stream that the frame reader and writer use.
#pragma once

#include <span>
#include <string_view>

#include "base/frames.h"
#include "platform/pipe/pipe.h"

namespace quilo::pipe {

class ConnectionStream : public base::ByteStream {
 public:
  explicit ConnectionStream(Connection& conn) : conn_(conn) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override {
    return conn_.Read(buffer.data(), buffer.size());
  }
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
