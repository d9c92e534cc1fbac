// The first proxy engine, configuration side: type registries, the parser of its JSON
// configuration, validation, and instances built without starting them.
//
//   auto options = ParseConfig(Registries::Default(), text);   // ErrDecode on a bad document
//   options->log.disabled = true;
//   auto instance = Instance::New(ctx, std::move(*options));   // ErrInvalid on a bad one
//   (*instance)->CloseAndWait();
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/once.h"
#include "proxyengine/config/options.h"

namespace quilo::config {

// The document could not be read as a configuration (syntax, shape, unknown keys or types).
inline const base::Error ErrDecode = base::Error::New("decode config");
// The configuration was read but cannot work (a bad value, a missing or dangling reference).
inline const base::Error ErrInvalid = base::Error::New("invalid config");
// A start of the data path after the instance was closed.
inline const base::Error ErrClosed = base::Error::New("proxy engine instance is closed");
// The result every CloseAndWait caller sees while the close has not finished cleanly.
inline const base::Error ErrCleanupIncomplete = base::Error::New("proxy engine cleanup incomplete");

// The types the parser knows, by kind. A type missing from its registry is refused by the parser
// with ErrDecode.
class Registries {
 public:
  using InboundParser = base::Error (*)(json::Value& object, Inbound& out);
  using OutboundParser = base::Error (*)(json::Value& object, Outbound& out);
  using DNSServerParser = base::Error (*)(json::Value& object, DNSServerOptions& out);

  // Every type this engine knows.
  static const Registries& Default();

  void AddInbound(std::string type, InboundParser parser) { inbound_[std::move(type)] = parser; }
  void AddOutbound(std::string type, OutboundParser parser) { outbound_[std::move(type)] = parser; }
  void AddDNSServer(std::string type, DNSServerParser parser) {
    dns_server_[std::move(type)] = parser;
  }

  InboundParser FindInbound(std::string_view type) const;
  OutboundParser FindOutbound(std::string_view type) const;
  DNSServerParser FindDNSServer(std::string_view type) const;

 private:
  std::map<std::string, InboundParser, std::less<>> inbound_;
  std::map<std::string, OutboundParser, std::less<>> outbound_;
  std::map<std::string, DNSServerParser, std::less<>> dns_server_;
};

// The largest configuration document the parser reads.
inline constexpr size_t kMaxConfigBytes = 4 << 20;

// Reads a configuration document: one JSON object, no duplicate keys, no unknown keys, every
// value of its field's type, every type registered. Fails with ErrDecode.
base::Result<Options> ParseConfig(const Registries& registries, std::string_view text);

// Judges parsed options: required fields and ranges per type, unique tags, references between
// outbounds, rules and DNS servers, TLS and Reality settings, key lengths. Fails with ErrInvalid
// naming the first problem.
base::Error Validate(const Options& options);

// One engine instance's configuration side. New validates and builds it without starting
// anything (the data path starts from its options); CloseAndWait closes it once and gives every
// caller the same result.
class Instance {
 public:
  // On failure nothing is left behind.
  static base::Result<std::unique_ptr<Instance>> New(const base::Context& ctx, Options options);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The first caller closes the instance; every other caller, concurrent or later, waits for that
  // close and gets its result (ErrCleanupIncomplete while it has not finished cleanly).
  base::Error CloseAndWait();

  const Options& options() const { return options_; }
  const base::Context& context() const { return ctx_; }

 private:
  Instance(base::Context ctx, Options options);
  base::Error closeAll();

  base::Context ctx_;
  Options options_;
  base::Once<base::Error> close_{ErrCleanupIncomplete};
};

// Instances made and not yet destroyed, in this process: lets tests show that a refused
// configuration leaves nothing behind.
size_t LiveInstances();

}  // namespace quilo::config
