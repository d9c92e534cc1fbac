/*
 * Builds an instance out of a configuration, starts it, and closes it so that one failing or
 * throwing handler does not keep the rest from being closed. The order of features_ drives both
 * directions: a start walks it backwards, a close forwards. A connection goes from an inbound to
 * the forwarder, then to the dispatcher, whose route callback asks the outbound manager for a
 * handler. Handlers are all added before Start, and the close runs through a once-guard, so the
 * destructor can repeat it without closing anything twice.
 */
#include "proxyengine/second/instance.h"

namespace quilo::second {
namespace {

// A close that throws is contained and reported, and the closes after it still run.
template <class F>
base::Error contained(F&& close) {
  try {
    return close();
  } catch (...) {
    // The exception's own text is lost here; the joined result carries only this marker.
    return ErrInstanceCleanupIncomplete;
  }
}

// Adds handler to a manager's list unless its tag is taken (then handler stays the caller's).
template <class Handler>
base::Error addByTag(std::vector<std::unique_ptr<Handler>>& handlers,
                     std::unique_ptr<Handler>& handler) {
  // handler must not be null, since its tag is read. An empty tag counts like any other, so a
  // second untagged handler is refused.
  for (const auto& h : handlers) {
    if (h->Tag() == handler->Tag()) {
      return base::Wrap(ErrDuplicateTag, "%w: \"" + handler->Tag() + "\"");
    }
  }
  handlers.push_back(std::move(handler));
  return {};
}

// The list keeps ownership. Handlers sit behind unique_ptr, so the pointer stays valid when later
// additions make the vector grow.
template <class Handler>
Handler* findByTag(const std::vector<std::unique_ptr<Handler>>& handlers, std::string_view tag) {
  for (const auto& h : handlers) {
    if (h->Tag() == tag) return h.get();
  }
  return nullptr;
}

// Handlers started before the failing one are not rolled back; they run until the manager is
// closed.
template <class Handler>
base::Error startAll(const std::vector<std::unique_ptr<Handler>>& handlers) {
  for (const auto& h : handlers) {
    if (base::Error err = h->Start()) return err;
  }
  return {};
}

template <class Handler>
base::Error closeAll(const std::vector<std::unique_ptr<Handler>>& handlers) {
  std::vector<base::Error> errs;
  // Each close is contained on its own: if the second of three throws, the third is still closed
  // and the second's marker keeps its place among the errors.
  for (const auto& h : handlers) errs.push_back(contained([&] { return h->Close(); }));
  return base::Join(std::move(errs));
}

// The dispatcher as a feature of the instance: closed after the inbounds (whose connections end
// their dispatches) and before the outbounds that its producers run.
class DispatcherFeature final : public Feature {
 public:
  explicit DispatcherFeature(std::function<OutboundHandler*(const Destination&)> route)
      : dispatcher_(std::move(route)) {}
  base::Error Start() override { return dispatcher_.Start(); }
  base::Error Close() override { return dispatcher_.Close(); }
  Dispatcher& dispatcher() { return dispatcher_; }

 private:
  Dispatcher dispatcher_;
};

}  // namespace

base::Error InboundManager::Add(std::unique_ptr<InboundHandler>& handler) {
  return addByTag(handlers_, handler);
}
InboundHandler* InboundManager::Find(std::string_view tag) const {
  return findByTag(handlers_, tag);
}
base::Error InboundManager::Start() { return startAll(handlers_); }
base::Error InboundManager::Close() { return closeAll(handlers_); }

base::Error OutboundManager::Add(std::unique_ptr<OutboundHandler>& handler) {
  return addByTag(handlers_, handler);
}
OutboundHandler* OutboundManager::Find(std::string_view tag) const {
  return findByTag(handlers_, tag);
}
OutboundHandler* OutboundManager::First() const {
  return handlers_.empty() ? nullptr : handlers_.front().get();
}
base::Error OutboundManager::Start() { return startAll(handlers_); }
base::Error OutboundManager::Close() { return closeAll(handlers_); }

Instance::Instance() {
  auto inbounds = std::make_unique<InboundManager>();
  auto outbounds = std::make_unique<OutboundManager>();
  // Taken before the moves below. Moving a unique_ptr leaves the manager at the same address, so
  // these pointers hold as long as features_ does.
  inbounds_ = inbounds.get();
  outbounds_ = outbounds.get();
  // The outbound is looked up at each call, not now, so handlers added after construction are
  // found. The destination is ignored, and without outbounds the route is null.
  auto dispatcher = std::make_unique<DispatcherFeature>(
      [outbounds = outbounds_](const Destination&) { return outbounds->First(); });
  dispatcher_ = &dispatcher->dispatcher();
  // Has to exist before the first addInbound, which hands this pointer to the inbound it makes.
  forwarder_ = std::make_unique<MuxForwarder>(*dispatcher_);
  features_.push_back(std::move(inbounds));
  features_.push_back(std::move(dispatcher));
  features_.push_back(std::move(outbounds));
}

// After an explicit close this just gets the stored result; the error is dropped, so an owner who
// wants it must call CloseAndWait first.
Instance::~Instance() { CloseAndWait(); }

Retained Instance::NewRetained(const Config& config, InstanceOptions options) {
  // The constructor is private, which rules out make_unique.
  Retained r{std::unique_ptr<Instance>(new Instance()), {}};
  const HandlerKinds& kinds = options.kinds ? *options.kinds : HandlerKinds::Default();
  for (const InboundConfig& in : config.inbounds) {
    if ((r.err = r.instance->addInbound(in, kinds, options.listeners))) return r;
  }
  // addInbound erases each listener it hands out, so whatever remains matched no inbound. The
  // error names just the first one left, and no outbound has been made yet.
  if (!options.listeners.empty()) {
    // Closed here, with the options: no inbound will ever serve on them.
    r.err = base::Wrap(ErrListenerUnclaimed, "%w: \"" + options.listeners.front().tag + "\"");
    return r;
  }
  for (const OutboundConfig& out : config.outbounds) {
    if ((r.err = r.instance->addOutbound(out, kinds))) return r;
  }
  return r;
}

base::Error Instance::addInbound(const InboundConfig& config, const HandlerKinds& kinds,
                                 std::vector<HandedListener>& listeners) {
  InboundSpec spec{config, std::nullopt, forwarder_.get()};
  for (auto it = listeners.begin(); it != listeners.end(); ++it) {
    if (it->tag != config.tag) continue;
    // An inbound configured for port 40000 does not accept a listener bound to 40001. The listener
    // then stays in the list and no handler is made.
    if (it->listener.port() != config.port) {
      return base::Wrap(ErrListenerUnclaimed, "%w: \"" + config.tag + "\" listens elsewhere");
    }
    // Moved out before the erase destroys the entry. The loop must then stop, as the erase
    // invalidates the iterator; a further listener with the same tag stays in the list.
    spec.listener = std::move(it->listener);
    listeners.erase(it);
    break;
  }
  auto handler = kinds.MakeInbound(std::move(spec));
  if (!handler) return handler.error();
  base::Error err = inbounds_->Add(*handler);
  // A refusal leaves *handler non-null, so it can be kept here. Dropping it instead would lose its
  // close error from the final result.
  if (err) unadmitted_.push_back(Unadmitted{.inbound = std::move(*handler), .outbound = {}});
  return err;
}

base::Error Instance::addOutbound(const OutboundConfig& config, const HandlerKinds& kinds) {
  auto handler = kinds.MakeOutbound(config);
  if (!handler) return handler.error();
  // Same ownership rule as for inbounds: on success the manager has emptied *handler, on refusal
  // it is still ours to keep.
  base::Error err = outbounds_->Add(*handler);
  if (err) unadmitted_.push_back(Unadmitted{.inbound = {}, .outbound = std::move(*handler)});
  return err;
}

base::Error Instance::Start() {
  std::lock_guard lock(mu_);
  if (state_ != State::kNew) return ErrInstanceState;
  // Set before any feature starts, so a failed start cannot be retried: the next call gives
  // ErrInstanceState.
  state_ = State::kStarted;
  // Outbounds before inbounds: the features in reverse order of their adding.
  for (auto it = features_.rbegin(); it != features_.rend(); ++it) {
    if (base::Error err = (*it)->Start()) return err;
  }
  return {};
}

base::Error Instance::CloseAndWait() {
  return close_.Do([this] { return closeAll(); });
}

base::Error Instance::closeAll() {
  {
    // Waits for a start under way; features_ is not changed after initialisation, so the close
    // below reads it without the lock.
    std::lock_guard lock(mu_);
    // Makes any later Start fail, also when the instance was never started.
    state_ = State::kClosed;
  }
  std::vector<base::Error> errs;
  for (const auto& feature : features_) {
    errs.push_back(contained([&] { return feature->Close(); }));
  }
  base::Error result = base::Join(std::move(errs));
  for (Unadmitted& refused : unadmitted_) {
    // Joined one at a time behind the features' errors. With outbounds "a", "b" and a refused
    // second "a", the closes run a, b, second a, and the errors keep that order.
    result = base::Join({result, contained([&] { return refused.Close(); })});
  }
  return result;
}

Retained StartInstanceRetained(std::string_view format, std::string_view bytes,
                               InstanceOptions options) {
  base::Result<Config> config = LoadConfig(format, bytes);
  if (!config) return Retained{nullptr, config.error()};
  Retained r = Instance::NewRetained(*config, std::move(options));
  // A failed initialisation is never started, and its error is kept; the caller still gets the
  // instance to close.
  if (!r.err) r.err = r.instance->Start();
  return r;
}

}  // namespace quilo::second
