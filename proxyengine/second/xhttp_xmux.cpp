/*
 * Hands out shared dialer clients under leases and closes a client's connection once the client is
 * dropped and its last lease is gone. A borrowing prunes the pool, picks or makes a client and
 * takes the lease in one step under selection_mu_. The caller then passes the dropped clients to
 * SettleRetirements, which closes the idle ones; the others close from their last Release. Both
 * ways lead through startRetirement, which allows a single close. Locks are taken in the order
 * selection_mu_, the client's mu_, retirement_mu_.
 */
#include "proxyengine/second/xhttp_xmux.h"

#include <algorithm>
#include <thread>

#include "base/random.h"
#include "proxyengine/lifetime/cleanup.h"

namespace quilo::second {
namespace {

// A uniform draw below n (n > 0) from the cryptographic random source. The source failing is
// not expected; the draw is then 0 (the lower end, or the first candidate).
uint32_t uniformBelow(uint32_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  // For n = 10 the limit is 4,294,967,290, since 2^32 leaves a remainder of 6: the top six values
  // are drawn again, as they would favour 0 to 5.
  for (;;) {
    auto bytes = base::RandomBytes(4);
    if (!bytes) return 0;
    uint32_t v = 0;
    for (unsigned char c : *bytes) v = (v << 8) | c;
    if (v < limit) return v % n;
  }
}

}  // namespace

int32_t DrawXmuxRange(const XmuxRange& range) {
  // {2, 5} gives 2, 3 or 4; an equal or reversed range gives from.
  if (range.to <= range.from) return range.from;
  return range.from +
         static_cast<int32_t>(uniformBelow(static_cast<uint32_t>(range.to - range.from)));
}

std::shared_ptr<XmuxLease> XmuxClient::Borrow() {
  std::lock_guard lock(mu_);
  if (done_) return nullptr;
  running_.fetch_add(1);
  return std::make_shared<XmuxLease>(shared_from_this());
}

std::shared_ptr<base::Event> XmuxClient::startRetirement() {
  std::shared_ptr<base::Event> done;
  {
    std::lock_guard lock(mu_);
    if (done_) return done_;
    if (!not_used_.load() || running_.load() > 0) return nullptr;
    done_ = std::make_shared<base::Event>();
    done = done_;
  }
  auto run = [keep = shared_from_this()] { keep->retirementTask(); };
  // A refused task runs on the caller's thread, so the event is still set. mu_ must be free by
  // now, since the task takes it.
  if (!manager_.tasks_.Go(run)) run();
  return done;
}

void XmuxClient::retirementTask() {
  base::Error result;
  try {
    result = conn_->Close();
  } catch (...) {
    result = ErrPacketClosePanicked;
  }
  bool dropped;
  std::shared_ptr<base::Event> done;
  {
    std::lock_guard lock(mu_);
    // Stored before the event is set, because Release reads it after waiting.
    cleanup_ = result;
    dropped = dropped_;
    done = done_;
  }
  if (!dropped) {
    done->Set();
    return;
  }
  std::lock_guard lock(manager_.retirement_mu_);
  // Error, event and removal share one lock: whoever finds pending_idle_ without this client also
  // finds its error.
  if (result) manager_.retirement_err_ = base::Join({manager_.retirement_err_, result});
  done->Set();
  manager_.pending_idle_.erase(shared_from_this());
}

std::shared_ptr<base::Event> XmuxClient::retireFor() {
  {
    std::lock_guard lock(mu_);
    dropped_ = true;
    not_used_.store(true);
  }
  return startRetirement();
}

base::Error XmuxClient::Release() {
  {
    std::lock_guard lock(mu_);
    running_.fetch_sub(1);
  }
  auto done = startRetirement();
  // Null means that other leases remain or the client may still be chosen. Otherwise the caller
  // waits for the connection to close and gets its error.
  if (!done) return {};
  (void)done->Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  return cleanup_;
}

base::Error CloseXmuxLeases(const std::vector<std::shared_ptr<XmuxLease>>& leases) {
  // One slot per lease, so the threads need no lock; a null lease leaves its slot empty.
  std::vector<base::Error> results(leases.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < leases.size(); ++i) {
    if (!leases[i]) continue;
    threads.emplace_back([&, i] { results[i] = leases[i]->Close(); });
  }
  for (auto& t : threads) t.join();
  return base::Join(std::move(results));
}

XmuxManager::XmuxManager(XmuxSettings settings, CreateFunc create, base::Clock& clock)
    : settings_(settings), create_(std::move(create)), clock_(clock) {
  concurrency_ = DrawXmuxRange(settings_.max_concurrency);
  connections_ = DrawXmuxRange(settings_.max_connections);
}

XmuxManager::~XmuxManager() {
  tasks_.Close();
  (void)tasks_.Wait();
}

size_t XmuxManager::Clients() const {
  std::lock_guard lock(selection_mu_);
  return clients_.size();
}

std::shared_ptr<XmuxClient> XmuxManager::makeClient() {
  auto conn = create_();
  if (!conn) throw std::runtime_error("no dialer client");
  auto client = std::make_shared<XmuxClient>(*this, std::move(conn));
  const int32_t reuses = DrawXmuxRange(settings_.reuse_times);
  // The making counts as the first use: a draw of 3 leaves 2, while a draw of 1 leaves 0 and the
  // next selection drops the client. -1 stands for no limit.
  client->remaining_reuses_ = reuses > 0 ? reuses - 1 : -1;
  const int32_t requests = DrawXmuxRange(settings_.request_times);
  client->remaining_requests_.store(requests > 0 ? requests : INT32_MAX);
  const int32_t seconds = DrawXmuxRange(settings_.reusable_seconds);
  if (seconds > 0) client->reuse_deadline_ = clock_.Now() + std::chrono::seconds(seconds);
  clients_.push_back(client);
  return client;
}

void XmuxManager::dropLocked(const std::shared_ptr<XmuxClient>& c) {
  std::lock_guard life(c->mu_);
  c->dropped_ = true;
  // Only an idle client is listed for SettleRetirements to wait for; one with leases is closed by
  // its last Release.
  if (c->running_.load() < 1) {
    std::lock_guard retire(retirement_mu_);
    pending_idle_.insert(c);
  }
  c->not_used_.store(true);
}

base::Error XmuxManager::RetireAll() {
  std::vector<std::shared_ptr<XmuxClient>> dropped;
  {
    std::lock_guard lock(selection_mu_);
    for (auto& c : clients_) dropLocked(c);
    dropped.swap(clients_);
  }
  return SettleRetirements(dropped);
}

XmuxManager::Selected XmuxManager::select(bool borrow) {
  Selected out;
  try {
    std::lock_guard lock(selection_mu_);
    selectLocked(out);
    // Borrowing under the same lock: a client that a selection drops can never gain a lease.
    if (borrow && out.client) out.lease = out.client->Borrow();
  } catch (...) {
    // out.dropped stays, so that the caller can still settle the clients dropped before the throw.
    out.client = nullptr;
    out.lease = nullptr;
    out.err = WithStreamCleanup(ErrPacketAllocationFailed, ErrPacketAllocationFailed);
  }
  return out;
}

void XmuxManager::selectLocked(Selected& out) {
  {
    const base::WallTime now = clock_.Now();
    std::vector<std::shared_ptr<XmuxClient>> kept;
    for (auto& c : clients_) {
      const bool drop = c->conn_->IsClosed() || c->remaining_reuses_ == 0 ||
                        c->remaining_requests_.load() <= 0 ||
                        (c->reuse_deadline_ && now > *c->reuse_deadline_);
      if (!drop) {
        kept.push_back(c);
        continue;
      }
      dropLocked(c);
      out.dropped.push_back(c);
    }
    clients_ = std::move(kept);
    // With connections_ at 3 the first three selections each make a client, even if an earlier one
    // is idle.
    if (clients_.empty() ||
        (connections_ > 0 && clients_.size() < static_cast<size_t>(connections_))) {
      out.client = makeClient();
      return;
    }
    std::vector<std::shared_ptr<XmuxClient>> candidates;
    for (auto& c : clients_) {
      if (concurrency_ <= 0 || c->running_.load() < concurrency_) candidates.push_back(c);
    }
    // With each client at its concurrency limit the pool grows, even past connections_.
    if (candidates.empty()) {
      out.client = makeClient();
      return;
    }
    auto& chosen = candidates[uniformBelow(static_cast<uint32_t>(candidates.size()))];
    // Reaching 0 still serves this caller; the next selection drops the client.
    if (chosen->remaining_reuses_ > 0) --chosen->remaining_reuses_;
    out.client = chosen;
  }
}

XmuxManager::Borrowed XmuxManager::BorrowSelected(const base::Context&) {
  {
    std::lock_guard lock(retirement_mu_);
    // Nothing here clears retirement_err_, so one failed close of a dropped client stops later
    // borrowing.
    if (retirement_err_) return Borrowed{nullptr, {}, WithStreamCleanup({}, retirement_err_)};
  }
  Selected s = select(true);
  if (s.err) return Borrowed{nullptr, std::move(s.dropped), s.err};
  if (!s.lease) return Borrowed{nullptr, std::move(s.dropped), httpwire::ErrClosedPipe};
  return Borrowed{std::move(s.lease), std::move(s.dropped), {}};
}

base::Error XmuxManager::SettleRetirements(
    const std::vector<std::shared_ptr<XmuxClient>>& dropped) {
  for (const auto& c : dropped) (void)c->retireFor();
  // Goes round again because other threads may add idle clients during the waits.
  for (;;) {
    std::vector<std::shared_ptr<XmuxClient>> members;
    base::Error err;
    {
      std::lock_guard lock(retirement_mu_);
      members.assign(pending_idle_.begin(), pending_idle_.end());
      err = retirement_err_;
    }
    if (members.empty()) return err;
    std::vector<std::shared_ptr<base::Event>> waits;
    for (const auto& c : members) {
      if (auto done = c->startRetirement()) waits.push_back(std::move(done));
    }
    if (waits.empty()) return err;  // cannot happen: members have no lease and cannot gain one
    for (const auto& w : waits) (void)w->Wait(base::Context::Background());
  }
}

base::Result<std::shared_ptr<XmuxClient>> XmuxManager::Select(const base::Context&) {
  Selected s = select(false);
  // The chosen client comes without a lease, so running_ does not keep a later drop from closing
  // it.
  base::Error settled = SettleRetirements(s.dropped);
  if (s.err) return base::Fail(s.err);
  (void)settled;
  return s.client;
}

}  // namespace quilo::second
