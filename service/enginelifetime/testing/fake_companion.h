// In-process fakes of the companion tunnels for the tunnel engine's tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/enginelifetime/companion.h"

namespace quilo::enginelifetime::testing {

// A tunnel with a fixed address and exclusions. CloseAndWait runs its work once: the first call
// runs on_close (when set) and stores close_result; every call returns that stored result.
class FakeTunnel : public Tunnel {
 public:
  FakeTunnel(std::string proxy_address = "127.0.0.1:1080",
             std::vector<std::string> route_exclusions = {})
      : proxy_address_(std::move(proxy_address)), route_exclusions_(std::move(route_exclusions)) {}

  // Set before the first close.
  void set_close_result(base::Error err) { close_result_ = std::move(err); }
  void set_on_close(std::function<void()> hook) { on_close_ = std::move(hook); }

  base::Error CloseAndWait() override;
  std::string ProxyAddress() const override { return proxy_address_; }
  std::vector<std::string> RouteExclusions() const override { return route_exclusions_; }

  int close_calls() const;
  bool closed() const;

 private:
  std::string proxy_address_;
  std::vector<std::string> route_exclusions_;
  base::Error close_result_;
  std::function<void()> on_close_;
  mutable std::mutex mu_;
  int close_calls_ = 0;
  std::optional<base::Error> closed_with_;
};

// Common to the fake families: the protector history and the servers they were given.
class FakeFamilyState {
 public:
  void RecordProtector(const SocketProtector& p);
  // The protector installed now (empty when cleared or never set).
  SocketProtector protector() const;
  // How many times a protector was installed, and cleared.
  int protector_installs() const;
  int protector_clears() const;
  void RecordServer(const server::Server& s);
  std::vector<server::Server> servers() const;

 protected:
  mutable std::mutex mu_;

 private:
  SocketProtector protector_;
  int installs_ = 0;
  int clears_ = 0;
  std::vector<server::Server> servers_;
};

// Each Start hands out next_start (a FakeTunnel by default) and records the server.
class FakeAmneziaWG : public AmneziaWGCompanion, public FakeFamilyState {
 public:
  base::Error validate_result;
  StartResult next_start{std::make_shared<FakeTunnel>(), {}};

  void SetSocketProtector(SocketProtector p) override { RecordProtector(p); }
  base::Error Validate(server::Server s) override;
  StartResult Start(server::Server s) override;
};

class FakeMieru : public MieruCompanion, public FakeFamilyState {
 public:
  StartResult next_start{std::make_shared<FakeTunnel>(), {}};

  void SetSocketProtector(SocketProtector p) override { RecordProtector(p); }
  StartResult Start(server::Server s) override;
};

class FakeXHTTP : public XHTTPCompanion, public FakeFamilyState {
 public:
  StartResult next_start{std::make_shared<FakeTunnel>(), {}};
  // Which entry point the last start used.
  enum class Mode { kNone, kXHTTP, kTCPReality };
  Mode last_mode() const;

  void SetSocketProtector(SocketProtector p) override { RecordProtector(p); }
  StartResult Start(server::Server s) override;
  StartResult StartTCPReality(server::Server s) override;

 private:
  Mode last_mode_ = Mode::kNone;
};

}  // namespace quilo::enginelifetime::testing
