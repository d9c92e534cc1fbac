// The proxy engine as the engine owner uses it: an instance built from parsed options without
// starting (the configuration side validates and holds them), Start running the data path, and
// one close-and-wait for both.
//
//   auto options = config::ParseConfig(config::Registries::Default(), text);
//   options->inbounds[0].Tun()->interface_name = "tw0123456789";
//   auto instance = datapath::Instance::New(ctx, std::move(*options));
//   (*instance)->Start();          // the TUN appears, traffic flows
//   (*instance)->CloseAndWait();   // everything is gone again
//
// The close is claimed once: the first Close or CloseAndWait performs it. A later CloseAndWait
// waits for that close and returns its result; a later Close answers ErrAlreadyClosed at once,
// without waiting.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/once.h"
#include "proxyengine/config/engine.h"
#include "proxyengine/datapath/engine.h"

namespace quilo::datapath {

// The run form of parsed options. An outbound, transport or TLS setting this engine cannot run
// becomes UnsupportedSettings naming it (Start refuses it); a malformed option fails with
// ErrEngineConfig.
// Close after the close was claimed by another caller (or by an earlier call).
inline const base::Error ErrAlreadyClosed = base::Error::New("file already closed");

base::Result<RunConfig> FromOptions(const config::Options& options);

class Instance {
 public:
  // Validates and builds without starting anything (nothing is opened).
  static base::Result<std::unique_ptr<Instance>> New(const base::Context& ctx,
                                                     config::Options options,
                                                     Environment env = {});
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the TUN inbound, the outbounds and DNS in the calling thread's network namespace. A
  // failed start leaves nothing open. Start is called once.
  base::Error Start();
  // Claims the close and performs it, returning its result; ErrAlreadyClosed at once when the
  // close was claimed before (only CloseAndWait reports the outcome then).
  base::Error Close();
  // Closes the data path and the instance, or waits for the close that another caller claimed;
  // every caller gets the same result (ErrEngineClose when that close ended abnormally).
  base::Error CloseAndWait();

  // The TUN interface's name from the options ("" without a TUN inbound), and its index once
  // started (0 before).
  std::string InterfaceName() const;
  uint32_t InterfaceIndex() const;

 private:
  Instance(std::unique_ptr<config::Instance> config, Environment env)
      : config_(std::move(config)), env_(std::move(env)) {}
  base::Error closeAll();

  std::unique_ptr<config::Instance> config_;
  Environment env_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool closing_ = false;
  bool close_claimed_ = false;  // set by the first Close or CloseAndWait
  std::unique_ptr<Engine> engine_;
  base::Once<base::Error> close_{ErrEngineClose};
};

}  // namespace quilo::datapath
