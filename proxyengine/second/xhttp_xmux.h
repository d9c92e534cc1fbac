// XMUX: the sharing of XHTTP dialer clients between proxy connections, with every use of a
// client a lease and every client a lifetime, so that a client dropped from its manager's list
// is closed exactly once, as soon as its last lease is given back, and somebody waits for that
// close and sees its error.
//
// A dropped client with no lease is closed by the dial that dropped it (SettleRetirements waits
// for it); one with leases by the release of its last lease (which waits). A failed close is
// remembered by the manager, which from then on refuses every new lease with that error marked
// as a cleanup failure.
//
// Lock order: the dialer lock (held by callers of BorrowSelected), a manager's selection lock,
// a client's lifetime lock, the manager's retirement lock. No wait happens under any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/once.h"
#include "base/task_group.h"
#include "proxyengine/second/xhttp_client.h"
#include "proxyengine/second/xhttp_xmux_range.h"

namespace quilo::second {

// A lease's release has not finished (or ended abnormally).
inline const base::Error ErrXmuxLeaseIncomplete =
    base::Error::New("XHTTP lease cleanup incomplete");

class XmuxManager;
class XmuxLease;

class XmuxClient final : public std::enable_shared_from_this<XmuxClient> {
 public:
  XmuxClient(XmuxManager& manager, std::shared_ptr<XmuxConnection> conn)
      : manager_(manager), conn_(std::move(conn)) {}

  // A new lease, or null once the client's retirement has started.
  std::shared_ptr<XmuxLease> Borrow();
  // Gives one lease back; when that was the last lease of a dropped client, closes the client
  // and returns its close result.
  base::Error Release();
  // The remaining-requests count, taken down once per request opened on the client.
  void CountRequest() { remaining_requests_.fetch_sub(1); }
  // CountRequest that returns the count left.
  int32_t TakeRequest() { return remaining_requests_.fetch_sub(1) - 1; }
  // When the client stops being chosen for new requests, if it has such a time.
  std::optional<base::WallTime> ReuseDeadline() const { return reuse_deadline_; }
  int32_t Running() const { return running_.load(); }
  XmuxConnection& Connection() { return *conn_; }
  const std::shared_ptr<XmuxConnection>& SharedConnection() const { return conn_; }

 private:
  friend class XmuxManager;
  // Marks the client dropped by its manager and starts the retirement if due.
  std::shared_ptr<base::Event> retireFor();
  // Starts the retirement when the client is dropped and has no lease; the event to wait on.
  std::shared_ptr<base::Event> startRetirement();
  void retirementTask();

  XmuxManager& manager_;
  const std::shared_ptr<XmuxConnection> conn_;
  std::atomic<int32_t> running_{0};
  int32_t remaining_reuses_ = -1;  // under the selection lock
  std::atomic<int32_t> remaining_requests_{INT32_MAX};
  std::optional<base::WallTime> reuse_deadline_;
  std::atomic<bool> not_used_{false};

  std::mutex mu_;  // the lifetime lock: done_, dropped_, and changes of running_ and not_used_
  std::shared_ptr<base::Event> done_;
  bool dropped_ = false;  // the manager dropped it (the manager is always this client's)
  base::Error cleanup_;
};

// One borrowing of one client. Close gives it back once; every caller gets the same result.
class XmuxLease {
 public:
  explicit XmuxLease(std::shared_ptr<XmuxClient> client) : client_(std::move(client)) {}
  base::Error Close() {
    return once_.Do([&] { return client_->Release(); });
  }
  XmuxClient& Client() { return *client_; }

 private:
  std::shared_ptr<XmuxClient> client_;
  base::Once<base::Error> once_{ErrXmuxLeaseIncomplete};
};

// Closes every present lease at once (null entries are skipped); the joined errors, in order.
base::Error CloseXmuxLeases(const std::vector<std::shared_ptr<XmuxLease>>& leases);

class XmuxManager {
 public:
  using CreateFunc = std::function<std::shared_ptr<XmuxConnection>()>;
  XmuxManager(XmuxSettings settings, CreateFunc create, base::Clock& clock = base::RealClock());
  // Waits for every retirement task.
  ~XmuxManager();
  XmuxManager(const XmuxManager&) = delete;
  XmuxManager& operator=(const XmuxManager&) = delete;

  struct Borrowed {
    std::shared_ptr<XmuxLease> lease;
    std::vector<std::shared_ptr<XmuxClient>> dropped;
    base::Error err;
  };
  // Selection and a lease on the chosen client, with the clients the selection dropped (to be
  // settled after the dialer lock is released). After a failed retirement: no lease and that
  // failure marked as cleanup. Never waits.
  Borrowed BorrowSelected(const base::Context& ctx);
  // Retires the dropped clients and waits until no idle dropped client of this manager is still
  // closing (also those of other dials); the manager's accumulated retirement error.
  base::Error SettleRetirements(const std::vector<std::shared_ptr<XmuxClient>>& dropped);
  // The engine's plain selection: selection, then settling; no lease.
  base::Result<std::shared_ptr<XmuxClient>> Select(const base::Context& ctx);

  // Drops every client (as a selection drops a used-up one) and settles them: the idle ones are
  // closed and awaited now, a leased one by its last release. The manager's retirement error.
  base::Error RetireAll();

  size_t Clients() const;
  int32_t Concurrency() const { return concurrency_; }
  int32_t Connections() const { return connections_; }

 private:
  friend class XmuxClient;
  struct Selected {
    std::shared_ptr<XmuxClient> client;
    std::shared_ptr<XmuxLease> lease;
    std::vector<std::shared_ptr<XmuxClient>> dropped;
    base::Error err;
  };
  // The selection (and, with borrow, the lease) under selection_mu_; an exception gives no
  // client and the allocation failure.
  Selected select(bool borrow);
  void selectLocked(Selected& out);
  // Marks c dropped (selection_mu_ held); it is settled by SettleRetirements.
  void dropLocked(const std::shared_ptr<XmuxClient>& c);
  std::shared_ptr<XmuxClient> makeClient();

  const XmuxSettings settings_;
  const CreateFunc create_;
  base::Clock& clock_;
  int32_t concurrency_ = 0;
  int32_t connections_ = 0;

  mutable std::mutex selection_mu_;  // guards clients_
  std::vector<std::shared_ptr<XmuxClient>> clients_;

  std::mutex retirement_mu_;  // guards the next two; last in the lock order
  base::Error retirement_err_;
  std::set<std::shared_ptr<XmuxClient>> pending_idle_;

  base::TaskGroup tasks_;  // one retirement task per retired client
};

}  // namespace quilo::second
