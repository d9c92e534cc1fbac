/*
 * Keeps the machine's traffic blocked except for a replaceable set of permits, using two kinds of
 * filter session. Block() puts the provider, the sublayer and four block filters in through the
 * persistent session, and these stay when the process ends. Replace() puts the permits in through
 * a dynamic session, whose filters vanish with it, so losing the process leaves the block without
 * its exceptions. The stop marker is one more persistent filter, read back by key. Filters name
 * the provider and sublayer that Block() creates, so it has to come first.
 */
#include "service/trafficguard/backend.h"

#include <algorithm>
#include <iterator>

namespace quilo::trafficguard {
namespace {

constexpr uint32_t kTxnWaitMs = 5000;
constexpr uint32_t kPageSize = 100;

// The common shape of the block filters and the stop marker. It sets no conditions, so such a
// filter matches everything at its layer.
wfp::Filter fixedFilter(const wfp::Guid& key, const char* name, wfp::Layer layer,
                        uint64_t weight) {
  wfp::Filter f;
  f.key = key;
  f.name = name;
  f.flags = wfp::kFilterFlagPersistent;
  f.provider_key = kProviderKey;
  f.layer = layer;
  f.sublayer_key = kSublayerKey;
  f.weight = weight;
  f.action = wfp::Action::kBlock;
  return f;
}

// Every object of an enumeration, page by page until an empty page; the handle is destroyed in
// any case.
template <typename T>
base::Result<std::vector<T>> listAll(
    wfp::Session& s, base::Result<wfp::EnumHandle> handle,
    base::Result<std::vector<T>> (wfp::Session::*page)(wfp::EnumHandle, uint32_t)) {
  if (!handle) return base::Fail(handle.error());
  std::vector<T> all;
  base::Error err;
  while (true) {
    auto got = (s.*page)(*handle, kPageSize);
    if (!got) {
      err = got.error();
      break;
    }
    // A short page does not end the listing, only an empty one does: 250 objects come as 100, 100,
    // 50 and then nothing.
    if (got->empty()) break;
    all.insert(all.end(), std::make_move_iterator(got->begin()),
               std::make_move_iterator(got->end()));
  }
  // The handle is given back after a failed page too, and the page's error is then the one
  // reported. A partial list is never returned as a result.
  base::Error destroy = s.DestroyEnumHandle(*handle);
  if (err) return base::Fail(err);
  if (destroy) return base::Fail(destroy);
  return all;
}

}  // namespace

// Gives the conditions of one permit at one of the four layer positions, no value when the permit
// does not apply at that position, or an error for a permit of no known shape. A permit must be
// purely loopback, purely one interface, or this program to one remote endpoint.
base::Result<std::optional<std::vector<wfp::Condition>>> permitConditions(
    const Permit& p, int position, const std::string& app_id) {
  using wfp::Condition;
  using wfp::Field;
  using wfp::MatchType;
  using wfp::Value;
  const bool has_address = p.endpoint.address.valid();
  if (p.loopback && !p.own_process && p.interface_luid == 0 && !has_address) {
    return std::vector<Condition>{
        {Field::kFlags, MatchType::kFlagsAllSet, Value::U32(wfp::kConditionFlagIsLoopback)}};
  }
  if (p.interface_luid != 0 && !p.own_process && !p.loopback && !has_address) {
    return std::vector<Condition>{
        {Field::kIpLocalInterface, MatchType::kEqual, Value::U64(p.interface_luid)}};
  }
  // Protocols 6 and 17 are TCP and UDP. The address family picks the positions: an IPv4 endpoint
  // gets conditions at 0 and 2 and no value at 1 and 3.
  if (p.own_process && has_address && p.interface_luid == 0 && !p.loopback &&
      (p.protocol == 6 || p.protocol == 17)) {
    // Even positions are IPv4, odd ones IPv6.
    if ((position % 2 == 1) != p.endpoint.address.IsV6()) return std::nullopt;
    // Conditions on different fields must all hold, so this opens one address, port and protocol
    // for this program alone.
    return std::vector<Condition>{
        {Field::kAleAppId, MatchType::kEqual, Value::Blob(app_id)},
        {Field::kIpRemoteAddress, MatchType::kEqual, Value::Address(p.endpoint.address)},
        {Field::kIpRemotePort, MatchType::kEqual, Value::U16(p.endpoint.port)},
        {Field::kIpProtocol, MatchType::kEqual, Value::U8(p.protocol)}};
  }
  // Mixed permits end here, such as loopback together with an interface, and so does an empty one,
  // which without conditions would match all traffic.
  return base::Fail(ErrPolicyRejected);
}

base::Result<std::unique_ptr<wfp::Session>> WindowsBackend::openSession(bool dynamic) {
  return wfp::Session::Open(
      config_.machine, {dynamic ? kPermitSessionName : kPersistentSessionName,
                        dynamic ? wfp::kSessionFlagDynamic : 0u, kTxnWaitMs});
}

// Only opens the persistent session and works out the program's id; no filter changes until
// Block() or Replace(). The id is taken once and used in every permit for the program's own
// traffic.
base::Result<std::unique_ptr<WindowsBackend>> newWindowsBackend(BackendConfig config) {
  std::unique_ptr<WindowsBackend> b(new WindowsBackend(std::move(config)));
  auto persistent = b->openSession(false);
  if (!persistent) return base::Fail(persistent.error());
  b->persistent_ = std::move(*persistent);
  auto app = b->config_.program_path.empty() ? wfp::AppIdOfRunningProgram()
                                             : wfp::AppIdOfFile(b->config_.program_path);
  if (!app) {
    (void)b->persistent_->Close();
    return base::Fail(app.error());
  }
  b->app_id_ = *app;
  return b;
}

// Lists by provider and sublayer, so the permits of a dynamic session count as own rules as well
// as the persistent filters. Callers tell them apart by action or key.
base::Result<std::vector<wfp::Filter>> WindowsBackend::ownRules() {
  if (!persistent_) return base::Fail(wfp::ErrInvalidHandle);
  auto all = listAll(*persistent_, persistent_->CreateFilterEnumHandle(),
                     &wfp::Session::EnumFilters);
  if (!all) return base::Fail(all.error());
  std::vector<wfp::Filter> own;
  for (wfp::Filter& f : *all) {
    if (f.provider_key == kProviderKey && f.sublayer_key == kSublayerKey) {
      own.push_back(std::move(f));
    }
  }
  return own;
}

// Can be repeated: what is already there is checked and only what is missing is added. The
// provider, sublayer and filters go in that order because each refers to the ones before. A call
// that fails midway leaves what it added, and a later call carries on from there.
base::Error WindowsBackend::Block() {
  if (!persistent_) return wfp::ErrInvalidHandle;
  // The provider.
  auto providers = listAll(*persistent_, persistent_->CreateProviderEnumHandle(),
                           &wfp::Session::EnumProviders);
  if (!providers) return providers.error();
  std::optional<wfp::Provider> provider;
  for (const auto& p : *providers) {
    if (p.key == kProviderKey) provider = p;
  }
  if (provider) {
    if (!(provider->flags & wfp::kProviderFlagPersistent) || !provider->service_name.empty() ||
        (provider->flags & wfp::kProviderFlagDisabled)) {
      return ErrPolicyRejected;
    }
  } else if (auto added = persistent_->AddProvider(
                 {kProviderKey, kProviderName, wfp::kProviderFlagPersistent, {}});
             !added) {
    return added.error();
  }

  // The sublayer, among those of the provider.
  auto sublayers = listAll(*persistent_, persistent_->CreateSublayerEnumHandle({kProviderKey}),
                           &wfp::Session::EnumSublayers);
  if (!sublayers) return sublayers.error();
  std::optional<wfp::Sublayer> sublayer;
  for (const auto& x : *sublayers) {
    if (x.key == kSublayerKey) sublayer = x;
  }
  if (sublayer) {
    // The weight ranks this sublayer against the others, so a sublayer with another weight is
    // refused.
    if (!(sublayer->flags & wfp::kSublayerFlagPersistent) || sublayer->weight != kSublayerWeight) {
      return ErrPolicyRejected;
    }
  } else if (auto added = persistent_->AddSublayer({kSublayerKey, kSublayerName,
                                                     wfp::kSublayerFlagPersistent, kProviderKey,
                                                     kSublayerWeight});
             !added) {
    return added.error();
  }

  // The block filters: existing ones are checked, never repaired; missing ones are added.
  auto own = ownRules();
  if (!own) return own.error();
  // The keys are fixed per position, which lets a later process recognise the filters. If those
  // for 0 and 1 exist, only 2 and 3 are added.
  for (int i = 0; i < 4; ++i) {
    const wfp::Guid key = BlockFilterKey(i);
    bool present = false;
    for (const wfp::Filter& f : *own) {
      if (f.key != key) continue;
      present = true;
      // Any condition would narrow the block to part of the traffic, so a filter carrying one is
      // refused like a disabled one.
      if (f.action != wfp::Action::kBlock || f.layer != kLayerTable[i] ||
          !(f.flags & wfp::kFilterFlagPersistent) || (f.flags & wfp::kFilterFlagDisabled) ||
          !f.conditions.empty()) {
        return ErrPolicyRejected;
      }
    }
    if (present) continue;
    auto added =
        persistent_->AddFilter(fixedFilter(key, kBlockFilterName, kLayerTable[i], kBlockWeight));
    if (!added) return added.error();
  }
  return {};
}

// Checks the action because permits are own rules too. The stop marker also counts, since
// fixedFilter gives it the block action.
base::Result<bool> WindowsBackend::Blocked() {
  auto own = ownRules();
  if (!own) return base::Fail(own.error());
  return std::any_of(own->begin(), own->end(),
                     [](const wfp::Filter& f) { return f.action == wfp::Action::kBlock; });
}

base::Result<bool> WindowsBackend::StopRequested() {
  auto own = ownRules();
  if (!own) return base::Fail(own.error());
  return std::any_of(own->begin(), own->end(),
                     [](const wfp::Filter& f) { return f.key == kStopMarkerKey; });
}

// The marker is persistent, so the request outlives this process. Asking again while it is present
// succeeds without adding a second one.
base::Error WindowsBackend::RequestStop() {
  auto present = StopRequested();
  if (!present) return present.error();
  if (*present) return {};
  auto added = persistent_->AddFilter(fixedFilter(kStopMarkerKey, kStopMarkerName,
                                                  wfp::Layer::kAleAuthConnectV4,
                                                  kStopMarkerWeight));
  return added ? base::Error() : added.error();
}

base::Error WindowsBackend::ClearStop() {
  auto present = StopRequested();
  if (!present) return present.error();
  if (!*present) return {};
  return persistent_->DeleteFilterByKey(kStopMarkerKey);
}

// The new permits are committed before the old session closes, so traffic allowed by both sets is
// not interrupted. An error up to the commit leaves the old set in force. An empty list leaves
// only the block.
base::Error WindowsBackend::Replace(const std::vector<Permit>& permits) {
  if (!persistent_) return wfp::ErrInvalidHandle;
  auto opened = openSession(true);
  if (!opened) return opened.error();
  std::unique_ptr<wfp::Session> next = std::move(*opened);
  auto fail = [&](base::Error err) {
    (void)next->Close();  // aborts, and removes every filter added through it
    return err;
  };
  // The new set goes in as one transaction: other sessions never see half of it, and the kernel
  // gets one change rather than one per filter.
  if (auto err = next->TransactionBegin()) return fail(err);
  // A loopback or interface permit adds four filters and an endpoint permit two, so one of each
  // makes ten.
  for (const Permit& p : permits) {
    for (int i = 0; i < 4; ++i) {
      auto conds = permitConditions(p, i, app_id_);
      if (!conds) return fail(conds.error());
      if (!*conds) continue;
      // Keys are random because the same permits may still be present under the previous session.
      auto key = base::NewUuidV4();
      if (!key) return fail(key.error());
      wfp::Filter f;
      f.key = *key;
      f.name = kPermitFilterName;
      f.provider_key = kProviderKey;
      f.layer = kLayerTable[i];
      f.sublayer_key = kSublayerKey;
      // Permits and blocks share a sublayer, where the heavier matching filter decides, so this
      // weight must stay above kBlockWeight.
      f.weight = kPermitWeight;
      f.conditions = std::move(**conds);
      f.action = wfp::Action::kPermit;
      auto added = next->AddFilter(f);
      if (!added) return fail(added.error());
    }
  }
  if (auto err = next->TransactionCommit()) return fail(err);
  if (dynamic_) {
    // The previous handle counts as closed whatever its close reports.
    std::unique_ptr<wfp::Session> previous = std::move(dynamic_);
    // dynamic_ is already empty here, so an error drops the new set as well and leaves no permits
    // held.
    if (auto err = previous->Close()) return fail(err);
  }
  dynamic_ = std::move(next);
  return {};
}

// Permits go first, so the block still holds until its own filters are deleted. The stop marker is
// an own rule and goes too, while the provider and sublayer remain.
base::Error WindowsBackend::Release() {
  if (dynamic_) {
    if (auto err = dynamic_->Close()) return err;
    dynamic_.reset();
  }
  auto own = ownRules();
  if (!own) return own.error();
  for (const wfp::Filter& f : *own) {
    if (auto err = persistent_->DeleteFilterByKey(f.key)) return err;
  }
  // Lists again, since a rule added by another session in the meantime would mean the machine is
  // not fully released.
  auto left = ownRules();
  if (!left) return left.error();
  if (!left->empty()) return ErrProtectionUnavailable;
  return {};
}

// Drops the permits but deletes no persistent filter, so a block in force stays. A session that
// fails to close is kept, and a later call tries it again.
base::Error WindowsBackend::Close() {
  if (dynamic_) {
    if (auto err = dynamic_->Close()) return err;
    dynamic_.reset();
  }
  if (persistent_) {
    if (auto err = persistent_->Close()) return err;
    persistent_.reset();
  }
  return {};
}

}  // namespace quilo::trafficguard
