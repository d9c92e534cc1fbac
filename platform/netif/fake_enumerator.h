// An enumerator for tests of the callers' buffer protocol: it lists the adapters it is given,
// and for as many calls as there are entries in grow, claims the list needs that many bytes.
#pragma once

#include <deque>
#include <vector>

#include "platform/netif/netif.h"

namespace quilo::netif {

class FakeEnumerator : public Enumerator {
 public:
  std::vector<Adapter> adapters;
  std::deque<uint32_t> grow;       // sizes reported as needed by the next calls, in order
  uint32_t status = kEnumSuccess;  // reported when not kEnumSuccess
  std::vector<uint32_t> offered;   // the buffer size of every call

  EnumerateResult Enumerate(uint32_t /*flags*/, uint32_t buffer_size) override {
    offered.push_back(buffer_size);
    EnumerateResult r;
    if (status != kEnumSuccess) {
      r.status = status;
      return r;
    }
    uint32_t size = 0;
    for (const Adapter& a : adapters) size += AdapterListBytes(a);
    if (!grow.empty()) {
      size = grow.front();
      grow.pop_front();
    }
    r.size = size;
    if (size > buffer_size) {
      r.status = kEnumBufferOverflow;
      return r;
    }
    r.status = adapters.empty() ? kEnumNoData : kEnumSuccess;
    if (r.status == kEnumSuccess) r.adapters = adapters;
    return r;
  }
};

}  // namespace quilo::netif
