/*
 * Keeps the engine's providers, sublayers and filters in memory, each stored with a lifetime, next
 * to the records of the open sessions. An Add call copies the object, gives it a key if it has
 * none, derives the lifetime from the persistent flag and the actor, and leaves the checks to the
 * matching insert function, which appends only when all have passed. Filters refer to sublayers
 * and providers, and sublayers to providers, so referenced objects must be added first and deleted
 * last. EndSession and Prune instead remove objects in bulk, by lifetime.
 */
#include "platform/wfp/state.h"

#include <algorithm>

namespace quilo::wfp {
namespace {

// Orders lifetimes from shortest to longest, so that outlives can compare them as numbers.
int rank(const Lifetime& l) {
  switch (l.kind) {
    case Lifetime::Kind::kSession:
      return 0;
    case Lifetime::Kind::kBoot:
      return 1;
    case Lifetime::Kind::kPersistent:
      return 2;
  }
  return 0;
}

// An object may only refer to objects that live at least as long as itself.
bool outlives(const Lifetime& referenced, const Lifetime& referrer) {
  // A session filter (0) may use a boot sublayer (1), but a persistent filter (2) may not, since
  // the sublayer would be gone after a reboot.
  if (rank(referenced) != rank(referrer)) return rank(referenced) > rank(referrer);
  // With equal ranks only session objects can still conflict: two sessions may end in either
  // order, so both objects must belong to the same one.
  return referrer.kind != Lifetime::Kind::kSession || referenced.session == referrer.session;
}

bool isNil(const Guid& g) { return g == Guid{}; }

base::Result<Guid> freshKey() {
  auto id = base::NewUuidV4();
  if (!id) return base::Fail(base::Wrap(id.error(), "new object key: %w"));
  return *id;
}

// Returns an iterator rather than a pointer so that the Delete methods can erase what was found; a
// miss gives list.end().
template <typename T>
auto findByKey(T& list, const Guid& key) {
  return std::find_if(list.begin(), list.end(),
                      [&](const auto& s) { return s.object.key == key; });
}

// The value type a field takes on a layer.
ValueType typeOf(Field field, Layer layer) {
  switch (field) {
    case Field::kFlags:
      return ValueType::kUint32;
    case Field::kIpLocalInterface:
      return ValueType::kUint64;
    case Field::kAleAppId:
      return ValueType::kByteBlob;
    case Field::kIpRemoteAddress:
      // The same field is a 16-byte array on a v6 layer and a 32-bit number on the others, so a
      // condition cannot be checked without its filter's layer.
      return IsV6Layer(layer) ? ValueType::kByteArray16 : ValueType::kUint32;
    case Field::kIpRemotePort:
      return ValueType::kUint16;
    case Field::kIpProtocol:
      return ValueType::kUint8;
  }
  return ValueType::kUint8;
}

uint64_t maxOf(ValueType t) {
  switch (t) {
    case ValueType::kUint8:
      return 0xFF;
    case ValueType::kUint16:
      return 0xFFFF;
    case ValueType::kUint32:
      return 0xFFFFFFFF;
    // Covers kUint64, where every number fits; validateCondition handles the two byte types before
    // it asks for a maximum.
    default:
      return UINT64_MAX;
  }
}

// The type is checked first because it decides which half of the value counts, bytes or number;
// the unused half must be empty or zero.
base::Error validateCondition(const Condition& c, Layer layer) {
  if (c.value.type != typeOf(c.field, layer)) return ErrTypeMismatch;
  const MatchType want = c.field == Field::kFlags ? MatchType::kFlagsAllSet : MatchType::kEqual;
  if (c.match != want) return ErrMatchTypeMismatch;
  switch (c.value.type) {
    case ValueType::kByteBlob:
      if (c.value.bytes.empty() || c.value.number != 0) return ErrInvalidParameter;
      break;
    case ValueType::kByteArray16:
      if (c.value.bytes.size() != 16 || c.value.number != 0) return ErrInvalidParameter;
      break;
    default:
      // A remote port is a kUint16, so 65535 passes and 70000 is refused.
      if (c.value.number > maxOf(c.value.type) || !c.value.bytes.empty()) {
        return ErrInvalidParameter;
      }
  }
  // Only the loopback flag has a meaning here; other bits could not be enforced.
  if (c.field == Field::kFlags && (c.value.number == 0 || c.value.number & ~uint64_t{
                                                             kConditionFlagIsLoopback})) {
    return ErrInvalidParameter;
  }
  return {};
}

}  // namespace

Lifetime State::lifetimeFor(uint32_t persistent_flag_set, const Actor& by) const {
  // The persistent flag wins over the actor here, so the Add methods must turn away dynamic actors
  // that set it before they call this.
  if (persistent_flag_set) return {Lifetime::Kind::kPersistent, {}};
  if (by.dynamic) return {Lifetime::Kind::kSession, by.session};
  return {Lifetime::Kind::kBoot, {}};
}

bool State::inUseProvider(const Guid& key) const {
  for (const auto& s : sublayers_) {
    if (s.object.provider_key == key) return true;
  }
  for (const auto& f : filters_) {
    if (f.object.provider_key == key) return true;
  }
  return false;
}

base::Error State::insertProvider(const Provider& p, const Lifetime& life) {
  if (p.name.empty()) return ErrNullDisplayName;
  if (p.flags & ~(kProviderFlagPersistent | kProviderFlagDisabled)) return ErrInvalidFlags;
  // The Add methods derive life from this same flag, so a mismatch can only come from a caller
  // that brings its own lifetime.
  if (bool(p.flags & kProviderFlagPersistent) != (life.kind == Lifetime::Kind::kPersistent)) {
    return ErrLifetimeMismatch;
  }
  if (isNil(p.key)) return ErrInvalidParameter;
  if (FindProvider(p.key)) return ErrAlreadyExists;
  providers_.push_back({p, life});
  return {};
}

base::Error State::insertSublayer(const Sublayer& s, const Lifetime& life) {
  if (s.name.empty()) return ErrNullDisplayName;
  if (s.flags & ~kSublayerFlagPersistent) return ErrInvalidFlags;
  if (bool(s.flags & kSublayerFlagPersistent) != (life.kind == Lifetime::Kind::kPersistent)) {
    return ErrLifetimeMismatch;
  }
  if (s.provider_key) {
    auto p = findByKey(providers_, *s.provider_key);
    if (p == providers_.end()) return ErrProviderNotFound;
    // Without this the provider could vanish with its session or boot while the sublayer still
    // named it.
    if (!outlives(p->life, life)) return ErrLifetimeMismatch;
  }
  if (isNil(s.key)) return ErrInvalidParameter;
  if (FindSublayer(s.key)) return ErrAlreadyExists;
  sublayers_.push_back({s, life});
  return {};
}

base::Error State::insertFilter(const Filter& f, const Lifetime& life) {
  if (f.name.empty()) return ErrNullDisplayName;
  constexpr uint32_t kKnown = kFilterFlagPersistent | kFilterFlagBoottime |
                              kFilterFlagClearActionRight | kFilterFlagDisabled;
  if (f.flags & ~kKnown) return ErrInvalidFlags;
  if ((f.flags & kFilterFlagPersistent) && (f.flags & kFilterFlagBoottime)) {
    return ErrInvalidFlags;
  }
  if (bool(f.flags & kFilterFlagPersistent) != (life.kind == Lifetime::Kind::kPersistent)) {
    return ErrLifetimeMismatch;
  }
  // A layer is an enum that may hold a number outside its enumerators, so the range is checked
  // before the layer is used to pick condition types.
  if (static_cast<uint8_t>(f.layer) > static_cast<uint8_t>(Layer::kAleAuthRecvAcceptV6)) {
    return ErrLayerNotFound;
  }
  if (f.action != Action::kBlock && f.action != Action::kPermit) return ErrInvalidActionType;
  auto s = findByKey(sublayers_, f.sublayer_key);
  if (s == sublayers_.end()) return ErrSublayerNotFound;
  if (!outlives(s->life, life)) return ErrLifetimeMismatch;
  if (f.provider_key) {
    auto p = findByKey(providers_, *f.provider_key);
    if (p == providers_.end()) return ErrProviderNotFound;
    if (!outlives(p->life, life)) return ErrLifetimeMismatch;
  }
  for (const Condition& c : f.conditions) {
    if (auto err = validateCondition(c, f.layer)) return err;
  }
  // The id must already have been handed out, which keeps next_filter_id_ above every stored id,
  // so a new id cannot repeat one in the table.
  if (isNil(f.key) || f.id == 0 || f.id >= next_filter_id_) return ErrInvalidParameter;
  if (FindFilter(f.key)) return ErrAlreadyExists;
  for (const auto& x : filters_) {
    if (x.object.id == f.id) return ErrAlreadyExists;
  }
  filters_.push_back({f, life});
  return {};
}

namespace {

// Gives an object without a key a random one.
template <typename T>
base::Error ensureKey(T& object) {
  if (!isNil(object.key)) return {};
  auto k = freshKey();
  if (!k) return k.error();
  object.key = *k;
  return {};
}

}  // namespace

base::Result<Provider> State::AddProvider(const Provider& p, const Actor& by) {
  const bool persistent = p.flags & kProviderFlagPersistent;
  // Objects of a dynamic session end with it, so such an actor may not create one that would
  // outlast it.
  if (persistent && by.dynamic) return base::Fail(ErrDynamicSessionInProgress);
  Provider stored = p;
  if (auto err = ensureKey(stored)) return base::Fail(err);
  if (auto err = insertProvider(stored, lifetimeFor(persistent, by))) return base::Fail(err);
  // The copy is returned because it carries the key that ensureKey may have generated.
  return stored;
}

base::Error State::DeleteProvider(const Guid& key) {
  auto it = findByKey(providers_, key);
  if (it == providers_.end()) return ErrProviderNotFound;
  // Refusing here keeps each stored provider_key pointing at a provider that exists; the sublayers
  // and filters using it have to be deleted first.
  if (inUseProvider(key)) return ErrInUse;
  providers_.erase(it);
  return {};
}

base::Result<Sublayer> State::AddSublayer(const Sublayer& s, const Actor& by) {
  const bool persistent = s.flags & kSublayerFlagPersistent;
  if (persistent && by.dynamic) return base::Fail(ErrDynamicSessionInProgress);
  Sublayer stored = s;
  if (auto err = ensureKey(stored)) return base::Fail(err);
  if (auto err = insertSublayer(stored, lifetimeFor(persistent, by))) return base::Fail(err);
  return stored;
}

base::Error State::DeleteSublayer(const Guid& key) {
  auto it = findByKey(sublayers_, key);
  if (it == sublayers_.end()) return ErrSublayerNotFound;
  for (const auto& f : filters_) {
    if (f.object.sublayer_key == key) return ErrInUse;
  }
  sublayers_.erase(it);
  return {};
}

base::Result<Filter> State::AddFilter(const Filter& f, const Actor& by) {
  const bool persistent = f.flags & kFilterFlagPersistent;
  if (persistent && by.dynamic) return base::Fail(ErrDynamicSessionInProgress);
  Filter stored = f;
  if (auto err = ensureKey(stored)) return base::Fail(err);
  // The id is taken before the insert because insertFilter demands f.id < next_filter_id_. With
  // the counter at 7, the filter gets 7 and the counter becomes 8; a failed insert sets it back to
  // 7, so no number is lost.
  stored.id = next_filter_id_++;
  if (auto err = insertFilter(stored, lifetimeFor(persistent, by))) {
    --next_filter_id_;
    return base::Fail(err);
  }
  return stored;
}

// No other object refers to a filter, so unlike providers and sublayers it needs no in-use check.
base::Error State::DeleteFilterByKey(const Guid& key) {
  auto it = findByKey(filters_, key);
  if (it == filters_.end()) return ErrFilterNotFound;
  filters_.erase(it);
  return {};
}

base::Error State::DeleteFilterById(uint64_t id) {
  auto it = std::find_if(filters_.begin(), filters_.end(),
                         [&](const auto& s) { return s.object.id == id; });
  if (it == filters_.end()) return ErrFilterNotFound;
  filters_.erase(it);
  return {};
}

// The result points into the table itself, so don't hold it across a call that adds or removes
// objects; nullptr means no such key.
const Provider* State::FindProvider(const Guid& key) const {
  for (const auto& s : providers_) {
    if (s.object.key == key) return &s.object;
  }
  return nullptr;
}

const Sublayer* State::FindSublayer(const Guid& key) const {
  for (const auto& s : sublayers_) {
    if (s.object.key == key) return &s.object;
  }
  return nullptr;
}

const Filter* State::FindFilter(const Guid& key) const {
  for (const auto& s : filters_) {
    if (s.object.key == key) return &s.object;
  }
  return nullptr;
}

base::Error State::AddSession(const SessionRecord& record) {
  for (const auto& s : sessions_) {
    if (s.key == record.key) return ErrAlreadyExists;
  }
  sessions_.push_back(record);
  return {};
}

void State::EndSession(const Guid& key) {
  // No in-use check is needed: outlives lets only objects of the same session refer to a session
  // object, so whatever refers to a removed object is removed too.
  auto gone = [&](const auto& s) {
    return s.life.kind == Lifetime::Kind::kSession && s.life.session == key;
  };
  std::erase_if(filters_, gone);
  std::erase_if(sublayers_, gone);
  std::erase_if(providers_, gone);
  std::erase_if(sessions_, [&](const SessionRecord& r) { return r.key == key; });
}

bool State::Prune(const std::function<bool(const Owner&)>& alive, std::string_view current_boot) {
  // The copy is compared with the final state to tell the caller whether anything changed.
  const State before = *this;
  // After a reboot only persistent objects stay, and these can only refer to other persistent
  // ones, so no reference is left dangling. No session survives a boot either.
  if (boot_id_ != current_boot) {
    auto transient = [](const auto& s) { return s.life.kind != Lifetime::Kind::kPersistent; };
    std::erase_if(filters_, transient);
    std::erase_if(sublayers_, transient);
    std::erase_if(providers_, transient);
    sessions_.clear();
    boot_id_ = std::string(current_boot);
  }
  // Keys are gathered first because EndSession erases from sessions_, which must not happen while
  // the loop walks it.
  std::vector<Guid> dead;
  for (const auto& s : sessions_) {
    // The boot is compared before alive is asked, as a PID from another boot says nothing about
    // the processes running now.
    if (s.owner.boot_id != current_boot || !alive(s.owner)) dead.push_back(s.key);
  }
  for (const Guid& k : dead) EndSession(k);
  // Objects of a session whose record is missing can only be left from a torn state: they
  // have no owner that could remove them.
  auto orphan = [&](const auto& s) {
    if (s.life.kind != Lifetime::Kind::kSession) return false;
    return std::none_of(sessions_.begin(), sessions_.end(),
                        [&](const SessionRecord& r) { return r.key == s.life.session; });
  };
  std::erase_if(filters_, orphan);
  std::erase_if(sublayers_, orphan);
  std::erase_if(providers_, orphan);
  return !(before == *this);
}

}  // namespace quilo::wfp
