// A resolver for companion tests: fixed answers per host name, or silence until the caller's
// context ends.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/event.h"
#include "base/resolver.h"

namespace quilo::enginelifetime::testing {

class FakeResolver : public base::Resolver {
 public:
  // host answers with addresses (texts); a host without answers fails with ErrNameNotFound.
  void Answer(const std::string& host, std::vector<std::string> addresses);
  // host never answers: Lookup waits for its context to end and returns the context's error.
  void Silence(const std::string& host);

  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context& ctx, std::string_view host,
                                                    Want want) override;

  // Set once a silent lookup is waiting.
  base::Event& silent_lookup_waiting() { return waiting_; }
  // The families asked for, one per lookup.
  std::vector<Want> wants() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<base::IpAddress>, std::less<>> answers_;
  std::map<std::string, bool, std::less<>> silent_;
  std::vector<Want> wants_;
  base::Event waiting_;
};

}  // namespace quilo::enginelifetime::testing
