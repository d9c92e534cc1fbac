// The gun stream: bytes carried as gRPC messages on one long HTTP/2 request and its response.
// Each message is the gRPC frame (a zero compression flag and a four-byte big-endian length)
// around a protobuf message whose field 1 (bytes) holds the data. One codec for the "grpc"
// transport and its test peer.
//
// Failure: a compressed or oversized message, a protobuf that is not the one bytes field, or a
// stream that ends inside a message is datapath::ErrProtocol; the stream is then unusable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "proxyengine/datapath/stream.h"

namespace quilo::httpwire {

inline constexpr size_t kMaxGunMessage = 1 << 20;

// The request path of a gun stream for a service name ("" is "GunService").
std::string GunPath(std::string_view service_name);

// One message carrying data.
std::string GunMessage(std::string_view data);

// A stream over inner (the request body out, the response body in) that sends each write as one
// message and reads the data of the messages that arrive.
class GunStream final : public datapath::Stream {
 public:
  explicit GunStream(std::unique_ptr<datapath::Stream> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override { inner_->CloseWrite(); }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<datapath::Stream> inner_;
  std::string pending_;  // data of a message not yet handed out (reader's)
  size_t pending_pos_ = 0;
  std::mutex write_mu_;
};

}  // namespace quilo::httpwire
