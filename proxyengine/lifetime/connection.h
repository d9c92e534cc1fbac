// Stream connections of the second engine and the two transparent wrappers the lifetime layer
// puts around them: the close-once connection, which makes sure an accepted connection is closed
// at most once however many owners try, and the byte-counting connection of the traffic
// counters.
//
// Code that needs the transport underneath (to recognise it, or to reach its socket) unwraps with
// Unwrap, which passes through both wrappers in any nesting and stops at anything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/once.h"
#include "proxyengine/datapath/stream.h"

namespace quilo::lifetime {

// An operation the connection does not offer (a half-close it cannot make).
inline const base::Error ErrUnsupportedOperation = base::Error::New("unsupported operation");
// Closing, reading or writing a connection that was already closed. Every owner of the lifetime
// layer counts this close result as success.
inline const base::Error ErrConnectionClosed =
    base::Error::New("use of closed network connection");
// The stored close result of a close-once connection whose wrapped close ended abnormally.
inline const base::Error ErrConnectionCloseIncomplete =
    base::Error::New("connection close incomplete");

class CloseOnceConnection;

// A stream connection: a data-path stream (read, write, write half-close, abort, its kernel
// socket) that is also closed with a result.
class Connection : public datapath::Stream {
 public:
  // Closes the connection: blocked and later reads and writes fail. The close's result;
  // ErrConnectionClosed when it was closed before.
  virtual base::Error Close() = 0;
  // Ends the reading side only, where the connection can; ErrUnsupportedOperation otherwise.
  // A half-close is not the close.
  virtual base::Error CloseRead() { return ErrUnsupportedOperation; }
  // For a transparent wrapper (close-once, byte counting): the connection it carries. Null for
  // every other connection.
  virtual Connection* Wrapped() { return nullptr; }
  // This connection as a close-once wrapper, or null when it is not one.
  virtual CloseOnceConnection* AsCloseOnce() { return nullptr; }
};

// Passes through close-once and byte-counting wrappers, in any nesting and depth, to the first
// connection that is neither (null for null).
Connection* Unwrap(Connection* conn);

// Wraps a connection so that it is closed exactly once: the first Close closes the wrapped
// connection and stores the result, every later or concurrent caller waits for it and gets the
// same result. Everything else is forwarded unchanged, also after the close. Read, Write,
// half-closes and Abort take no lock and may run beside Close.
class CloseOnceConnection final : public Connection {
 public:
  explicit CloseOnceConnection(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }
  socket::Conn* Socket() override { return conn_->Socket(); }
  base::Error CloseRead() override { return conn_->CloseRead(); }
  // The wrapped connection's close, once; ErrConnectionCloseIncomplete for every caller when it
  // threw.
  base::Error Close() override;
  Connection* Wrapped() override { return conn_.get(); }
  CloseOnceConnection* AsCloseOnce() override { return this; }

  // The wrapped connection.
  const std::shared_ptr<Connection>& Original() const { return conn_; }

 private:
  std::shared_ptr<Connection> conn_;
  base::Once<base::Error> close_{ErrConnectionCloseIncomplete};
};

// conn itself when it already is a close-once connection (never wrapped twice); otherwise a new
// wrapper around it that has not closed yet.
std::shared_ptr<CloseOnceConnection> NewCloseOnceConnection(std::shared_ptr<Connection> conn);

// Counts the bytes read from and written to the connection it carries, for the traffic
// counters. It gives no kernel socket, so that a relay copies through it and every byte is
// counted.
class CountingConnection final : public Connection {
 public:
  explicit CountingConnection(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;
  using Stream::Write;
  void CloseWrite() override { conn_->CloseWrite(); }
  void Abort() override { conn_->Abort(); }
  base::Error CloseRead() override { return conn_->CloseRead(); }
  base::Error Close() override { return conn_->Close(); }
  Connection* Wrapped() override { return conn_.get(); }

  uint64_t BytesRead() const { return read_.load(); }
  uint64_t BytesWritten() const { return written_.load(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> written_{0};
};

}  // namespace quilo::lifetime
