// The links of the second engine: where a connection goes (its destination), and the two
// in-memory pipes through which an inbound connection and the outbound that carries it talk
// (uplink: inbound to outbound; downlink: back).
//
// A pipe holds pooled 8192-byte buffers up to a byte limit: a writer blocks while the pipe is
// full, a reader while it is empty. Close (by the writer) ends the stream once the held data is
// read. Interrupt (from either end, any thread) discards what the pipe holds and makes every
// blocked and later read and write on either end fail with ErrPipeInterrupted: that is how a run's
// owner stops both sides of a link at once.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::second {

inline const base::Error ErrPipeInterrupted = base::Error::New("pipe interrupted");
// A write after the writer closed its end.
inline const base::Error ErrPipeClosed = base::Error::New("pipe closed");

inline constexpr size_t kBufferSize = 8192;
// The default byte limit of a link's pipe.
inline constexpr size_t kPipeLimit = 64 * 1024;

// One pooled buffer: bytes [start, end) of data are held. A buffer of a UDP link holds one
// datagram and names where it goes (uplink) or where it came from (downlink); a buffer without a
// target of its own belongs to the last target named before it.
struct Buffer {
  std::array<uint8_t, kBufferSize> data;
  size_t start = 0;
  size_t end = 0;
  std::optional<datapath::Destination> target;
  size_t Len() const { return end - start; }
  std::span<uint8_t> Bytes() { return std::span<uint8_t>(data).subspan(start, end - start); }
};

struct BufferRelease {
  void operator()(Buffer* b) const;
};
// A buffer goes back to the process's pool when its pointer is dropped.
using BufferPtr = std::unique_ptr<Buffer, BufferRelease>;
using MultiBuffer = std::vector<BufferPtr>;

// An empty buffer from the pool (a new one when the pool is empty).
BufferPtr NewBuffer();
// Buffers held by the pool right now (for tests and benchmarks).
size_t PooledBuffers();

// The reading end of a link: a pipe, or a reader put in front of one.
class LinkReader {
 public:
  virtual ~LinkReader() = default;
  // Every buffer available, blocking while there is none. Empty: the end of the stream.
  // ErrPipeInterrupted once interrupted.
  virtual base::Result<MultiBuffer> ReadMulti() = 0;
  // Fails every blocked and later read (and, for a pipe, write); any thread.
  virtual void Interrupt() = 0;
};

// The writing end of a link.
class LinkWriter {
 public:
  virtual ~LinkWriter() = default;
  // Hands the buffers on, blocking while the pipe is full. ErrPipeInterrupted once interrupted.
  virtual base::Error WriteMulti(MultiBuffer mb) = 0;
  // Ends the stream after what was written.
  virtual void Close() = 0;
  // As LinkReader::Interrupt.
  virtual void Interrupt() = 0;
};

class Pipe final : public LinkReader, public LinkWriter {
 public:
  explicit Pipe(size_t limit = kPipeLimit) : limit_(limit) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Appends the buffers, blocking while the pipe is full (one batch may overshoot the limit).
  // ErrPipeInterrupted once interrupted, ErrPipeClosed after Close. Empty buffers are dropped.
  base::Error WriteMulti(MultiBuffer mb) override;
  // Copies bytes into pooled buffers and writes them as WriteMulti.
  base::Error Write(std::span<const uint8_t> bytes);
  // Every buffer held, blocking while the pipe is empty and open. An empty result: the writer
  // closed and everything was read. ErrPipeInterrupted once interrupted.
  base::Result<MultiBuffer> ReadMulti() override;
  // What the pipe holds now, without waiting (empty when nothing is held).
  base::Result<MultiBuffer> TryReadMulti();
  // Up to buf.size() bytes as Read of a stream: 0 at the end. ErrPipeInterrupted once
  // interrupted.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // The writer's end: readers see the end after the held data. Later closes do nothing.
  void Close() override;
  // Discards the held data and fails every blocked and later call on either end. Never blocks
  // on a peer; any thread, any number of times.
  void Interrupt() override;
  bool Interrupted() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<BufferPtr> held_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool interrupted_ = false;
};

// The two ends a side of a dispatch uses: it reads what the other side wrote to reader's pipe
// and writes into writer's pipe. The inbound side's link reads the downlink and writes the
// uplink; the outbound side's the other way round.
struct Link {
  std::shared_ptr<LinkReader> reader;
  std::shared_ptr<LinkWriter> writer;
};

// The network of a destination; kUnset is refused by the dispatcher.
enum class TargetNetwork { kUnset, kTcp, kUdp };

// Where a dispatched connection goes.
struct Destination {
  TargetNetwork network = TargetNetwork::kUnset;
  datapath::Destination address;  // an IP address or a name, and a port
};

// Set in a dispatch's context by an inbound whose flows end only by their idle time-outs (never
// by the end of the caller's context).
inline const base::ContextKey<bool> kTimeoutOnlyKey;
// True when ctx carries kTimeoutOnlyKey set to true.
bool TimeoutOnly(const base::Context& ctx);

// Copies from a link reader to a stream until the end of the link (passed on as a half-close)
// or a failure. The first error of either side.
base::Error CopyLinkToStream(LinkReader& from, datapath::Stream& to);
// Copies from a stream into a link writer until the stream ends (the writer is closed then) or
// a failure. The first error of either side.
base::Error CopyStreamToLink(datapath::Stream& from, LinkWriter& to);

}  // namespace quilo::second
