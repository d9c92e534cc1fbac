// UDP flows of the TUN: one outbound datagram channel per client endpoint and outbound (and
// destination, for outbounds whose channels carry one destination), answers written back into
// the TUN, idle flows dropped after a while, and a bounded number of flows.
//
// A flow's channel is opened on a task of its own (a proxy handshake may take a while), or at
// once on the caller's thread when the outbound only opens a local socket; the datagrams that
// arrive meanwhile wait in the flow's queue and go out in order once it is open.
// Datagram sockets are then written at once and read by the NAT's poller thread; a
// stream-carried channel gets a writer and a reader task, so the caller never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "platform/socket/poller.h"
#include "proxyengine/datapath/outbound.h"
#include "proxyengine/datapath/packet.h"
#include "proxyengine/datapath/workers.h"

namespace quilo::datapath {

inline const base::Error ErrUdpFlows = base::Error::New("too many udp flows");

class UdpNat {
 public:
  // write_back sends one answer into the TUN: from, to the client, payload.
  using WriteBack =
      std::function<void(const Endpoint& from, const Endpoint& to, std::span<const uint8_t>)>;
  struct Options {
    base::Clock* clock = nullptr;  // null: the real clock
    // A flow that neither sent nor received for this long is closed.
    std::chrono::nanoseconds idle = std::chrono::seconds(60);
    // Flows open at once; a new flow beyond it is refused (after idle ones are dropped).
    size_t max_flows = 1024;
  };
  static base::Result<std::unique_ptr<UdpNat>> Start(base::Context ctx, WriteBack write_back,
                                                     Options options);
  static base::Result<std::unique_ptr<UdpNat>> Start(base::Context ctx, WriteBack write_back) {
    return Start(std::move(ctx), std::move(write_back), Options{});
  }
  ~UdpNat();

  // Sends one datagram of client to dest through outbound, opening the flow on first use. Does
  // not block. ErrUdpFlows when a new flow would pass the limit; ErrAborted after Close.
  base::Error Send(Outbound& outbound, const Endpoint& client, const Endpoint& dest,
                   std::span<const uint8_t> payload);
  // Flows open or opening.
  size_t Flows() const;
  // Stops the threads and tasks and closes every flow's channel.
  void Close();

 private:
  using Key = std::tuple<Endpoint, const Outbound*, Endpoint>;
  struct Flow {
    Key key;
    Endpoint client;
    std::atomic<int64_t> last{0};  // the clock's monotonic reading, in nanoseconds
    // Lock order: UdpNat::mu_ before mu.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Datagram> queue;   // waiting to be sent, in order
    std::unique_ptr<PacketConn> conn;  // set once, when open
    bool open = false;
    bool stream = false;
    bool dead = false;
    int handle = -1;  // registered with the poller
  };
  UdpNat(base::Context ctx, WriteBack wb, Options o);
  void loop();
  // Opens f's channel; true when it is a stream whose queue still needs a writer (writeStream).
  bool openFlow(const std::shared_ptr<Flow>& f, Outbound* outbound, const Destination& first);
  // Writes a stream-carried flow's queue in order until the flow is dropped.
  void writeStream(const std::shared_ptr<Flow>& f);
  void readStream(const std::shared_ptr<Flow>& f);
  void deliver(Flow& f, const Datagram& d);
  void touch(Flow& f);
  // Removes f from the tables (if it is still there) and aborts its channel.
  void drop(const std::shared_ptr<Flow>& f);
  void dropLocked(const std::shared_ptr<Flow>& f);
  void expireLocked();

  base::Context ctx_;
  base::CancelFunc cancel_;
  WriteBack write_back_;
  Options options_;
  base::Clock& clock_;
  socket::Poller poller_;
  std::thread thread_;
  base::Ticker ticker_;
  WorkerPool tasks_{{.keep_idle = 8, .prestart = 1}};
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<Flow>> flows_;
  std::map<int, std::shared_ptr<Flow>> by_handle_;
  bool closed_ = false;
};

}  // namespace quilo::datapath
