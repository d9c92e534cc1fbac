// The HTTP/1.1 socket pool of one XHTTP dialer client, for the posts of the "packet-up" mode:
// a post borrows a socket (an idle one, else a fresh dial through the client's raw dial), writes
// its request, reads the answer and gives the socket back only after a clean 200 that neither
// side asked to end; a write that fails on a reused socket is tried again on another.
//
// Everything is owned and awaited: each socket belongs to the pool until its retirement has
// closed it, each borrowing is a lease owned by the post's stream (closed when that stream
// retires), and Close cancels the dials in progress, closes every socket and waits for every
// dial, every stream that holds a lease and every socket close. Idle sockets have no timer: they
// stay until reused, found dead by the next write, or closed with the pool.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "proxyengine/httpwire/h1.h"
#include "proxyengine/httpwire/h2.h"
#include "proxyengine/second/xhttp_stream.h"

namespace quilo::second {

inline const base::Error ErrPacketAllocationFailed =
    base::Error::New("XHTTP packet native allocation failed");
inline const base::Error ErrPacketProducerPanicked =
    base::Error::New("XHTTP packet producer panicked");
inline const base::Error ErrPacketClosePanicked =
    base::Error::New("XHTTP packet native close panicked");
inline const base::Error ErrPacketStatusNot200 =
    base::Error::New("XHTTP packet response status is not 200");
inline const base::Error ErrPacketTooManyInformational =
    base::Error::New("XHTTP packet response has too many informational headers");
inline const base::Error ErrShortWrite = base::Error::New("short write");
// The pool's close has not finished (or ended abnormally).
inline const base::Error ErrPoolCleanupIncomplete =
    base::Error::New("XHTTP packet pool cleanup incomplete");

class PacketH1Pool;

// One raw connection of the pool. Reads and writes are admitted until the socket retires.
class PacketH1Socket final : public std::enable_shared_from_this<PacketH1Socket> {
 public:
  PacketH1Socket(PacketH1Pool& pool, std::unique_ptr<datapath::Stream> native);
  base::Result<size_t> Read(std::span<uint8_t> buf);
  base::Error Write(std::span<const uint8_t> data);
  // Once: no more admission; the close runs on a task of the pool.
  void Retire();
  // Retire, wait until the close has finished, its cleanup failures.
  base::Error Close();
  httpwire::Reader& Reader() { return reader_; }

 private:
  class Source final : public base::ByteReader {
   public:
    explicit Source(PacketH1Socket& s) : s_(s) {}
    base::Result<size_t> ReadSome(std::span<char> buf) override {
      return s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    }

   private:
    PacketH1Socket& s_;
  };
  bool admit();
  void returned(const base::Error& err);
  void closeTask();

  PacketH1Pool& pool_;
  std::unique_ptr<datapath::Stream> native_;
  Source source_{*this};
  httpwire::Reader reader_{source_};
  std::mutex mu_;  // after nothing; released before the pool's mu_ is taken
  std::condition_variable cv_;
  bool retired_ = false;
  bool done_ = false;
  int active_ = 0;
  base::Error cleanup_;
};

// One borrowing of one socket by one post; a body so that the post's stream owns it.
class PacketH1Lease final : public httpwire::Body {
 public:
  PacketH1Lease(PacketH1Pool& pool, std::shared_ptr<PacketH1Socket> socket)
      : pool_(pool), socket_(std::move(socket)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return socket_->Read(buf); }
  // Once: closes the socket unless it went back to idle; every caller gets the same result.
  base::Error Close() override;
  // Puts the socket back on the idle list; false when the lease was returned or closed before,
  // or the pool is retired.
  bool ReturnIdle();
  PacketH1Socket& Socket() { return *socket_; }

 private:
  PacketH1Pool& pool_;
  std::shared_ptr<PacketH1Socket> socket_;
  std::mutex mu_;  // before the pool's mu_
  std::condition_variable cv_;
  bool returned_ = false;
  bool closing_ = false;
  bool done_ = false;
  base::Error cleanup_;
};

class PacketH1Pool {
 public:
  PacketH1Pool() = default;
  ~PacketH1Pool();
  PacketH1Pool(const PacketH1Pool&) = delete;
  PacketH1Pool& operator=(const PacketH1Pool&) = delete;

  struct Borrowed {
    std::shared_ptr<PacketH1Lease> lease;
    bool fresh = false;  // a new socket was dialled for this call
    base::Error err;
  };
  // An idle socket, else a fresh dial (bounded by ctx and by Close). ErrClosedPipe after Close,
  // with nothing dialled.
  Borrowed Borrow(const std::shared_ptr<HttpStream>& stream, const base::Context& ctx,
                  const httpwire::RawDialFunc& dial);
  // Once: no more borrowing; dials cancelled, every socket retired; waits for the dials, the
  // streams that hold leases and the socket closes. The joined cleanup failures.
  base::Error Close();

  // For tests: sockets not yet gone, and idle ones.
  size_t Sockets() const;
  size_t Idle() const;

 private:
  friend class PacketH1Socket;
  friend class PacketH1Lease;
  std::shared_ptr<PacketH1Lease> lease(const std::shared_ptr<HttpStream>& stream,
                                       std::shared_ptr<PacketH1Socket> socket);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool retired_ = false;
  std::vector<std::shared_ptr<PacketH1Socket>> sockets_;
  std::vector<std::shared_ptr<PacketH1Socket>> idle_;
  std::vector<base::CancelFunc> allocating_;
  int allocations_ = 0;
  int closes_ = 0;
  std::vector<std::shared_ptr<HttpStream>> lease_streams_;  // waited for by Close
  base::Error cleanup_;
  base::TaskGroup tasks_;  // socket closes
  base::Once<base::Error> close_{ErrPoolCleanupIncomplete};
};

// One packet post over pool: the request is serialized once (its body read once) and written to
// a borrowed socket, tried again on another socket when the write fails on a reused one.
base::Error PostH1Packet(PacketH1Pool* pool, const httpwire::RawDialFunc& dial,
                         const std::shared_ptr<HttpStream>& stream, const base::Context& ctx,
                         const httpwire::Request& request);

}  // namespace quilo::second
