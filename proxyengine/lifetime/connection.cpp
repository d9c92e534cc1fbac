/*
 * Looks through wrappers, shares one close among many callers and counts bytes, each by forwarding
 * to the connection carried.
 */
#include "proxyengine/lifetime/connection.h"

namespace quilo::lifetime {

Connection* Unwrap(Connection* conn) {
  while (conn != nullptr) {
    // A null answer marks conn itself as the result, so the last non-null pointer is kept.
    Connection* inner = conn->Wrapped();
    if (inner == nullptr) break;
    conn = inner;
  }
  return conn;
}

base::Error CloseOnceConnection::Close() {
  return close_.Do([this] { return conn_->Close(); });
}

std::shared_ptr<CloseOnceConnection> NewCloseOnceConnection(std::shared_ptr<Connection> conn) {
  if (!conn) return nullptr;
  if (CloseOnceConnection* already = conn->AsCloseOnce()) {
    // Shares ownership with conn, pointing at the wrapper it already is.
    return std::shared_ptr<CloseOnceConnection>(conn, already);
  }
  return std::make_shared<CloseOnceConnection>(std::move(conn));
}

base::Result<size_t> CountingConnection::Read(std::span<uint8_t> buf) {
  base::Result<size_t> n = conn_->Read(buf);
  if (n) read_.fetch_add(*n);
  return n;
}

base::Error CountingConnection::Write(std::span<const uint8_t> data) {
  base::Error err = conn_->Write(data);
  // A failed write adds nothing, since Write's error does not say how many bytes went out.
  if (!err) written_.fetch_add(data.size());
  return err;
}

}  // namespace quilo::lifetime
