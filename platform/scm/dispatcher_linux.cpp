/*
 * Connects a service program to the manager that started it, over the socket inherited on a fixed
 * descriptor. Connect checks and claims that socket and finishes the handshake before a reader
 * thread exists. From then on the thread does the receiving: it queues controls and hands acks to
 * the Report call waiting for them, through a map under the mutex.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/scm/dispatcher.h"
#include "platform/scm/protocol.h"

namespace quilo::scm {

namespace {

// Set once per process and not cleared, even when the handshake then fails.
std::atomic<bool> g_channel_taken{false};

bool channelLooksRight(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) return false;
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_SEQPACKET) {
    return false;
  }
  base::Result<protocol::PeerCredentials> peer = protocol::PeerOf(fd);
  // If the parent has died, getppid names another process and the check fails.
  return peer && peer->pid != 0 && peer->pid == static_cast<uint32_t>(::getppid());
}

}  // namespace

bool StartedByServiceManager() {
  return !g_channel_taken.load() && channelLooksRight(protocol::kChannelFd);
}

base::Result<std::unique_ptr<Dispatcher>> Dispatcher::Connect(const base::Context& ctx,
                                                              std::string_view service_name) {
  if (base::Error err = ValidateServiceName(service_name)) return base::Fail(err);
  // The look comes first, so a process without a channel does not set the flag. The exchange lets
  // one of several concurrent callers win.
  if (!channelLooksRight(protocol::kChannelFd) || g_channel_taken.exchange(true)) {
    return base::Fail(ErrNotStartedByManager);
  }
  // Our own descriptor, closed on exec, so programs this one starts never hold the channel.
  base::UniqueFd channel(::fcntl(protocol::kChannelFd, F_DUPFD_CLOEXEC, protocol::kChannelFd + 1));
  if (!channel) return base::Fail(base::OsErr("fcntl", "", errno));
  ::close(protocol::kChannelFd);

  protocol::ChannelMessage hello{.type = "connect", .name = std::string(service_name)};
  if (base::Error err = protocol::Send(channel.get(), hello)) return base::Fail(err);
  base::Result<protocol::ChannelMessage> reply =
      protocol::Receive<protocol::ChannelMessage>(channel.get(), ctx);
  if (!reply) return base::Fail(reply.error());
  if (reply->type != "connected") return base::Fail(ErrManagerUnavailable);
  if (base::Error err = ErrorFromCode(reply->error)) return base::Fail(err);
  return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(channel)));
}

Dispatcher::Dispatcher(base::UniqueFd channel) : channel_(std::move(channel)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  reader_ = std::thread([this] { readLoop(); });
}

Dispatcher::~Dispatcher() {
  // Cancelling ends the reader's wait in Receive; the join must come before the members it uses
  // are destroyed.
  cancel_();
  if (reader_.joinable()) reader_.join();
  requests_.Close();
}

void Dispatcher::readLoop() {
  while (true) {
    base::Result<protocol::ChannelMessage> msg =
        protocol::Receive<protocol::ChannelMessage>(channel_.get(), ctx_);
    if (!msg) break;
    if (msg->type == "control") {
      (void)requests_.Push(ControlRequest{msg->control});
    } else if (msg->type == "ack") {
      std::lock_guard lock(mu_);
      acks_[msg->seq] = msg->error;
      acked_.notify_all();
    }
  }
  {
    // Wakes the waiting reports, which would otherwise wait for acks that cannot come.
    std::lock_guard lock(mu_);
    closed_ = true;
    acked_.notify_all();
  }
  requests_.Close();
}

// Sends under the lock, so sequence numbers go out in order. The wait releases it, which lets the
// reader store the ack.
base::Error Dispatcher::Report(const base::Context& ctx, const StatusReport& report) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrManagerUnavailable;
  const uint64_t seq = next_seq_++;
  protocol::ChannelMessage msg{.type = "status", .seq = seq, .status = report};
  if (base::Error err = protocol::Send(channel_.get(), msg)) return err;
  if (!acked_.wait(lock, ctx.StopToken(), [&] { return closed_ || acks_.contains(seq); })) {
    return ctx.Err();
  }
  auto it = acks_.find(seq);
  // Looks for the ack before giving up, so a report acknowledged just before the channel closed
  // still counts.
  if (it == acks_.end()) return ErrManagerUnavailable;
  const uint32_t code = it->second;
  acks_.erase(it);
  if (base::Error err = ErrorFromCode(code)) return err;
  // Reached only when the manager accepted the report; a refused one leaves the last status as it
  // was.
  last_ = report;
  return {};
}

StatusReport Dispatcher::LastReport() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace quilo::scm
