/*
 * Turns a stored state into an ordered policy and decides connections by it. EffectivePolicy
 * leaves out filters that do not count and sorts the rest, so Evaluate can take the first match in
 * each sublayer. That makes the sort order part of the rules: Evaluate gives right answers only
 * for a policy ordered this way.
 */
#include "platform/wfp/evaluate.h"

#include <algorithm>

namespace quilo::wfp {
namespace {

bool conditionHolds(const Condition& cond, const Connection& c) {
  const Value& v = cond.value;
  switch (cond.field) {
    case Field::kFlags: {
      uint64_t flags = c.loopback ? kConditionFlagIsLoopback : 0;
      // All bits asked for must be set; a value of 0 asks for none and holds for any connection.
      return (flags & v.number) == v.number;
    }
    case Field::kIpLocalInterface:
      return c.local_interface == v.number;
    case Field::kAleAppId:
      return c.app_id == v.bytes;
    case Field::kIpRemoteAddress: {
      if (!c.remote_address.valid()) return false;
      return Value::Address(c.remote_address) == v;
    }
    case Field::kIpRemotePort:
      return c.remote_port == v.number;
    case Field::kIpProtocol:
      return c.protocol == v.number;
  }
  return false;
}

}  // namespace

// Conditions on one field are alternatives, while different fields must all hold. With port 80,
// port 443 and protocol 6, a connection to port 443 matches over protocol 6 but not over 17. A
// filter without conditions matches its whole layer.
bool Matches(const Filter& filter, const Connection& c) {
  if (filter.layer != c.layer) return false;
  // Group by field: every field present needs one holding condition.
  for (const Condition& cond : filter.conditions) {
    bool any = false;
    for (const Condition& other : filter.conditions) {
      if (other.field == cond.field && conditionHolds(other, c)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

Policy EffectivePolicy(const State& state) {
  Policy policy;
  std::vector<const Sublayer*> order;
  for (const auto& s : state.sublayers()) order.push_back(&s.object);
  std::stable_sort(order.begin(), order.end(), [](const Sublayer* a, const Sublayer* b) {
    if (a->weight != b->weight) return a->weight > b->weight;
    // The key breaks ties, so the result does not depend on the order in which sublayers are
    // stored.
    return a->key.bytes < b->key.bytes;
  });
  for (Layer layer : kAllLayers) {
    for (const Sublayer* sub : order) {
      SublayerPolicy sp{*sub, {}};
      for (const auto& stored : state.filters()) {
        const Filter& f = stored.object;
        if (f.layer != layer || f.sublayer_key != sub->key) continue;
        if (f.flags & kFilterFlagDisabled) continue;
        if (f.provider_key) {
          const Provider* p = state.FindProvider(*f.provider_key);
          // A provider that cannot be found counts like a disabled one; a filter that names none
          // is kept.
          if (!p || (p->flags & kProviderFlagDisabled)) continue;
        }
        sp.filters.push_back(f);
      }
      // Unused sublayers stay out, so adding one leaves the policy equal and commit() need not
      // enforce it.
      if (sp.filters.empty()) continue;
      std::stable_sort(sp.filters.begin(), sp.filters.end(), [](const Filter& a, const Filter& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        // At equal weight a block goes before a permit, and after that the lower id goes first.
        if (a.action != b.action) return a.action == Action::kBlock;
        return a.id < b.id;
      });
      policy.layers[static_cast<size_t>(layer)].push_back(std::move(sp));
    }
  }
  return policy;
}

// A block in any sublayer reached ends the walk. A plain permit skips only the lighter filters of
// its own sublayer, so a later sublayer can still block; a connection that nothing matches is
// permitted.
Verdict Evaluate(const Policy& policy, const Connection& c) {
  for (const SublayerPolicy& sp : policy.at(c.layer)) {
    for (const Filter& f : sp.filters) {
      if (!Matches(f, c)) continue;
      if (f.action == Action::kBlock) return Verdict::kBlock;
      if (f.flags & kFilterFlagClearActionRight) return Verdict::kPermit;
      break;  // a soft permit: the next sublayer decides too
    }
  }
  return Verdict::kPermit;
}

}  // namespace quilo::wfp
