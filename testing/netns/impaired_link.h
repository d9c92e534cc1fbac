// A client/peer link with delay and loss, for tests and benchmarks of traffic over a poor network
// on a kernel that offers no qdisc for it.
//
// The client and the peer each hold one end of a veth pair as on a PeerLink (the same names and
// addresses); the other ends are in a middle namespace, where a relay thread moves every Ethernet
// frame from one middle end to the other with packet sockets. Working at layer 2, it carries ARP,
// neighbour discovery, TCP and UDP of both families unchanged. Each frame is held for the delay on
// the link's clock (the real one in use, a FakeClock in the relay's own tests) and a share of the
// frames is dropped at random, each direction by its own impairment (a netem qdisc on one end's
// egress is the impairment of one direction); the same seed drops the same frames. At most `limit`
// frames wait in a direction; one beyond that is dropped, as a full queue drops it.
//
// Segmentation, receive coalescing and checksum offloads are turned off on the four ends, so every
// frame the relay sees is whole, checksummed and no longer than the MTU. The relay stops, and its
// thread is joined, when the link is stopped or goes away; frames no longer pass after that.
//
//   const netns::Impairment lossy{.delay = 50ms, .loss = 0.05};
//   auto link = netns::ImpairedLink::Create({.to_peer = lossy, .to_client = lossy});
//   link->ends.peer.Start([&] { /* serve on 198.18.0.2 */ });
//   link->ends.client.Run([&] { /* connect from 198.18.0.1 */ });
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "testing/netns/netns.h"

namespace quilo::netns {

// What the link does to the frames of one direction.
struct Impairment {
  std::chrono::nanoseconds delay{0};  // how long each frame is held
  double loss = 0;                    // the share of frames dropped, 0 to 1
  uint64_t seed = 1;                  // of the drop decisions: LossDecider(loss, seed)'s
  size_t limit = 1000;                // frames held at most (0: no bound)
};

// Whether each frame in turn is dropped: a share of them, picked by a generator seeded with seed,
// so that a seed gives the same decisions every run.
class LossDecider {
 public:
  LossDecider(double share, uint64_t seed);
  bool Drop();

 private:
  uint64_t threshold_;  // a draw below it drops; 0 never, max with all_ always
  bool all_;
  uint64_t state_;
};

enum class Direction { kToPeer, kToClient };

// Frames of one direction since the link came up. Every frame received is dropped, overflowed,
// sent, failed or still held.
struct LinkStats {
  uint64_t frames = 0;       // received from the sending end
  uint64_t dropped = 0;      // dropped by the loss
  uint64_t overflow = 0;     // dropped because `limit` frames were held
  uint64_t sent = 0;         // passed on to the other end
  uint64_t send_errors = 0;  // the other end refused them
  uint64_t held = 0;         // waiting for their time
};

class ImpairedLink {
 public:
  struct Options {
    Impairment to_peer;            // frames from the client to the peer
    Impairment to_client;          // and back
    base::Clock* clock = nullptr;  // that holds the frames; null: base::RealClock()
    uint8_t subnet = 0;            // the addresses 198.18.<subnet>.1 and .2, as PeerLink's
    // The client's default route through the peer, as a machine's own network would give it
    // (what peers::MakeLink adds to a PeerLink).
    bool default_route = true;
    // IPv6 on the ends. Without it, and with static neighbours, nothing crosses the link but
    // what the test sends, for tests that count frames.
    bool ipv6 = true;
  };

  // The namespaces, both veth pairs up with their addresses, and the relay running.
  static base::Result<std::unique_ptr<ImpairedLink>> Create(const Options& options);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  // Stops the relay and waits for its thread; frames held are dropped. Safe to repeat.
  void Stop();
  LinkStats Stats(Direction direction) const;
  // The namespace of the relay's two ends, "veth-mc" (towards the client) and "veth-mp".
  const NetNamespace& middle() const { return middle_; }

  // The client and peer namespaces and their ends, as PeerLink::Create makes them. They may be
  // moved out (into a fixture that holds a PeerLink); the relay needs only this object alive.
  PeerLink ends;

 private:
  class Relay;
  ImpairedLink() = default;
  NetNamespace middle_;
  std::unique_ptr<Relay> relay_;
};

// Turns off the offloads that would hand a packet socket frames longer than the MTU or without
// their checksums (segmentation, receive coalescing, checksum and VLAN offloads) on ifname inside
// ns; fails when one of them stays on.
base::Error DisableOffloads(const NetNamespace& ns, std::string_view ifname);

}  // namespace quilo::netns
