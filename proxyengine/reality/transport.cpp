/*
 * Adapts a socket::Conn to the Transport interface, so code written against Transport can run over
 * a plain socket. SocketTransport moves the connection into the adapter, which owns it and
 * forwards each call unchanged.
 */
#include "proxyengine/reality/reality.h"

namespace quilo::reality {
namespace {

class SocketConnTransport final : public Transport {
 public:
  explicit SocketConnTransport(socket::Conn conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_.Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_.Write(data); }
  void CloseWrite() override { conn_.CloseWrite(); }
  void Abort() override { conn_.Abort(); }

 private:
  socket::Conn conn_;
};

}  // namespace

std::unique_ptr<Transport> SocketTransport(socket::Conn conn) {
  return std::make_unique<SocketConnTransport>(std::move(conn));
}

}  // namespace quilo::reality
