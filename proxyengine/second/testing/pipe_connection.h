// An in-memory stream connection for tests of the second engine: what one side writes the other
// reads, through two pipes. As with a socket, Abort (and Close) fails this side's blocked and later
// calls while the peer still reads what was written before, then the end; Close is counted.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "proxyengine/lifetime/connection.h"
#include "proxyengine/second/link.h"

namespace quilo::second::testing {

class PipeConnection final : public lifetime::Connection {
 public:
  PipeConnection(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // Two connected ends.
  static std::pair<std::shared_ptr<PipeConnection>, std::shared_ptr<PipeConnection>> Make() {
    auto a = std::make_shared<Pipe>();
    auto b = std::make_shared<Pipe>();
    return {std::make_shared<PipeConnection>(a, b), std::make_shared<PipeConnection>(b, a)};
  }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return in_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return out_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { out_->Close(); }
  void Abort() override {
    in_->Interrupt();
    out_->Close();
  }
  base::Error Close() override {
    closes_.fetch_add(1);
    if (closed_.exchange(true)) return lifetime::ErrConnectionClosed;
    Abort();
    return {};
  }
  int Closes() const { return closes_.load(); }

  // Reads until n bytes arrived (or the stream failed or ended: then what arrived).
  std::string ReadN(size_t n) {
    std::string got;
    uint8_t buf[4096];
    while (got.size() < n) {
      auto r = Read(std::span<uint8_t>(buf, std::min(sizeof buf, n - got.size())));
      if (!r || *r == 0) break;
      got.append(reinterpret_cast<char*>(buf), *r);
    }
    return got;
  }

 private:
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
  std::atomic<bool> closed_{false};
  std::atomic<int> closes_{0};
};

}  // namespace quilo::second::testing
