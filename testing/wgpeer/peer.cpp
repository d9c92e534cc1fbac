/*
 * Brings up a WireGuard responder inside a given network namespace: a TUN interface wrapped in a
 * KernelDevice, a HostBind on the listen address, and a wireguard::Device joining the two.
 * ResponderConfig turns the options into the key=value text that IpcSet takes. Start either
 * returns a running peer or closes whatever it had made and returns the error.
 */
#include "testing/wgpeer/peer.h"

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "testing/wgpeer/host_bind.h"

namespace quilo::wgpeer {

namespace {

// Appends one setting, so "jc" with "4" becomes "jc=4" and a newline.
void line(std::string& out, std::string_view key, std::string_view value) {
  base::AppendWiping(out, key);
  base::AppendWiping(out, "=");
  base::AppendWiping(out, value);
  base::AppendWiping(out, "\n");
}

}  // namespace

base::Secret ResponderConfig(const PeerOptions& o) {
  std::string text;
  std::string key = base::HexEncode(o.private_key.Reveal());
  line(text, "private_key", key);
  // The hex form is a second copy of the private key, so it is wiped as soon as it is in the text,
  // which itself ends up in a Secret.
  base::Wipe(key);
  line(text, "listen_port", std::to_string(o.listen.port));
  if (o.obfuscation) {
    const server::AmneziaWGOptions& a = *o.obfuscation;
    line(text, "jc", std::to_string(a.jc));
    line(text, "jmin", std::to_string(a.jmin));
    line(text, "jmax", std::to_string(a.jmax));
    line(text, "s1", std::to_string(a.s1));
    line(text, "s2", std::to_string(a.s2));
    line(text, "h1", std::to_string(a.h1));
    line(text, "h2", std::to_string(a.h2));
    line(text, "h3", std::to_string(a.h3));
    line(text, "h4", std::to_string(a.h4));
  }
  line(text, "replace_peers", "true");
  // Opens the client's section: the allowed_ip lines after it apply to this peer, so the order
  // matters.
  line(text, "public_key", base::HexEncode(o.client_public_key));
  line(text, "replace_allowed_ips", "true");
  for (const base::IpPrefix& p : o.client_allowed_ips) line(text, "allowed_ip", p.String());
  line(text, "protocol_version", "1");
  return base::Secret(std::move(text));
}

base::Result<std::unique_ptr<Peer>> Peer::Start(const netns::NetNamespace& ns,
                                                PeerOptions options) {
  std::unique_ptr<Peer> peer(new Peer());
  // Moved into the peer first, so that o refers to options that live as long as the peer does.
  peer->options_ = std::move(options);
  const PeerOptions& o = peer->options_;
  // The real clock's timer thread starts with its first timer and serves the whole process: it
  // must not start inside the namespace, where it would keep the namespace alive.
  base::RealClock().AfterFunc(std::chrono::hours(1), [] {}).Stop();
  base::Error err;
  // The interface and the bind's socket belong to the namespace they are made in; the device's
  // threads may run anywhere after that.
  auto ran = ns.Run([&] {
    tun::Options t;
    t.name = o.ifname;
    t.addresses = o.addresses;
    t.mtu = o.mtu;
    auto made = tun::Tun::Create(t);
    if (!made) {
      err = made.error();
      return;
    }
    auto dev = KernelDevice::Create(std::move(*made));
    if (!dev) {
      err = dev.error();
      return;
    }
    peer->index_ = (*dev)->index();
    peer->device_ = wireguard::Device::Create(*dev, HostBind::Create(o.listen.ip));
    // Keys and port go in before Up, so the device is fully configured when it starts.
    err = peer->device_->IpcSet(ResponderConfig(o).Reveal());
    if (!err) err = peer->device_->Up();
  });
  // Run's own failure is kept apart from a failure inside the lambda, which arrives through err.
  if (!ran) err = ran.error();
  if (err) {
    (void)peer->Close();
    return base::Fail(base::Wrap(err, "tunnel peer on " + o.listen.ip.String() + ": %w"));
  }
  return peer;
}

Peer::~Peer() { (void)Close(); }

base::Error Peer::Close() {
  // The first result is kept and returned again, which lets the destructor follow an explicit
  // Close. No lock guards closed_, so calls must not overlap.
  if (closed_) return *closed_;
  closed_ = device_ ? device_->Close() : base::Error();
  return *closed_;
}

}  // namespace quilo::wgpeer
