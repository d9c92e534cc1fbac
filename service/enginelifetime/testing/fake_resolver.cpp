#include "service/enginelifetime/testing/fake_resolver.h"

namespace quilo::enginelifetime::testing {

void FakeResolver::Answer(const std::string& host, std::vector<std::string> addresses) {
  std::vector<base::IpAddress> parsed;
  for (const std::string& a : addresses) parsed.push_back(*base::IpAddress::Parse(a));
  std::lock_guard lock(mu_);
  answers_[host] = std::move(parsed);
}

void FakeResolver::Silence(const std::string& host) {
  std::lock_guard lock(mu_);
  silent_[host] = true;
}

base::Result<std::vector<base::IpAddress>> FakeResolver::Lookup(const base::Context& ctx,
                                                                std::string_view host, Want want) {
  bool silent = false;
  std::vector<base::IpAddress> answers;
  {
    std::lock_guard lock(mu_);
    wants_.push_back(want);
    silent = silent_.contains(host);
    if (auto it = answers_.find(host); it != answers_.end()) answers = it->second;
  }
  if (silent) {
    waiting_.Set();
    ctx.Wait();
    return base::Fail(ctx.Err());
  }
  if (answers.empty()) return base::Fail(base::ErrNameNotFound);
  return answers;
}

std::vector<base::Resolver::Want> FakeResolver::wants() const {
  std::lock_guard lock(mu_);
  return wants_;
}

}  // namespace quilo::enginelifetime::testing
