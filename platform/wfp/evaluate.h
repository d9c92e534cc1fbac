// The decision the platform makes for one connection, over the effective filters.
//
// Sublayers are evaluated from the highest weight down; within one, the first matching filter in
// evaluation order decides for it (higher weight first; on equal weight a block before a permit,
// then the earlier filter). A block is final. A permit lets lower sublayers decide as well, unless
// its filter clears the action right, which makes it final. With no decision at all the
// connection is permitted. Conditions on different fields must all hold; several conditions on
// the same field hold when any of them does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/netaddr.h"
#include "platform/wfp/state.h"
#include "platform/wfp/wfp.h"

namespace quilo::wfp {

struct Connection {
  Layer layer = Layer::kAleAuthConnectV4;
  base::IpAddress remote_address;  // of the layer's family
  uint16_t remote_port = 0;
  uint8_t protocol = 0;
  uint64_t local_interface = 0;  // LUID
  bool loopback = false;
  std::string app_id;  // of the process that owns the socket
};

enum class Verdict : uint8_t { kPermit, kBlock };

struct SublayerPolicy {
  Sublayer sublayer;
  std::vector<Filter> filters;  // in evaluation order
  friend bool operator==(const SublayerPolicy&, const SublayerPolicy&) = default;
};

// What is in force: per layer, the sublayers in evaluation order with their effective filters
// (not disabled, provider not disabled). Sublayers without filters on a layer are left out.
struct Policy {
  std::array<std::vector<SublayerPolicy>, 4> layers;
  const std::vector<SublayerPolicy>& at(Layer l) const { return layers[static_cast<size_t>(l)]; }
  friend bool operator==(const Policy&, const Policy&) = default;
};

// The policy the state puts in force: sublayers by weight (then key), filters in the evaluation
// order above.
Policy EffectivePolicy(const State& state);

// Whether the filter is on the connection's layer and its conditions hold for it.
bool Matches(const Filter& filter, const Connection& c);
// The decision for the connection by the rules above.
Verdict Evaluate(const Policy& policy, const Connection& c);

}  // namespace quilo::wfp
