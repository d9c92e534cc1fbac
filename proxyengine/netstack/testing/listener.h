// A TCP listener inside a stack, for tests and benchmarks that need the far end of a stream in a
// second stack (the product only dials).
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "proxyengine/netstack/netstack.h"

namespace quilo::netstack::testing {

class TcpListener {
 public:
  // Listens on port of every address of stack. An error when lwIP refuses (the port is taken).
  static base::Result<std::unique_ptr<TcpListener>> Listen(Stack& stack, uint16_t port);
  virtual ~TcpListener() = default;

  // The next accepted stream; ctx's error when it ends first, ErrStackClosed once the stack is
  // closed, lifetime::ErrConnectionClosed after Close.
  virtual base::Result<std::shared_ptr<TcpConn>> Accept(const base::Context& ctx) = 0;
  // Stops listening: later connections to the port are refused, a blocked Accept wakes.
  virtual void Close() = 0;
};

}  // namespace quilo::netstack::testing
