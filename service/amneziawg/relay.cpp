#include "service/amneziawg/relay.h"

#include <algorithm>
#include <array>

#include "base/event.h"
#include "base/frames.h"
#include "proxyengine/socks5/server.h"

namespace quilo::amneziawg {
namespace {

const base::IpAddress kLoopback = base::IpAddress::V4({127, 0, 0, 1});

using StreamIo = base::ConnByteStream<StreamConn>;

// Copies from one stream to the other until the source ends or either side fails.
void copy(StreamConn& from, StreamConn& to) {
  std::array<uint8_t, 32 * 1024> buf;
  for (;;) {
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) return;
  }
}

}  // namespace

std::chrono::milliseconds RetryPause::Next() {
  const std::chrono::milliseconds now = next_;
  next_ = std::min(next_ * 2, kMax);
  return now;
}

base::Result<socket::Address> resolveUDPTargetWithLookup(const socks5::Address& target,
                                                         const LookupFunc& lookup) {
  if (!target.IsDomain()) return socket::Address{target.ip.Unmap(), target.port};
  if (base::Result<base::IpAddress> literal = base::IpAddress::Parse(target.domain)) {
    return socket::Address{literal->Unmap(), target.port};
  }
  base::Result<std::vector<base::IpAddress>> answers = lookup(target.domain);
  if (!answers) return base::Fail(answers.error());
  for (const base::IpAddress& ip : *answers) {
    if (ip.valid()) return socket::Address{ip.Unmap(), target.port};
  }
  return base::Fail(ErrUdpNoAddress);
}

void Relay::AcceptLoop() {
  RetryPause pause;
  for (;;) {
    base::Result<std::shared_ptr<StreamConn>> client = p_.tcp->Accept();
    if (!client) {
      if (p_.life->Done()) return;
      // A persistent failure (out of descriptors, say) is retried after a pause, never in a
      // loop that takes a whole core; retirement cuts the pause short.
      if (p_.clock->Sleep(*p_.life, pause.Next())) return;
      continue;
    }
    pause.Reset();
    std::shared_ptr<OwnedConnection> owned = p_.resources->Own(*client);
    if (!owned) continue;  // retiring: already closed
    if (!p_.work->Go([this, conn = *client, owned] {
          handleSOCKS(*conn);
          (void)owned->Close();
        })) {
      (void)owned->Close();
    }
  }
}

void Relay::handleSOCKS(StreamConn& client) {
  base::Result<socks5::Request> request = handshake(client);
  if (!request) return;
  switch (request->command) {
    case socks5::Command::kConnect:
      connect(client, request->target);
      return;
    case socks5::Command::kUdpAssociate:
      associate(client);
      return;
    default:
      (void)client.Write(socks5::EncodeReply(socks5::ReplyCode::kCommandNotSupported));
      return;
  }
}

base::Result<socks5::Request> Relay::handshake(StreamConn& client) {
  // A client that stops sending half-way would otherwise hold its task until the tunnel retires.
  base::WithCancelResult limit = base::WithTimeout(*p_.life, *p_.clock, kHandshakeTimeout);
  base::AfterHook hook = base::AfterFunc(limit.ctx, [&client] { client.Abort(); });
  StreamIo io(client);
  base::Result<socks5::Request> request = socks5::ServerHandshake(io, io);
  hook.StopAndWait();
  const bool cut = limit.ctx.Done();
  limit.cancel();
  if (cut) return base::Fail(socks5::ErrHandshakeTimeout);  // the client has been aborted
  return request;
}

void Relay::connect(StreamConn& client, const socks5::Address& target) {
  base::Result<std::shared_ptr<StreamConn>> upstream = p_.net->DialTcp(*p_.life, target.String());
  if (!upstream) {
    (void)client.Write(socks5::EncodeReply(socks5::ReplyCode::kConnectionRefused));
    return;
  }
  std::shared_ptr<OwnedConnection> owned = p_.resources->Own(*upstream);
  if (!owned) return;
  if (!client.Write(socks5::EncodeReply(socks5::ReplyCode::kSucceeded))) {
    proxy(client, **upstream);
  }
  (void)owned->Close();
}

void Relay::associate(StreamConn& client) {
  // The association lives as long as this connection; the relay socket serves every datagram it
  // receives either way.
  if (client.Write(socks5::EncodeReply(socks5::ReplyCode::kSucceeded, kLoopback, p_.udp->Port()))) {
    return;
  }
  std::array<uint8_t, 4096> discard;
  for (;;) {
    auto n = client.Read(discard);
    if (!n || *n == 0) return;
  }
}

void Relay::proxy(StreamConn& client, StreamConn& upstream) {
  // No half-close: the first direction that ends stops the other one at once.
  auto stop_both = [&client, &upstream] {
    client.Abort();
    upstream.Abort();
  };
  // Shared with the task: it may still be returning from Set when this side has seen it.
  auto other_done = std::make_shared<base::Event>();
  if (!p_.work->Go([&client, &upstream, stop_both, other_done] {
        copy(upstream, client);
        stop_both();
        other_done->Set();
      })) {
    stop_both();  // retiring, or no thread to be had
    return;
  }
  copy(client, upstream);
  stop_both();
  (void)other_done->Wait(base::Context::Background());
}

void Relay::UdpLoop() {
  std::vector<uint8_t> buf(kMaxDatagram);
  RetryPause pause;
  for (;;) {
    auto got = p_.udp->ReceiveFrom(buf);
    if (!got) {
      if (p_.life->Done()) return;
      if (p_.clock->Sleep(*p_.life, pause.Next())) return;  // retired meanwhile
      continue;
    }
    pause.Reset();
    serveDatagram(std::span<const uint8_t>(buf.data(), got->first), got->second);
  }
}

void Relay::serveDatagram(std::span<const uint8_t> datagram, const socket::Address& sender) {
  base::Result<socks5::UdpDatagram> parsed = socks5::ParseUdpRequest(datagram);
  if (!parsed) return;
  base::Result<socket::Address> target = resolveUDPTargetWithLookup(
      parsed->target, [this](std::string_view host) { return p_.net->LookupHost(host); });
  if (!target) return;
  base::Result<std::shared_ptr<DatagramFlow>> flow = p_.net->DialUdp(target->ip, target->port);
  if (!flow) return;
  std::shared_ptr<OwnedConnection> owned = p_.resources->Own(*flow);
  if (!owned) return;
  // One deadline for the send and the wait for the reply; only the first reply is passed on.
  (*flow)->SetDeadline(p_.clock->Monotonic() + kDatagramTimeout);
  if (!(*flow)->Send(parsed->payload)) {
    std::vector<uint8_t> reply(kMaxDatagram);
    if (base::Result<size_t> n = (*flow)->Receive(reply)) {
      const socket::Address source = (*flow)->RemoteAddress();
      const std::string answer = socks5::EncodeUdpResponse(
          source.ip, source.port, std::span<const uint8_t>(reply.data(), *n));
      (void)p_.udp->SendTo(
          sender, std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    }
  }
  (void)owned->Close();
}

}  // namespace quilo::amneziawg
