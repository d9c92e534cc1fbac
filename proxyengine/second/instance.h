// One instance of the second engine: features (the inbound and the outbound manager) made from a
// loaded configuration, started once and closed with close-and-wait once.
//
//   second::Retained r = second::StartInstanceRetained("json", bytes, std::move(listeners));
//   if (r.instance) { ... later: r.instance->CloseAndWait(); }   // whether or not r.err is set
//
// An instance is always handed back once it exists, also when its initialisation or start failed,
// and the caller must close it as a running one. A handler that was made but that its manager
// refused (a second handler under one tag) stays the instance's in `unadmitted` and is closed
// last. CloseAndWait runs once: every caller gets the same joined errors of the features (closed
// in the order they were added: inbounds, then outbounds) followed by those of the refused
// handlers; until it has finished the result reads ErrInstanceCleanupIncomplete.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/once.h"
#include "platform/socket/socket.h"
#include "proxyengine/second/config.h"
#include "proxyengine/second/dispatcher.h"
#include "proxyengine/second/handler.h"

namespace quilo::second {

// The stored close result until the close has finished (and after one that ended abnormally).
inline const base::Error ErrInstanceCleanupIncomplete =
    base::Error::New("second engine instance cleanup incomplete");
// A manager already holds a handler under this tag.
inline const base::Error ErrDuplicateTag = base::Error::New("second engine handler tag taken");
// Start after the instance was started or closed.
inline const base::Error ErrInstanceState =
    base::Error::New("second engine instance already started or closed");
// A listener was handed over for a tag that no inbound of the configuration has, or that does
// not listen on the listener's port.
inline const base::Error ErrListenerUnclaimed =
    base::Error::New("handed-over listener matches no inbound");

// A part of the instance that is started with it and closed with it.
class Feature {
 public:
  virtual ~Feature() = default;
  // Called once by the instance's start, in the order the features were added.
  virtual base::Error Start() = 0;
  // Closes everything the feature owns and waits for it; called once, by the instance's close.
  virtual base::Error Close() = 0;
};

// The inbound handlers by tag.
class InboundManager final : public Feature {
 public:
  // Takes handler under its tag: handler is empty afterwards. A tag already taken gives
  // ErrDuplicateTag and leaves handler with the caller.
  base::Error Add(std::unique_ptr<InboundHandler>& handler);
  // The handler under tag, or null.
  InboundHandler* Find(std::string_view tag) const;
  // Starts every handler in the order added; stops at the first failure.
  base::Error Start() override;
  // Closes every handler in the order added; the joined errors.
  base::Error Close() override;

 private:
  std::vector<std::unique_ptr<InboundHandler>> handlers_;
};

// The outbound handlers by tag.
class OutboundManager final : public Feature {
 public:
  // As InboundManager::Add.
  base::Error Add(std::unique_ptr<OutboundHandler>& handler);
  OutboundHandler* Find(std::string_view tag) const;
  // The first handler added, or null: where a dispatch goes while there are no routing rules.
  OutboundHandler* First() const;
  base::Error Start() override;
  // Closes every handler in the order added; the joined errors (an outbound that could not
  // clean up is reported like an inbound).
  base::Error Close() override;

 private:
  std::vector<std::unique_ptr<OutboundHandler>> handlers_;
};

// A listening socket the starter hands to the inbound with this tag.
struct HandedListener {
  std::string tag;
  socket::Listener listener;
};

struct InstanceOptions {
  const HandlerKinds* kinds = &HandlerKinds::Default();
  // Each goes to the inbound of its tag, which serves on it; one that no inbound takes fails
  // the initialisation with ErrListenerUnclaimed and is closed at once.
  std::vector<HandedListener> listeners;
};

class Instance;

// An instance (null only when the configuration could not be loaded) and the error of its
// initialisation or start.
struct Retained {
  std::unique_ptr<Instance> instance;
  base::Error err;
};

class Instance {
 public:
  // Makes an instance and initialises it from config: every inbound, then every outbound, made
  // and given to its manager, stopping at the first failure. Always returns the instance.
  static Retained NewRetained(const Config& config, InstanceOptions options = {});
  // Closes and waits if the owner did not.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the features: the outbounds first, so that the first connection an inbound accepts
  // finds its outbound ready. Once; ErrInstanceState after a start or a close. The first
  // failure, with the features not started left as they are (the close closes them all).
  base::Error Start();
  // Closes the features in the order added, then each refused handler in the order refused,
  // and waits for all of it; once, every caller gets the same joined errors.
  base::Error CloseAndWait();

  InboundManager& inbounds() { return *inbounds_; }
  OutboundManager& outbounds() { return *outbounds_; }
  // Where the inbounds hand their connections (the multiplexing forwarder before the
  // dispatcher).
  RetainedDispatcher& dispatcher() { return *forwarder_; }

 private:
  Instance();
  // The engine's two ways to add a handler: make it, give it to its manager, keep it in
  // unadmitted_ when the manager refuses it.
  base::Error addInbound(const InboundConfig& config, const HandlerKinds& kinds,
                         std::vector<HandedListener>& listeners);
  base::Error addOutbound(const OutboundConfig& config, const HandlerKinds& kinds);
  base::Error closeAll();

  // Refused handlers: closed last, in the order refused. Only written while the instance is
  // initialised, before anyone else has it.
  struct Unadmitted {
    std::unique_ptr<InboundHandler> inbound;
    std::unique_ptr<OutboundHandler> outbound;
    base::Error Close() { return inbound ? inbound->Close() : outbound->Close(); }
  };

  InboundManager* inbounds_ = nullptr;    // owned by features_
  OutboundManager* outbounds_ = nullptr;  // owned by features_
  Dispatcher* dispatcher_ = nullptr;      // owned by features_
  std::unique_ptr<MuxForwarder> forwarder_;
  // Guards state_ and features_. Held across Start (bounded work: handlers open their
  // listeners) so that a close waits for a start that is under way; never across the close.
  std::mutex mu_;
  enum class State { kNew, kStarted, kClosed } state_ = State::kNew;
  std::vector<std::unique_ptr<Feature>> features_;  // closed in this order
  std::vector<Unadmitted> unadmitted_;
  base::Once<base::Error> close_{ErrInstanceCleanupIncomplete};
};

// Loads the configuration (LoadConfig with format), makes the instance (NewRetained) and, when
// that succeeded, starts it. No instance only when the configuration could not be loaded;
// otherwise the instance, with the initialisation or start error if there was one.
Retained StartInstanceRetained(std::string_view format, std::string_view bytes,
                               InstanceOptions options = {});

}  // namespace quilo::second
