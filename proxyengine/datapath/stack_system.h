// The "system" stack: the kernel's own TCP serves the TUN's connections.
//
// A TCP packet the TUN hands out (client -> destination) is rewritten to come from a second
// address of the TUN's prefix (the "fake" address) with a port of the translation table, and to
// go to a listener on the TUN's address; the kernel then accepts the connection there. Answers
// of the listener come out of the TUN again and are rewritten back (destination -> client). The
// accepted socket is handed on with the original client and destination from the table. UDP is
// handed on per datagram; answers are written into the TUN as UDP packets.
//
// Each of the TUN's queues has a reading thread of its own; the kernel keeps a flow on one queue,
// and everything a reader writes back goes out on its own queue, so a flow's frames pass one
// reader and one writer per direction and are never reordered. The listeners are served by the
// first queue's reader. A UDP packet that the kernel segments (several datagrams of the offload
// header's segment size) is handed on datagram by datagram.
//
// Reading a frame from the TUN and writing it back each copy it once; writing threads write the
// large frames, so that on a bulk transfer the copies run side by side. There is one writing
// thread for each direction (towards the listener, and back towards the clients): a writer's
// work is the kernel's receive path of the sockets it writes to, and the acknowledgements of a
// transfer never wait behind its data. Small frames go straight back from the reading thread
// while nothing waits before them in their direction (no added wake-up on a round trip, and no
// frame ever overtakes another of its direction, so no connection sees its segments reordered).
// A reader that runs out of frames sleeps on the TUN's descriptor (epoll), and a writer on its
// lane's condition, so a thread costs nothing while it waits: the CPU a round trip takes is the
// work of its frames, and an idle tunnel costs nothing.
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
#include <vector>

#include "platform/socket/poller.h"
#include "platform/socket/socket.h"
#include "platform/tun/tun.h"
#include "proxyengine/datapath/packet.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::datapath {

inline const base::Error ErrStack = base::Error::New("tun stack failed");

class StackHandler {
 public:
  virtual ~StackHandler() = default;
  // A TCP connection from client to dest; called on the stack's thread, so it must hand the
  // connection on and return. release must be called once when the connection is done.
  virtual void HandleTcp(std::unique_ptr<SocketStream> conn, const Endpoint& client,
                         const Endpoint& dest, std::function<void()> release) = 0;
  // A client's SYN opens a TCP connection to dest; called on the stack's thread before the SYN
  // reaches the listener, so that the handler may start reaching dest while the TUN side's
  // handshake goes on. HandleTcp follows once the connection is accepted (or never, when the
  // client gives up first). Must not block.
  virtual void TcpOpening(const Endpoint& client, const Endpoint& dest) = 0;
  // One UDP datagram; called on the stack's thread, must not block.
  virtual void HandleUdp(const Endpoint& client, const Endpoint& dest,
                         std::span<const uint8_t> payload) = 0;
};

class SystemStack {
 public:
  // tun's addresses decide the families; each needs a prefix with room for the fake address
  // (at most /30 or /126).
  static base::Result<std::unique_ptr<SystemStack>> Start(tun::Tun& tun, StackHandler& handler);
  ~SystemStack();

  // Writes a UDP answer into the TUN: a datagram from `from` to the client `to`.
  base::Error WriteUdp(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload);

  // Stops the thread and closes the listeners. Connections already handed on are not touched.
  void Close();

  // Translations in the table (for tests).
  size_t Sessions() const;

 private:
  struct Family {
    base::IpAddress address;  // the TUN's address
    base::IpAddress fake;     // the address translated connections come from
    socket::Listener listener;
    uint16_t listen_port = 0;
  };
  struct Session {
    Endpoint client;
    Endpoint dest;
    bool accepted = false;
    bool released = false;
    std::chrono::steady_clock::time_point since;  // made, or released
  };
  struct Table {
    std::map<std::pair<Endpoint, Endpoint>, uint16_t> by_flow;  // (client, dest) -> port
    std::map<uint16_t, Session> by_port;
    uint16_t next = kFirstPort;
  };
  static constexpr uint16_t kFirstPort = 10000;
  // A rewritten frame waiting for a writing thread.
  struct Frame {
    std::vector<uint8_t> buf;
    size_t length = 0;
  };
  // The frames of one direction and the thread that writes them.
  enum Direction { kToListener, kToClient };
  struct Lane {
    std::thread thread;
    std::condition_variable frames_ready;
    std::deque<Frame> pending;
    bool writing = false;
  };
  // One of the TUN's queues: its reader, waiting in its poller, and its two writers.
  struct Queue {
    size_t index = 0;
    socket::Poller poller;
    std::thread reader;
    Lane lanes[2];  // by Direction
  };

  SystemStack(tun::Tun& tun, StackHandler& handler) : tun_(tun), handler_(handler) {}
  void loop(Queue& q);
  void writeLoop(Queue& q, Lane& lane);
  // Handles one frame; the length of the frame to write back into the TUN (0: none) and the
  // direction it goes.
  size_t onPacket(std::span<uint8_t> frame, size_t header, Direction& direction);
  // A frame buffer for the reading thread; waits while every buffer is in use. Empty when the
  // stack is closing.
  std::vector<uint8_t> takeBuffer(size_t size);
  void giveBack(std::vector<uint8_t> buf);
  // Writes the first length bytes of buf back into the TUN on q, itself or through the lane's
  // writer.
  void submit(std::vector<uint8_t> buf, size_t length, Queue& q, Lane& lane);
  void accept(Family& f, Table& table);
  std::optional<uint16_t> allocate(Table& table, const Endpoint& client, const Endpoint& dest);
  void release(bool v4, uint16_t port);
  void expire(Table& table);

  tun::Tun& tun_;
  StackHandler& handler_;
  Family v4_, v6_;
  std::vector<std::unique_ptr<Queue>> queues_;  // one per TUN queue; fixed after Start
  std::mutex wmu_;                              // guards the lanes' queues and the buffers
  std::condition_variable buffer_free_;
  std::vector<std::vector<uint8_t>> free_;
  size_t buffers_ = 0;     // made so far, at most kBuffers
  bool stopping_ = false;  // under wmu_
  mutable std::mutex mu_;  // guards the tables
  Table t4_, t6_;
  bool closed_ = false;
};

}  // namespace quilo::datapath
