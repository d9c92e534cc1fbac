// UDP flows of the TUN: one outbound datagram socket per client endpoint and outbound, answers
// written back into the TUN, idle flows dropped after a while.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/socket/poller.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/packet.h"

namespace quilo::datapath {

class UdpNat {
 public:
  // write_back sends one answer into the TUN: from, to the client, payload.
  using WriteBack =
      std::function<void(const Endpoint& from, const Endpoint& to, std::span<const uint8_t>)>;
  static base::Result<std::unique_ptr<UdpNat>> Start(base::Context ctx, WriteBack write_back);
  ~UdpNat();

  // Sends one datagram of client to dest through outbound, opening the flow's socket on first
  // use. Does not block.
  base::Error Send(Outbound& outbound, const Endpoint& client, const Endpoint& dest,
                   std::span<const uint8_t> payload);
  size_t Flows() const;
  // Stops the thread and closes every flow's socket.
  void Close();

 private:
  struct Flow {
    Endpoint client;
    std::unique_ptr<PacketConn> conn;
    std::chrono::steady_clock::time_point last;
  };
  UdpNat(base::Context ctx, WriteBack wb) : ctx_(std::move(ctx)), write_back_(std::move(wb)) {}
  void loop();
  void expire();

  base::Context ctx_;
  WriteBack write_back_;
  socket::Poller poller_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<Endpoint, const Outbound*>, std::shared_ptr<Flow>> flows_;
  std::map<int, std::shared_ptr<Flow>> by_handle_;
  bool closed_ = false;
};

}  // namespace quilo::datapath
