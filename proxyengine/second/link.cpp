/*
 * Recycles fixed-size buffers and passes them between threads through a pipe with a byte limit,
 * with two loops that join pipe ends to byte streams. Data read from a stream fills a pooled
 * buffer, waits in held_, and is moved out to the reader; a buffer goes back to the pool when its
 * BufferPtr dies. Under mu_, bytes_ equals the total length of the held buffers, and writers wait
 * on it. Close lets the reader drain what is held, while Interrupt discards it.
 */
#include "proxyengine/second/link.h"

#include <algorithm>
#include <cstring>

namespace quilo::second {
namespace {

// Buffers kept for reuse; beyond this many a dropped buffer is freed.
constexpr size_t kPoolCap = 1024;

struct BufferPool {
  std::mutex mu;  // guards free
  std::vector<Buffer*> free;
  ~BufferPool() {
    for (Buffer* b : free) delete b;
  }
};

BufferPool& pool() {
  static BufferPool* p = new BufferPool();  // lives to the process's end: buffers outlive statics
  return *p;
}

}  // namespace

void BufferRelease::operator()(Buffer* b) const {
  BufferPool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (p.free.size() < kPoolCap) {
      // Reset on the way in, so NewBuffer can hand the buffer out as it is. The data bytes are not
      // cleared; start and end alone say what is valid.
      b->start = b->end = 0;
      b->target.reset();
      p.free.push_back(b);
      return;
    }
  }
  delete b;
}

BufferPtr NewBuffer() {
  BufferPool& p = pool();
  {
    std::lock_guard lock(p.mu);
    if (!p.free.empty()) {
      Buffer* b = p.free.back();
      p.free.pop_back();
      return BufferPtr(b);
    }
  }
  return BufferPtr(new Buffer());
}

size_t PooledBuffers() {
  BufferPool& p = pool();
  std::lock_guard lock(p.mu);
  return p.free.size();
}

base::Error Pipe::WriteMulti(MultiBuffer mb) {
  std::unique_lock lock(mu_);
  // Waits for the pipe to be below its limit, not for mb to fit: with a limit of 8 and 7 bytes
  // held, a batch of 4 goes in and leaves 11. A batch larger than the limit therefore cannot block
  // forever.
  writable_.wait(lock, [&] { return interrupted_ || closed_ || bytes_ < limit_; });
  if (interrupted_) return ErrPipeInterrupted;
  if (closed_) return ErrPipeClosed;
  for (BufferPtr& b : mb) {
    // Empty buffers are left out because a Read that found only those would return 0, which means
    // the end.
    if (!b || b->Len() == 0) continue;
    bytes_ += b->Len();
    held_.push_back(std::move(b));
  }
  lock.unlock();
  readable_.notify_all();
  return {};
}

base::Error Pipe::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    MultiBuffer mb;
    // One batch of at most the pipe's limit, so that a large write waits for the reader.
    size_t batch = std::min(bytes.size(), std::max(limit_, kBufferSize));
    // With a limit of four buffers, a write of ten goes as four, four and two. A limit below one
    // buffer still gives batches of a whole buffer.
    std::span<const uint8_t> part = bytes.first(batch);
    bytes = bytes.subspan(batch);
    while (!part.empty()) {
      BufferPtr b = NewBuffer();
      size_t n = std::min(part.size(), kBufferSize);
      std::memcpy(b->data.data(), part.data(), n);
      b->end = n;
      part = part.subspan(n);
      mb.push_back(std::move(b));
    }
    // Earlier batches may already have been read; the error does not tell how much got through.
    if (base::Error err = WriteMulti(std::move(mb))) return err;
  }
  return {};
}

base::Result<MultiBuffer> Pipe::ReadMulti() {
  std::unique_lock lock(mu_);
  // After a close the held data is still delivered first; an empty result then marks the end.
  readable_.wait(lock, [&] { return interrupted_ || closed_ || !held_.empty(); });
  if (interrupted_) return base::Fail(ErrPipeInterrupted);
  MultiBuffer out;
  out.reserve(held_.size());
  for (BufferPtr& b : held_) out.push_back(std::move(b));
  held_.clear();
  bytes_ = 0;
  lock.unlock();
  writable_.notify_all();
  return out;
}

// Never waits. An empty result means either nothing held yet or a closed, drained pipe, and the
// caller cannot tell which.
base::Result<MultiBuffer> Pipe::TryReadMulti() {
  std::unique_lock lock(mu_);
  if (interrupted_) return base::Fail(ErrPipeInterrupted);
  MultiBuffer out;
  for (BufferPtr& b : held_) out.push_back(std::move(b));
  held_.clear();
  bytes_ = 0;
  lock.unlock();
  writable_.notify_all();
  return out;
}

base::Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  readable_.wait(lock, [&] { return interrupted_ || closed_ || !held_.empty(); });
  if (interrupted_) return base::Fail(ErrPipeInterrupted);
  size_t n = 0;
  // With buffers of 5 and 3 bytes held and room for 6, this takes 5, pops the first, takes 1 from
  // the second and leaves bytes_ at 2.
  while (n < buf.size() && !held_.empty()) {
    Buffer& b = *held_.front();
    size_t take = std::min(buf.size() - n, b.Len());
    std::memcpy(buf.data() + n, b.data.data() + b.start, take);
    b.start += take;
    n += take;
    bytes_ -= take;
    if (b.Len() == 0) held_.pop_front();
  }
  lock.unlock();
  writable_.notify_all();
  return n;
}

void Pipe::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readable_.notify_all();
  writable_.notify_all();
}

void Pipe::Interrupt() {
  // Declared outside the locked block so that the buffers return to the pool after mu_ is
  // released.
  std::deque<BufferPtr> dropped;
  {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    dropped.swap(held_);
    bytes_ = 0;
  }
  readable_.notify_all();
  writable_.notify_all();
}

bool Pipe::Interrupted() const {
  std::lock_guard lock(mu_);
  return interrupted_;
}

bool TimeoutOnly(const base::Context& ctx) {
  std::shared_ptr<const bool> v = ctx.Value(kTimeoutOnlyKey);
  // A context without the key gives null, which counts as false.
  return v && *v;
}

base::Error CopyLinkToStream(LinkReader& from, datapath::Stream& to) {
  for (;;) {
    base::Result<MultiBuffer> mb = from.ReadMulti();
    // An error leaves the stream's write side open; only a regular end half-closes it.
    if (!mb) return mb.error();
    if (mb->empty()) {
      to.CloseWrite();
      return {};
    }
    for (BufferPtr& b : *mb) {
      if (base::Error err = to.Write(std::span<const uint8_t>(b->Bytes()))) return err;
    }
  }
}

base::Error CopyStreamToLink(datapath::Stream& from, LinkWriter& to) {
  for (;;) {
    // A fresh buffer each round, since the previous one was moved into the link.
    BufferPtr b = NewBuffer();
    base::Result<size_t> n = from.Read(b->data);
    if (!n) return n.error();
    if (*n == 0) {
      to.Close();
      return {};
    }
    b->end = *n;
    MultiBuffer mb;
    mb.push_back(std::move(b));
    if (base::Error err = to.WriteMulti(std::move(mb))) return err;
  }
}

}  // namespace quilo::second
