/*
 * Turns a byte stream into posts: Write copies bytes into pipe_, and the batcher task takes them
 * out, cuts them to size and starts a task per post. For each post the batcher takes a slot, waits
 * out the interval, picks the client group and only then cuts. Failures of posts, writes and the
 * batcher meet in Retire, which wakes whoever waits. Close relies on the counters under mu_, so
 * work is counted before it starts and uncounted in its last step.
 */
#include "proxyengine/second/xhttp_upload.h"

#include <cstring>

#include "base/scope_guard.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {

// Posts through the same client share a group. Its lease may go back only when the batcher has
// sealed it, so that no post can join, and active is 0.
struct PacketUpload::Group {
  std::shared_ptr<PacketPoster> client;
  std::shared_ptr<XmuxClient> xmux;
  std::shared_ptr<XmuxLease> lease;  // under mu_; taken out once released
  int active = 0;                    // under mu_
  bool sealed = false;               // under mu_
};

// Fired once, by the post's request-written hook or by the post's end, whichever is first.
struct PacketUpload::Written {
  bool fired = false;  // under the upload's mu_
};

namespace {

base::Error panicked() {
  return WithStreamCleanup(ErrPacketProducerPanicked, ErrPacketProducerPanicked);
}

// One post's size: a draw from the range [from, to), exactly the bound when both are equal.
size_t drawUpload(const XmuxRange& range) {
  // The floor of 1 keeps split moving: with a size of 0 it would cut empty fronts and pending
  // would never shrink.
  return static_cast<size_t>(std::max(1, DrawXmuxRange(range)));
}

}  // namespace

std::shared_ptr<PacketUpload> PacketUpload::New(Options options) {
  return std::shared_ptr<PacketUpload>(new PacketUpload(std::move(options)));
}

PacketUpload::PacketUpload(Options options) : options_(std::move(options)) {
  max_upload_ = drawUpload(PostSizeRange(options_.config));
  // The pipe takes a buffer only while it holds at most max_upload_ - kBufferSize bytes, so it
  // never holds more than one post's worth (the pipe refuses at its limit, hence the + 1).
  const size_t limit = max_upload_ > kBufferSize ? max_upload_ - kBufferSize : 0;
  // With a post size of 1,000,000 and 8192-byte buffers the limit is 991,808: at 991,232 bytes
  // held one more buffer goes in, making 999,424, and the next has to wait. With a size of 5000 a
  // buffer goes in only when the pipe is empty.
  pipe_ = std::make_shared<Pipe>(limit + 1);
  slots_ = PostSlots(options_.config);
  initial_ = std::make_shared<Group>();
  initial_->client = options_.client;
  initial_->xmux = options_.xmux;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

PacketUpload::~PacketUpload() { (void)Close(); }

void PacketUpload::Start(std::function<void()> on_failure) {
  std::shared_ptr<Group> group;
  {
    std::lock_guard lock(mu_);
    if (retired_ || started_) return;
    started_ = true;
    on_failure_ = std::move(on_failure);
    group = std::move(initial_);
  }
  if (!tasks_.Go([this, group] { batch(group); })) {
    std::lock_guard lock(mu_);
    batcher_done_ = true;
    cv_.notify_all();
  }
}

base::Error PacketUpload::Write(std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (retired_) return WithStreamCleanup(httpwire::ErrClosedPipe, cleanup_);
    // Counted under the same lock as the retired_ check, so a write is either refused or waited
    // for by Close.
    ++writes_;
  }
  base::Error err;
  try {
    while (!data.empty() && !err) {
      BufferPtr b = NewBuffer();
      const size_t n = std::min(data.size(), kBufferSize);
      std::memcpy(b->data.data(), data.data(), n);
      b->end = n;
      data = data.subspan(n);
      MultiBuffer one;
      one.push_back(std::move(b));
      // A refused buffer goes back to the pool with the batch.
      if (pipe_->WriteMulti(std::move(one))) err = httpwire::ErrClosedPipe;
    }
  } catch (...) {
    err = panicked();
  }
  // Done while the write still counts, so that Close cannot read cleanup_ before this failure is
  // in it.
  if (err) Retire(err);
  std::lock_guard lock(mu_);
  --writes_;
  cv_.notify_all();
  return err;
}

void PacketUpload::Retire(const base::Error& err) {
  std::function<void()> on_failure;
  {
    std::lock_guard lock(mu_);
    // Recorded even after retirement: an aborted post or a lease release can still bring a cleanup
    // failure that Close has to return.
    if (base::Error cause = lifetime::CleanupCause(err)) cleanup_ = base::Join({cleanup_, cause});
    if (retired_) return;
    // Set before cancel_ and Interrupt, so the errors these provoke in posts and the batcher find
    // the upload retired and do not pass for a new failure.
    retired_ = true;
    if (!started_) {
      initial_.reset();
      batcher_done_ = true;
    }
    on_failure = std::move(on_failure_);
    cv_.notify_all();
  }
  cancel_();           // every post in flight is aborted
  pipe_->Interrupt();  // held buffers released; writers and the batcher's read fail
  if (err && on_failure) {
    try {
      // A failing post, write or batcher runs this while it still counts, so the callback must not
      // call Close, which would wait for its own caller.
      on_failure();
    } catch (...) {
      Retire(WithStreamCleanup(ErrPacketCallbackPanicked, ErrPacketCallbackPanicked));
    }
  }
}

base::Error PacketUpload::Close() {
  return close_.Do([&] {
    Retire({});
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock,
               [&] { return batcher_done_ && posts_ == 0 && writes_ == 0 && releases_ == 0; });
    }
    // The counters reach zero inside tasks that have yet to return, so the tasks themselves are
    // waited for too.
    tasks_.Close();
    (void)tasks_.Wait();
    std::lock_guard lock(mu_);
    return cleanup_;
  });
}

void PacketUpload::batch(std::shared_ptr<Group> group) {
  MultiBuffer pending;
  try {
    batchLoop(group, pending);
  } catch (...) {
    Retire(panicked());
  }
  pending.clear();
  // batchLoop replaces group through the reference, so this seals the one last in use. It precedes
  // batcher_done_ so that a release it starts is counted when Close looks.
  if (group) sealGroup(group);
  std::lock_guard lock(mu_);
  batcher_done_ = true;
  cv_.notify_all();
}

bool PacketUpload::takeSlot() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return retired_ || slots_used_ < slots_; });
  if (retired_) return false;
  ++slots_used_;
  return true;
}

void PacketUpload::giveSlot() {
  std::lock_guard lock(mu_);
  --slots_used_;
  cv_.notify_all();
}

bool PacketUpload::waitInterval(const std::optional<base::MonoTime>& previous) {
  const XmuxRange range = PostIntervalRange(options_.config);
  if (range.from <= 0 || !previous) return true;
  // Counted from when the previous post was formed: with 30 ms drawn and 12 ms gone, 18 ms are
  // left.
  const auto wait =
      std::chrono::milliseconds(DrawXmuxRange(range)) - (options_.clock->Monotonic() - *previous);
  if (wait <= std::chrono::nanoseconds(0)) return true;
  return !options_.clock->Sleep(ctx_, wait);  // the retirement ends ctx_
}

// Moves to a new client when the current one's requests are used up or its reuse time is over.
bool PacketUpload::nextGroup(std::shared_ptr<Group>& group) {
  if (!group->xmux) return true;
  // The count left after taking decides. Of two requests allowed, the first post leaves 1 and
  // stays; the second leaves 0 and goes to a new client. It is not counted there, so a new client
  // allowing two carries that post and one more.
  const int32_t left = group->xmux->TakeRequest();
  const auto deadline = group->xmux->ReuseDeadline();
  if (left > 0 && !(deadline && options_.clock->Now() > *deadline)) return true;
  auto got = options_.lookup ? options_.lookup(ctx_)
                             : base::Result<UploadClient>(base::Fail(httpwire::ErrClosedPipe));
  if (!got) {
    Retire(got.error());
    return false;
  }
  sealGroup(group);
  auto next = std::make_shared<Group>();
  next->client = std::move(got->client);
  next->lease = std::move(got->lease);
  if (next->lease) next->xmux = next->lease->Client().shared_from_this();
  group = std::move(next);
  return true;
}

MultiBuffer PacketUpload::split(MultiBuffer& pending) const {
  MultiBuffer out, rest;
  size_t total = 0;
  size_t i = 0;
  for (; i < pending.size(); ++i) {
    BufferPtr& b = pending[i];
    if (!b || b->Len() == 0) continue;
    if (total + b->Len() > max_upload_) break;
    total += b->Len();
    out.push_back(std::move(b));
  }
  if (out.empty() && i < pending.size()) {
    // The first buffer alone is larger than a post: its front goes in a buffer of its own.
    BufferPtr& b = pending[i];
    // An 8192-byte buffer with a post size of 5000 gives 5000 bytes now, and start moves on so
    // that 3192 stay in pending.
    BufferPtr front = NewBuffer();
    std::memcpy(front->data.data(), b->data.data() + b->start, max_upload_);
    front->end = max_upload_;
    b->start += max_upload_;
    out.push_back(std::move(front));
  }
  for (; i < pending.size(); ++i) {
    if (pending[i] && pending[i]->Len() > 0) rest.push_back(std::move(pending[i]));
  }
  pending = std::move(rest);
  return out;
}

void PacketUpload::batchLoop(std::shared_ptr<Group>& group, MultiBuffer& pending) {
  uint64_t seq = 0;
  std::optional<base::MonoTime> previous;
  for (;;) {
    if (pending.empty()) {
      auto got = pipe_->ReadMulti();
      if (!got) return Retire(httpwire::ErrClosedPipe);
      if (got->empty()) return Retire({});  // the pipe ended: nothing more to send
      pending = std::move(*got);
      continue;
    }
    if (!takeSlot()) return;
    if (!waitInterval(previous)) return giveSlot();
    const base::MonoTime now = options_.clock->Monotonic();
    if (!nextGroup(group)) return giveSlot();
    MultiBuffer buffers = split(pending);
    auto written = std::make_shared<Written>();
    auto trace = std::make_shared<httpwire::ClientTrace>();
    trace->wrote_request = [weak = weak_from_this(), written](const base::Error&) {
      if (auto self = weak.lock()) self->fire(*written);
    };
    base::Context ctx = base::WithValue(ctx_, httpwire::kClientTraceKey,
                                        std::shared_ptr<const httpwire::ClientTrace>(trace));
    {
      std::unique_lock lock(mu_);
      // Checked and counted in one locked step: no post starts after retirement, and Close misses
      // none.
      if (retired_) {
        --slots_used_;
        cv_.notify_all();
        return;
      }
      ++posts_;
      ++group->active;
    }
    std::string text = std::to_string(seq);
    if (!tasks_.Go([this, group, ctx, text, b = std::move(buffers), written]() mutable {
          post(group, ctx, text, std::move(b), written);
        })) {
      // active is lowered below without a release, as batch seals this group right after the
      // return.
      Retire(httpwire::ErrClosedPipe);
      std::lock_guard lock(mu_);
      --posts_;
      --group->active;
      --slots_used_;
      cv_.notify_all();
      return;
    }
    std::unique_lock lock(mu_);
    // Waiting until the request is written keeps the posts in order while their answers may
    // overlap.
    cv_.wait(lock, [&] { return retired_ || written->fired; });
    if (retired_) return;
    ++seq;
    previous = now;
  }
}

void PacketUpload::fire(Written& written) {
  std::lock_guard lock(mu_);
  written.fired = true;
  cv_.notify_all();
}

void PacketUpload::post(std::shared_ptr<Group> group, base::Context ctx, std::string seq,
                        MultiBuffer buffers, std::shared_ptr<Written> written) {
  base::Error err;
  try {
    err = group->client->PostPacket(ctx, options_.url, options_.session, seq, std::move(buffers));
  } catch (...) {
    err = panicked();
  }
  // Needed when the post ended before its hook ran; otherwise the batcher would wait on.
  fire(*written);
  if (err) Retire(err);
  std::lock_guard lock(mu_);
  --group->active;
  // A release is counted under the same lock that lowers posts_, so Close cannot slip in between
  // the two.
  releaseGroupLocked(group);
  --slots_used_;
  --posts_;
  cv_.notify_all();
}

void PacketUpload::sealGroup(const std::shared_ptr<Group>& group) {
  std::lock_guard lock(mu_);
  group->sealed = true;
  releaseGroupLocked(group);
}

void PacketUpload::releaseGroupLocked(const std::shared_ptr<Group>& group) {
  if (!group->sealed || group->active > 0 || !group->lease) return;
  std::shared_ptr<XmuxLease> lease = std::move(group->lease);
  ++releases_;
  // mu_ is held here, so the close runs in a task, which takes the lock itself only afterwards.
  const bool started = tasks_.Go([this, lease] {
    const base::Error err = lease->Close();
    if (err) Retire(WithStreamCleanup({}, err));
    std::lock_guard lock(mu_);
    --releases_;
    cv_.notify_all();
  });
  if (!started) {
    --releases_;
    cleanup_ = base::Join({cleanup_, ErrUploadCleanupIncomplete});
  }
}

}  // namespace quilo::second
