/*
 * Records what engine tests do to the fake companions and hands back results prepared by the test.
 * A family notes the server, then returns its next_start; a tunnel stores the outcome of its first
 * close and repeats it. Records are kept under a mutex, so calls may come from several threads.
 */
#include "service/enginelifetime/testing/fake_companion.h"

namespace quilo::enginelifetime::testing {

base::Error FakeTunnel::CloseAndWait() {
  std::lock_guard lock(mu_);
  ++close_calls_;
  // The optional marks the close as done even when the stored result is success.
  if (!closed_with_) {
    // The hook runs with mu_ held: concurrent closers wait for it, and it must not call
    // CloseAndWait, close_calls or closed on this tunnel.
    if (on_close_) on_close_();
    closed_with_ = close_result_;
  }
  return *closed_with_;
}

int FakeTunnel::close_calls() const {
  std::lock_guard lock(mu_);
  return close_calls_;
}

bool FakeTunnel::closed() const {
  std::lock_guard lock(mu_);
  return closed_with_.has_value();
}

void FakeFamilyState::RecordProtector(const SocketProtector& p) {
  std::lock_guard lock(mu_);
  protector_ = p;
  if (p) {
    ++installs_;
  } else {
    ++clears_;
  }
}

SocketProtector FakeFamilyState::protector() const {
  std::lock_guard lock(mu_);
  return protector_;
}

int FakeFamilyState::protector_installs() const {
  std::lock_guard lock(mu_);
  return installs_;
}

int FakeFamilyState::protector_clears() const {
  std::lock_guard lock(mu_);
  return clears_;
}

void FakeFamilyState::RecordServer(const server::Server& s) {
  std::lock_guard lock(mu_);
  servers_.push_back(s);
}

std::vector<server::Server> FakeFamilyState::servers() const {
  std::lock_guard lock(mu_);
  return servers_;
}

base::Error FakeAmneziaWG::Validate(server::Server s) {
  // Validation is recorded like a start, so Validate followed by Start leaves two entries.
  RecordServer(s);
  return validate_result;
}

StartResult FakeAmneziaWG::Start(server::Server s) {
  RecordServer(s);
  // The copy shares its tunnel pointer, so repeated starts return the same tunnel unless the test
  // changes next_start.
  return next_start;
}

StartResult FakeMieru::Start(server::Server s) {
  RecordServer(s);
  return next_start;
}

FakeXHTTP::Mode FakeXHTTP::last_mode() const {
  std::lock_guard lock(mu_);
  return last_mode_;
}

StartResult FakeXHTTP::Start(server::Server s) {
  RecordServer(s);
  // Taken only after RecordServer, which locks the same non-recursive mutex itself.
  std::lock_guard lock(mu_);
  last_mode_ = Mode::kXHTTP;
  return next_start;
}

StartResult FakeXHTTP::StartTCPReality(server::Server s) {
  RecordServer(s);
  std::lock_guard lock(mu_);
  last_mode_ = Mode::kTCPReality;
  return next_start;
}

}  // namespace quilo::enginelifetime::testing
