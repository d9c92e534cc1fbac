/*
 * Carries out client calls as one request and one reply each over the manager's socket. A Manager
 * and the Services made from it share a single Connection, whose mutex spans the send and the
 * read, so replies need no matching to requests. Transport failures and error codes sent by the
 * manager reach the caller the same way, as a base::Error, but only a transport failure ends the
 * connection.
 */
#include <unistd.h>

#include <mutex>

#include "platform/scm/client.h"
#include "platform/scm/protocol.h"

namespace quilo::scm {

namespace {
// For ops whose reply carries nothing beyond success or failure; an empty Error means success.
base::Error errorOf(const base::Result<protocol::Reply>& r) {
  return r ? base::Error{} : r.error();
}
}  // namespace

// Held by shared_ptr, so a Service stays usable after the Manager that opened it is destroyed.
class Connection {
 public:
  explicit Connection(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::Result<protocol::Reply> Call(const base::Context& ctx, const protocol::Request& req) {
    std::lock_guard lock(mu_);
    if (broken_) return base::Fail(ErrManagerUnavailable);
    if (base::Error err = protocol::Send(fd_.get(), req)) {
      // How much of the request went out is not known here, so the stream can't be used for
      // another one.
      broken_ = true;
      return base::Fail(err);
    }
    base::Result<protocol::Reply> reply = protocol::Receive<protocol::Reply>(fd_.get(), ctx);
    // An answer not read would be taken for the next call's: the connection is done for.
    if (!reply) {
      broken_ = true;
      return base::Fail(reply.error());
    }
    // The reply was read whole, so an error the manager reports leaves the connection usable: code
    // 1060 becomes ErrServiceDoesNotExist and the next call proceeds.
    if (base::Error err = ErrorFromCode(reply->error)) return base::Fail(err);
    return reply;
  }

 private:
  std::mutex mu_;
  base::UniqueFd fd_;
  // Guarded by mu_ and never reset: once set, every call fails until the caller connects anew.
  bool broken_ = false;
};

base::Result<Manager> Manager::Connect(std::string_view run_folder) {
  base::Result<base::UniqueFd> fd = protocol::ConnectTo(protocol::SocketPath(run_folder));
  if (!fd) return base::Fail(fd.error());
  base::Result<protocol::PeerCredentials> peer = protocol::PeerOf(fd->get());
  if (!peer) return base::Fail(base::Wrap(ErrManagerUnavailable, "%w: " + peer.error().Text()));
  // Checked before any request is sent. A client with effective uid 1000 accepts a manager running
  // as 0 or 1000 and refuses 1001.
  if (peer->uid != 0 && peer->uid != ::geteuid()) {
    return base::Fail(base::Wrap(ErrManagerUnavailable, "%w: socket owned by another user"));
  }
  return Manager(std::make_shared<Connection>(std::move(*fd)));
}

base::Result<Service> Manager::Create(const base::Context& ctx, std::string_view name,
                                      const ServiceConfig& config) {
  // A bad name fails here without a round trip; config goes to the manager unchecked.
  if (base::Error err = ValidateServiceName(name)) return base::Fail(err);
  auto reply = conn_->Call(ctx, {.op = "create", .name = std::string(name), .config = config});
  if (!reply) return base::Fail(reply.error());
  return Service(conn_, std::string(name));
}

base::Result<Service> Manager::Open(const base::Context& ctx, std::string_view name) {
  if (base::Error err = ValidateServiceName(name)) return base::Fail(err);
  auto reply = conn_->Call(ctx, {.op = "open", .name = std::string(name)});
  if (!reply) return base::Fail(reply.error());
  return Service(conn_, std::string(name));
}

base::Result<ServiceConfig> Service::QueryConfig(const base::Context& ctx) const {
  auto reply = conn_->Call(ctx, {.op = "query_config", .name = name_});
  if (!reply) return base::Fail(reply.error());
  // A success reply lacking its payload counts as an unavailable manager, but the connection is
  // not marked broken.
  if (!reply->config) return base::Fail(ErrManagerUnavailable);
  return std::move(*reply->config);
}

base::Error Service::ChangeConfig(const base::Context& ctx, const ServiceConfig& config) const {
  return errorOf(conn_->Call(ctx, {.op = "change_config", .name = name_, .config = config}));
}

base::Result<FailureActions> Service::QueryFailureActions(const base::Context& ctx) const {
  auto reply = conn_->Call(ctx, {.op = "query_failure_actions", .name = name_});
  if (!reply) return base::Fail(reply.error());
  if (!reply->failure_actions) return base::Fail(ErrManagerUnavailable);
  return std::move(*reply->failure_actions);
}

base::Error Service::SetFailureActions(const base::Context& ctx,
                                       const FailureActions& actions) const {
  return errorOf(
      conn_->Call(ctx, {.op = "set_failure_actions", .name = name_, .failure_actions = actions}));
}

base::Result<ServiceStatus> Service::QueryStatus(const base::Context& ctx) const {
  auto reply = conn_->Call(ctx, {.op = "query_status", .name = name_});
  if (!reply) return base::Fail(reply.error());
  if (!reply->status) return base::Fail(ErrManagerUnavailable);
  return *reply->status;
}

base::Error Service::Start(const base::Context& ctx) const {
  // The answer comes only once the program's dispatcher has connected, and other calls on this
  // connection wait until then.
  return errorOf(conn_->Call(ctx, {.op = "start", .name = name_}));
}

base::Result<ServiceStatus> Service::Control(const base::Context& ctx, uint32_t control) const {
  auto reply = conn_->Call(ctx, {.op = "control", .name = name_, .control = control});
  if (!reply) return base::Fail(reply.error());
  if (!reply->status) return base::Fail(ErrManagerUnavailable);
  return *reply->status;
}

base::Error Service::Delete(const base::Context& ctx) const {
  return errorOf(conn_->Call(ctx, {.op = "delete", .name = name_}));
}

}  // namespace quilo::scm
