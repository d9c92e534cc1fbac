// Engine sessions: the handles through which a process reads and changes the machine's filtering
// objects.
//
// All processes share one state, kept in a state file and guarded by a transaction lock (an
// exclusive lock on a file beside it). Every change runs as a transaction: outside an explicit
// one, each call is its own. A transaction waits for the lock up to the session's wait time and
// then fails with ErrTimeout. A committed change is first handed to the machine's enforcer and
// then written to the state file; when either fails, the change is undone and reported.
//
// A dynamic session records its owner process; the objects added through it vanish when the
// session is closed, and when its owner has ended (noticed by the next session that reads the
// state, which then also re-applies the rules). Persistent objects survive every process and
// reboots; other objects last until the boot ends.
//
// On a machine the filter daemon (filterd.h) owns the state and the kernel's table: a Machine
// that names its socket makes every session one connection to the daemon, which runs the same
// calls on its own local session for it and ends that session the moment the connection closes
// or the client's process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "platform/wfp/enforcer.h"
#include "platform/wfp/evaluate.h"
#include "platform/wfp/state.h"
#include "platform/wfp/wfp.h"

namespace quilo::base {
class Clock;
}

namespace quilo::wfp {

// Where the machine's filtering state lives and how it is enforced.
struct Machine {
  std::string state_path;              // absolute and clean; the folder must exist
  std::shared_ptr<Enforcer> enforcer;  // none: the model only
  base::Clock* clock = nullptr;        // for the transaction wait; none: the real clock
  // The filter daemon's socket. When set, sessions are the daemon's and the fields above but
  // clock are not used.
  std::string filterd_socket;
  // The longest wait for the daemon's reply to one request, on clock; zero: the session's
  // transaction wait plus kFilterdReplyMargin. A daemon that misses it counts as unreachable:
  // the call fails with ErrEngineFailure and the session's connection is dropped (its dynamic
  // objects go, the persistent ones stay in force).
  std::chrono::milliseconds filterd_reply_limit{0};
};

// What the daemon may take for a request beyond waiting for the transaction lock.
inline constexpr std::chrono::milliseconds kFilterdReplyMargin{10000};

struct SessionOptions {
  std::string name;
  uint32_t flags = 0;          // kSessionFlagDynamic
  uint32_t txn_wait_ms = 0;    // 0: the default of 5000 ms
};

inline constexpr uint32_t kDefaultTxnWaitMs = 5000;

using EnumHandle = uint64_t;

// One call at a time runs on a handle (a mutex serialises them); handles of any number of
// threads and processes share the machine's state. Every call on a closed handle fails with
// ErrInvalidHandle, and a call that could not take the lock in time with ErrTimeout.
class Session {
 public:
  // Opens a session (FwpmEngineOpen0). Waits for the lock to bring the state up to date: the
  // objects of ended owners are dropped, and the rules are applied again when the machine's
  // enforcer has not put them in force yet, so a restarted process finds the persistent block
  // enforced. ErrInvalidFlags for flags other than kSessionFlagDynamic, ErrTimeout when the lock
  // stays taken, ErrEngineFailure when the state cannot be read, stored or enforced, or when the
  // filter daemon the machine names does not answer.
  static base::Result<std::unique_ptr<Session>> Open(Machine machine, SessionOptions options);

  // Closes the session if it is still open.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool dynamic() const { return options_.flags & kSessionFlagDynamic; }

  // An explicit transaction holds the machine's lock from Begin to Commit or Abort: the calls
  // between see and change its state alone, and Commit enforces and stores it as one change
  // (its error when that fails, the transaction ended either way). ErrTxnInProgress for a
  // second Begin, ErrNoTxnInProgress for Commit or Abort without one.
  base::Error TransactionBegin();
  base::Error TransactionCommit();
  base::Error TransactionAbort();

  // Adds return the stored object, with its key (made when the given one is all zero); a
  // filter also gets its id. An object that breaks a rule of the state is refused with its
  // status (ErrAlreadyExists, ErrProviderNotFound, ErrLifetimeMismatch, ...); a dynamic session
  // cannot add persistent objects (ErrDynamicSessionInProgress). Gets give the Err...NotFound
  // of their kind for an unknown key.
  base::Result<Provider> AddProvider(const Provider& p);
  base::Result<Provider> GetProviderByKey(const Guid& key);

  base::Result<Sublayer> AddSublayer(const Sublayer& s);
  base::Result<Sublayer> GetSublayerByKey(const Guid& key);

  base::Result<Filter> AddFilter(const Filter& f);
  base::Result<Filter> GetFilterByKey(const Guid& key);
  // ErrFilterNotFound for an unknown key.
  base::Error DeleteFilterByKey(const Guid& key);

  // Enumerations list the objects as they were when the handle was made, in the order they were
  // added and narrowed by the template, in pages of at most n (n at least 1, else
  // ErrInvalidParameter); an empty page ends them. A handle of another kind, or one destroyed,
  // gives ErrInvalidEnumerator; closing the session destroys its handles.
  base::Result<EnumHandle> CreateProviderEnumHandle();
  base::Result<std::vector<Provider>> EnumProviders(EnumHandle h, uint32_t n);
  base::Result<EnumHandle> CreateSublayerEnumHandle(const SublayerTemplate& t = {});
  base::Result<std::vector<Sublayer>> EnumSublayers(EnumHandle h, uint32_t n);
  base::Result<EnumHandle> CreateFilterEnumHandle(const FilterTemplate& t = {});
  base::Result<std::vector<Filter>> EnumFilters(EnumHandle h, uint32_t n);
  base::Error DestroyEnumHandle(EnumHandle h);

  // What is in force now, and the decision for one connection.
  base::Result<Policy> EffectivePolicy();
  base::Result<Verdict> Evaluate(const Connection& c);

  // Puts the stored policy in force again even when it has not changed: for the filter daemon,
  // once what its enforcer knows of the machine (the programs' identities) has changed. Errors as
  // a change's.
  base::Error Reapply();

  // Ends the session (FwpmEngineClose0): an open transaction is aborted, and the objects of a
  // dynamic session are deleted. A closed handle gives ErrInvalidHandle. When the deletion
  // cannot be committed the session stays open and the error is returned.
  base::Error Close();

 private:
  Session(Machine machine, SessionOptions options);

  // One transaction: lock, load, change, commit. fn returns whether it changed anything.
  template <typename Fn>
  auto run(Fn&& fn) -> decltype(fn(std::declval<State&>()));

  base::Error lock();
  void unlock();
  // The state as stored, and as it is once ended owners and an earlier boot are pruned.
  struct Loaded {
    State stored;
    State current;
  };
  base::Result<Loaded> load();
  // Enforces next (when its policy differs from stored, or always with force_apply) and stores
  // it (when it differs). When storing fails, the enforcer gets stored's policy back.
  base::Error commit(const State& stored, const State& next, bool force_apply);
  Actor actor() const { return {key_, dynamic()}; }

  // A session of the filter daemon (remote_linux.cpp): one request and its reply each.
  class Remote;
  base::Result<std::vector<std::string>> call(std::string_view op,
                                              std::vector<std::string> args = {});
  template <typename T, typename Parse>
  base::Result<T> callObject(std::string_view op, std::vector<std::string> args, Parse parse);
  template <typename T, typename Parse>
  base::Result<std::vector<T>> callPage(std::string_view op, EnumHandle h, uint32_t n,
                                        Parse parse);
  base::Result<EnumHandle> callEnum(std::string_view op, std::vector<std::string> args);
  base::Error callError(std::string_view op, std::vector<std::string> args = {});
  base::Error closeRemote();

  template <typename T>
  base::Result<EnumHandle> addCursor(std::vector<T> items);
  template <typename T>
  base::Result<std::vector<T>> page(EnumHandle h, uint32_t n);

  Machine machine_;
  SessionOptions options_;
  std::unique_ptr<Remote> remote_;  // a session of the filter daemon
  Guid key_;
  std::mutex mu_;  // one call at a time on this handle
  bool open_ = false;
  int lock_fd_ = -1;
  // The explicit transaction: the state it started from and the one it builds.
  std::optional<State> txn_base_;
  std::optional<State> txn_;

  struct Cursor {
    std::variant<std::vector<Provider>, std::vector<Sublayer>, std::vector<Filter>> items;
    size_t next = 0;
  };
  std::map<EnumHandle, Cursor> enums_;
  EnumHandle next_enum_ = 1;
};

}  // namespace quilo::wfp
