/*
 * Runs a filter policy session in one of two modes. With a filterd socket set, each operation is
 * sent to a daemon as a text request and its reply lines are parsed. Without one, the session
 * works on a state file: take the file lock, load and prune the state, edit a copy, commit it,
 * unlock. A transaction stretches that path over several calls by keeping the lock and the edited
 * copy in the session. mu_ orders the threads that share a session, while the file lock orders the
 * sessions that share a state file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "base/clock.h"
#include "base/context.h"
#include "base/decimal.h"
#include "base/files.h"
#include "platform/wfp/engine.h"
#include "platform/wfp/remote.h"

namespace quilo::wfp {
namespace {

// 16 * 1,048,576 = 16,777,216 bytes, the cap load() passes when it reads the state file.
constexpr size_t kMaxStateBytes = 16 << 20;
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// Returns err as the failure of a call whose result type is R (an Error or a Result).
template <typename R>
R failAs(base::Error err) {
  // if constexpr drops the branch not taken, so each instantiation compiles only the return that
  // fits its R.
  if constexpr (std::is_same_v<R, base::Error>) {
    return err;
  } else {
    return base::Fail(std::move(err));
  }
}

// "-" stands for an absent key, which keeps the number and order of request arguments fixed.
std::string optionalKey(const std::optional<Guid>& key) { return key ? key->String() : "-"; }

// Makes any cause testable as ErrEngineFailure. A cause that already is one gets wrapped itself;
// any other adds only its text, so base::Is no longer finds the original error in the result.
base::Error engineError(std::string_view what, const base::Error& cause) {
  if (base::Is(cause, ErrEngineFailure)) return base::Wrap(cause, std::string(what) + ": %w");
  return base::Wrap(ErrEngineFailure, std::string(what) + ": " + cause.Text() + ": %w");
}

}  // namespace

Session::Session(Machine machine, SessionOptions options)
    : machine_(std::move(machine)), options_(std::move(options)) {
  // Zero selects the default wait. It is resolved here so that the reply limit in Open and the
  // deadline in lock() both start from the final number.
  if (options_.txn_wait_ms == 0) options_.txn_wait_ms = kDefaultTxnWaitMs;
}

// open_ is set last in both modes. If an earlier step fails, the destructor sees a session that
// never opened, skips Close() and only closes the lock descriptor.
base::Result<std::unique_ptr<Session>> Session::Open(Machine machine, SessionOptions options) {
  if (options.flags & ~kSessionFlagDynamic) return base::Fail(ErrInvalidFlags);
  if (!machine.filterd_socket.empty()) {
    std::unique_ptr<Session> s(new Session(std::move(machine), std::move(options)));
    // A configured limit wins. Otherwise the wait time is extended by a margin, so the client does
    // not give up before the transaction wait has run out: with txn_wait_ms 3000 the limit is 3000
    // ms plus kFilterdReplyMargin.
    const std::chrono::milliseconds limit =
        s->machine_.filterd_reply_limit.count() > 0
            ? s->machine_.filterd_reply_limit
            : std::chrono::milliseconds(s->options_.txn_wait_ms) + kFilterdReplyMargin;
    base::Clock& clock = s->machine_.clock ? *s->machine_.clock : base::RealClock();
    auto remote = Remote::Connect(s->machine_.filterd_socket, s->options_, clock, limit);
    if (!remote) return base::Fail(remote.error());
    s->remote_ = std::move(*remote);
    s->open_ = true;
    return s;
  }
  if (auto err = base::CheckPathSyntax(machine.state_path)) {
    return base::Fail(engineError("state path", err));
  }
  std::unique_ptr<Session> s(new Session(std::move(machine), std::move(options)));
  auto key = base::NewUuidV4();
  if (!key) return base::Fail(engineError("session key", key.error()));
  // AddSession records this key with the owner below, and Close() passes the same key to
  // EndSession.
  s->key_ = *key;
  // The lock has a file of its own, apart from the state file that each write replaces, so
  // sessions on one state path meet at the same lock. O_CLOEXEC matters because a descriptor
  // inherited across exec would keep a held flock alive; O_NOFOLLOW makes the open fail if the
  // last path component is a symlink.
  const std::string lock_path = s->machine_.state_path + ".lock";
  s->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->lock_fd_ < 0) {
    return base::Fail(engineError("open " + lock_path, base::Error::New(std::strerror(errno))));
  }
  // The owner is looked up before the lock is taken, so a failure here has nothing to release.
  std::optional<Owner> self;
  if (s->dynamic()) {
    auto o = Owner::Self();
    if (!o) return base::Fail(o.error());
    self = *o;
  }
  if (auto err = s->lock()) return base::Fail(err);
  auto loaded = s->load();
  if (!loaded) {
    s->unlock();
    return base::Fail(loaded.error());
  }
  State next = loaded->current;
  if (self) {
    if (auto err = next.AddSession({s->key_, s->options_.name, *self})) {
      s->unlock();
      return base::Fail(err);
    }
  }
  // The first session of a process enforces even an unchanged state: this is where a restarted
  // process brings the kernel back in line with the stored state.
  const bool force = s->machine_.enforcer && !s->machine_.enforcer->InForce();
  // A plain session commits too: load() may have pruned entries, and that result has to reach the
  // file and the enforcer.
  base::Error err = s->commit(loaded->stored, next, force);
  s->unlock();
  if (err) return base::Fail(err);
  s->open_ = true;
  return s;
}

Session::~Session() {
  if (open_) (void)Close();
  // Closing the descriptor also drops a flock still held through it, unless a forked copy of the
  // descriptor remains open.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Tries at least once, and once more at the deadline itself. With a wait of 5000 ms, a failed try
// at 4999 ms sleeps min(2, 1) = 1 ms, tries again at 5000 ms and only then returns ErrTimeout.
base::Error Session::lock() {
  // flock has no timed wait: try, and sleep on the machine's clock between tries.
  base::Clock& clock = machine_.clock ? *machine_.clock : base::RealClock();
  const auto deadline = clock.Monotonic() + std::chrono::milliseconds(options_.txn_wait_ms);
  while (true) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return {};
    // EWOULDBLOCK means another open descriptor holds the lock, which can be a session of this
    // same process, since each opens its own. EINTR is retried like it; other errors would not go
    // away by waiting.
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return engineError("lock", base::Error::New(std::strerror(errno)));
    }
    const auto now = clock.Monotonic();
    if (now >= deadline) return ErrTimeout;
    (void)clock.Sleep(base::Context::Background(),
                      std::min<std::chrono::nanoseconds>(kLockRetry, deadline - now));
  }
}

// flock does not count: one LOCK_UN ends the hold however often it was taken. Code that runs
// inside a transaction must therefore not call this unless it ends the transaction.
void Session::unlock() { ::flock(lock_fd_, LOCK_UN); }

// The caller must hold the file lock until it has committed or given up. A missing file counts as
// an empty state, but one that cannot be read or parsed is an error: treating it as empty would
// let the next commit overwrite it.
base::Result<Session::Loaded> Session::load() {
  auto text = base::ReadFileCapped(machine_.state_path, kMaxStateBytes);
  State st;
  if (!text) {
    if (!base::IsNotExist(text.error())) {
      return base::Fail(engineError("read " + machine_.state_path, text.error()));
    }
  } else {
    auto parsed = State::Parse(*text);
    if (!parsed) return base::Fail(parsed.error());
    st = std::move(*parsed);
  }
  auto boot = CurrentBootId();
  if (!boot) return base::Fail(boot.error());
  // Both copies start equal and only current is pruned, so commit() can see from the difference
  // that dead owners' entries have to be removed from the file.
  Loaded out{st, st};
  out.current.Prune([](const Owner& o) { return o.Alive(); }, *boot);
  return out;
}

// Compares what the file says with what it should say, and does only the work that differs. A new
// sublayer that no filter uses changes the state but not the effective policy, so the file is
// written without a call to the enforcer.
base::Error Session::commit(const State& stored, const State& next, bool force_apply) {
  const bool changed = !(stored == next);
  bool applied = false;
  if (machine_.enforcer) {
    Policy before = wfp::EffectivePolicy(stored);
    Policy after = wfp::EffectivePolicy(next);
    if (force_apply || !(before == after)) {
      // Enforcement comes before the write, so a refusal returns with the file untouched and later
      // loads still see the old state.
      if (auto err = machine_.enforcer->Apply(after)) return engineError("enforce", err);
      applied = true;
    }
  }
  // A forced apply of an unchanged state ends here, without rewriting the file.
  if (!changed) return {};
  if (auto err = base::AtomicWrite(machine_.state_path, next.Serialize(), 0600)) {
    // Put the kernel back to what the file still says; the next session retries in any case.
    if (applied) (void)machine_.enforcer->Apply(wfp::EffectivePolicy(stored));
    return engineError("write " + machine_.state_path, err);
  }
  return {};
}

// Runs fn on the state and stores the outcome. Inside a transaction fn edits the pending copy and
// nothing is stored yet. Otherwise commit() runs even for reads and for an fn that failed, which
// also stores what load() pruned. A State method that fails must therefore leave no partial edit
// behind.
template <typename Fn>
auto Session::run(Fn&& fn) -> decltype(fn(std::declval<State&>())) {
  using R = decltype(fn(std::declval<State&>()));
  std::lock_guard guard(mu_);
  if (!open_) return failAs<R>(ErrInvalidHandle);
  if (txn_) return fn(*txn_);
  if (auto err = lock()) return failAs<R>(err);
  auto loaded = load();
  if (!loaded) {
    unlock();
    return failAs<R>(loaded.error());
  }
  State next = loaded->current;
  R result = fn(next);
  base::Error err = commit(loaded->stored, next, false);
  unlock();
  // A commit error replaces fn's result, so a caller never receives an object that was not stored.
  if (err) return failAs<R>(err);
  return result;
}

// Drops an open transaction as an abort would, then ends a dynamic session in the state. If that
// last part fails the session stays open, so Close() can be called again, but its cursors and
// transaction are already gone.
base::Error Session::Close() {
  if (remote_) return closeRemote();
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  enums_.clear();
  if (txn_) {
    txn_.reset();
    txn_base_.reset();
    unlock();
  }
  // Open records only dynamic sessions in the state, so a plain one has nothing to remove from the
  // file.
  if (!dynamic()) {
    open_ = false;
    return {};
  }
  if (auto err = lock()) return err;
  auto loaded = load();
  if (!loaded) {
    unlock();
    return loaded.error();
  }
  State next = loaded->current;
  next.EndSession(key_);
  base::Error err = commit(loaded->stored, next, false);
  unlock();
  if (err) return err;
  open_ = false;
  return {};
}

// On success this returns with the file lock still held. Other sessions on the same state wait
// until commit, abort or close, and get ErrTimeout if that takes longer than their wait time.
base::Error Session::TransactionBegin() {
  if (remote_) return callError("begin");
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  if (txn_) return ErrTxnInProgress;
  if (auto err = lock()) return err;
  auto loaded = load();
  if (!loaded) {
    unlock();
    return loaded.error();
  }
  // The state as stored is kept beside the working copy because commit() needs it for the
  // comparison and for restoring the kernel after a failed write.
  txn_base_ = std::move(loaded->stored);
  txn_ = std::move(loaded->current);
  return {};
}

base::Error Session::TransactionCommit() {
  if (remote_) return callError("commit");
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  if (!txn_) return ErrNoTxnInProgress;
  // The transaction ends whether or not this succeeds: the pending copy is dropped and the lock
  // released, so after an error the caller has to begin again.
  base::Error err = commit(*txn_base_, *txn_, false);
  txn_.reset();
  txn_base_.reset();
  unlock();
  return err;
}

// Edits in a transaction touch only the pending copy, so dropping it is the whole rollback;
// neither file nor enforcer needs undoing.
base::Error Session::TransactionAbort() {
  if (remote_) return callError("abort");
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  if (!txn_) return ErrNoTxnInProgress;
  txn_.reset();
  txn_base_.reset();
  unlock();
  return {};
}

base::Error Session::Reapply() {
  if (remote_) return callError("reapply");
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  // Within a transaction this would enforce the file's state instead of the pending one, and the
  // unlock() below would give away the transaction's lock.
  if (txn_) return ErrTxnInProgress;
  if (auto err = lock()) return err;
  auto loaded = load();
  if (!loaded) {
    unlock();
    return loaded.error();
  }
  base::Error err = commit(loaded->stored, loaded->current, true);
  unlock();
  return err;
}

base::Result<std::vector<std::string>> Session::call(std::string_view op,
                                                     std::vector<std::string> args) {
  // mu_ is held for the whole round trip, so requests from several threads go out one at a time.
  std::lock_guard guard(mu_);
  if (!open_) return base::Fail(ErrInvalidHandle);
  return remote_->Call({std::string(op), std::move(args)});
}

template <typename T, typename Parse>
base::Result<T> Session::callObject(std::string_view op, std::vector<std::string> args,
                                    Parse parse) {
  auto lines = call(op, std::move(args));
  if (!lines) return base::Fail(lines.error());
  // An object request is answered by exactly one line; any other count is reported as an engine
  // failure before parse sees it.
  if (lines->size() != 1) {
    return base::Fail(base::Wrap(ErrEngineFailure, "filter daemon reply: %w"));
  }
  return parse((*lines)[0]);
}

// Each reply line is one object, and no lines at all give an empty page. One line that does not
// parse fails the whole page, so no object goes missing unnoticed.
template <typename T, typename Parse>
base::Result<std::vector<T>> Session::callPage(std::string_view op, EnumHandle h, uint32_t n,
                                               Parse parse) {
  auto lines = call(op, {std::to_string(h), std::to_string(n)});
  if (!lines) return base::Fail(lines.error());
  std::vector<T> out;
  for (const std::string& l : *lines) {
    auto item = parse(l);
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// The number belongs to the daemon. enums_ stays empty in remote mode, and later page and destroy
// requests send the number back.
base::Result<EnumHandle> Session::callEnum(std::string_view op, std::vector<std::string> args) {
  auto lines = call(op, std::move(args));
  if (!lines) return base::Fail(lines.error());
  const std::optional<EnumHandle> h =
      lines->size() == 1 ? base::ParseUint<EnumHandle>((*lines)[0]) : std::nullopt;
  if (!h) return base::Fail(base::Wrap(ErrEngineFailure, "filter daemon reply: %w"));
  return *h;
}

// Calls remote_ directly and not through call(), so that the request and the change of open_
// happen under one hold of mu_.
base::Error Session::closeRemote() {
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  auto r = remote_->Call({"close", {}});
  if (!r && remote_->connected()) return r.error();  // the daemon could not end it: still open
  // Ended by the daemon, or the connection is gone, which ends it there too.
  remote_->Disconnect();
  open_ = false;
  // A lost connection is still reported, although the session is closed by now and a second
  // Close() gets ErrInvalidHandle.
  return r ? base::Error() : r.error();
}

base::Error Session::callError(std::string_view op, std::vector<std::string> args) {
  auto lines = call(op, std::move(args));
  return lines ? base::Error() : lines.error();
}

namespace {

// Returns a copy because p points into a State that run() discards when it returns.
template <typename T>
base::Result<T> found(const T* p, const base::Error& missing) {
  if (!p) return base::Fail(missing);
  return *p;
}

}  // namespace

base::Result<Provider> Session::AddProvider(const Provider& p) {
  // remote_ can be read without mu_: Open sets it before handing out the session, and it is not
  // reassigned afterwards.
  if (remote_) return callObject<Provider>("add-provider", {ObjectLine(p)}, ParseProviderLine);
  return run([&](State& st) { return st.AddProvider(p, actor()); });
}
base::Result<Provider> Session::GetProviderByKey(const Guid& key) {
  if (remote_) return callObject<Provider>("get-provider", {key.String()}, ParseProviderLine);
  // A lookup goes through run() too, so it may wait for the file lock, fail with ErrTimeout, and
  // write the file if entries were pruned.
  return run([&](State& st) { return found(st.FindProvider(key), ErrProviderNotFound); });
}

base::Result<Sublayer> Session::AddSublayer(const Sublayer& s) {
  if (remote_) return callObject<Sublayer>("add-sublayer", {ObjectLine(s)}, ParseSublayerLine);
  return run([&](State& st) { return st.AddSublayer(s, actor()); });
}
base::Result<Sublayer> Session::GetSublayerByKey(const Guid& key) {
  if (remote_) return callObject<Sublayer>("get-sublayer", {key.String()}, ParseSublayerLine);
  return run([&](State& st) { return found(st.FindSublayer(key), ErrSublayerNotFound); });
}

base::Result<Filter> Session::AddFilter(const Filter& f) {
  if (remote_) return callObject<Filter>("add-filter", {ObjectLine(f)}, ParseFilterLine);
  return run([&](State& st) { return st.AddFilter(f, actor()); });
}
base::Error Session::DeleteFilterByKey(const Guid& key) {
  if (remote_) return callError("delete-filter", {key.String()});
  return run([&](State& st) { return st.DeleteFilterByKey(key); });
}
base::Result<Filter> Session::GetFilterByKey(const Guid& key) {
  if (remote_) return callObject<Filter>("get-filter", {key.String()}, ParseFilterLine);
  return run([&](State& st) { return found(st.FindFilter(key), ErrFilterNotFound); });
}

// Takes the snapshot in run() and registers it afterwards, since addCursor() locks mu_ itself. In
// a transaction the snapshot includes objects not yet committed.
base::Result<EnumHandle> Session::CreateProviderEnumHandle() {
  if (remote_) return callEnum("enum-providers", {});
  auto items = run([&](State& st) -> base::Result<std::vector<Provider>> {
    std::vector<Provider> out;
    for (const auto& p : st.providers()) out.push_back(p.object);
    return out;
  });
  if (!items) return base::Fail(items.error());
  return addCursor(std::move(*items));
}

base::Result<EnumHandle> Session::CreateSublayerEnumHandle(const SublayerTemplate& t) {
  if (remote_) return callEnum("enum-sublayers", {optionalKey(t.provider_key)});
  auto items = run([&](State& st) -> base::Result<std::vector<Sublayer>> {
    std::vector<Sublayer> out;
    for (const auto& s : st.sublayers()) {
      // Without a provider in the template everything is listed. With one, a sublayer that has no
      // provider is skipped as well, because an empty optional differs from a set one.
      if (t.provider_key && s.object.provider_key != t.provider_key) continue;
      out.push_back(s.object);
    }
    return out;
  });
  if (!items) return base::Fail(items.error());
  return addCursor(std::move(*items));
}

base::Result<EnumHandle> Session::CreateFilterEnumHandle(const FilterTemplate& t) {
  if (remote_) {
    // The order is fixed as layer, then provider, with "-" in the place of a criterion that is not
    // set.
    return callEnum("enum-filters", {t.layer ? std::string(LayerName(*t.layer)) : "-",
                                     optionalKey(t.provider_key)});
  }
  auto items = run([&](State& st) -> base::Result<std::vector<Filter>> {
    std::vector<Filter> out;
    for (const auto& f : st.filters()) {
      if (t.layer && f.object.layer != *t.layer) continue;
      if (t.provider_key && f.object.provider_key != t.provider_key) continue;
      out.push_back(f.object);
    }
    return out;
  });
  if (!items) return base::Fail(items.error());
  return addCursor(std::move(*items));
}

template <typename T>
base::Result<EnumHandle> Session::addCursor(std::vector<T> items) {
  std::lock_guard guard(mu_);
  // Checked again because another thread may have closed the session since run() released mu_.
  if (!open_) return base::Fail(ErrInvalidHandle);
  const EnumHandle h = next_enum_++;
  enums_[h] = Cursor{std::move(items), 0};
  return h;
}

// Copies the next n items and advances the cursor. For 250 items and n = 100 the ranges are 0 to
// 100, 100 to 200 and 200 to min(250, 300) = 250; after that, start and end are both 250 and the
// page is empty, which marks the end.
template <typename T>
base::Result<std::vector<T>> Session::page(EnumHandle h, uint32_t n) {
  std::lock_guard guard(mu_);
  if (!open_) return base::Fail(ErrInvalidHandle);
  auto it = enums_.find(h);
  if (it == enums_.end()) return base::Fail(ErrInvalidEnumerator);
  auto* items = std::get_if<std::vector<T>>(&it->second.items);
  // The variant remembers the object type, so a handle made for filters is refused when asked for
  // sublayers.
  if (!items) return base::Fail(ErrInvalidEnumerator);
  if (n == 0) return base::Fail(ErrInvalidParameter);
  size_t& next = it->second.next;
  const size_t end = std::min(items->size(), next + n);
  std::vector<T> out(items->begin() + static_cast<ptrdiff_t>(next),
                     items->begin() + static_cast<ptrdiff_t>(end));
  next = end;
  return out;
}

base::Result<std::vector<Provider>> Session::EnumProviders(EnumHandle h, uint32_t n) {
  if (remote_) return callPage<Provider>("page-providers", h, n, ParseProviderLine);
  return page<Provider>(h, n);
}
base::Result<std::vector<Sublayer>> Session::EnumSublayers(EnumHandle h, uint32_t n) {
  if (remote_) return callPage<Sublayer>("page-sublayers", h, n, ParseSublayerLine);
  return page<Sublayer>(h, n);
}
base::Result<std::vector<Filter>> Session::EnumFilters(EnumHandle h, uint32_t n) {
  if (remote_) return callPage<Filter>("page-filters", h, n, ParseFilterLine);
  return page<Filter>(h, n);
}

base::Error Session::DestroyEnumHandle(EnumHandle h) {
  if (remote_) return callError("destroy-enum", {std::to_string(h)});
  std::lock_guard guard(mu_);
  if (!open_) return ErrInvalidHandle;
  // erase returns how many entries it removed, so destroying a handle twice reports
  // ErrInvalidEnumerator.
  return enums_.erase(h) ? base::Error() : ErrInvalidEnumerator;
}

base::Result<Policy> Session::EffectivePolicy() {
  if (remote_) {
    auto lines = call("policy");
    if (!lines) return base::Fail(lines.error());
    return wire::ParsePolicy(*lines);
  }
  // The wfp:: prefix is needed because the method hides the free function of the same name. In a
  // transaction this shows the policy of the pending copy, not the one in force.
  return run([&](State& st) -> base::Result<Policy> { return wfp::EffectivePolicy(st); });
}

// Decides in this process from the rules, in remote mode after fetching them from the daemon; the
// kernel is not asked.
base::Result<Verdict> Session::Evaluate(const Connection& c) {
  auto p = EffectivePolicy();
  if (!p) return base::Fail(p.error());
  return wfp::Evaluate(*p, c);
}

}  // namespace quilo::wfp
