// How far one traffic proof got, and which failure stage that makes of an error.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "service/engine/proof_failure.h"

namespace quilo::engine {

// The steps of one proof, in the order they come (0 is also the start value).
enum class ProofStep : uint32_t {
  kDialing = 0,
  kResolving = 1,
  kHandshaking = 2,
  kConnected = 3,  // waiting for the response
};

// The step one proof is at. Written by the proof's client as it goes, read once when it fails;
// any thread.
class ProofProgress {
 public:
  // A name lookup starts.
  void LookupStarted() { set(ProofStep::kResolving); }
  // A name lookup finished without error.
  void LookupDone() { set(ProofStep::kDialing); }
  // A TLS handshake starts.
  void HandshakeStarted() { set(ProofStep::kHandshaking); }
  // The handshake finished without error: the connection is there.
  void Connected() { set(ProofStep::kConnected); }

  uint32_t Load() const { return stage_.load(std::memory_order_acquire); }

 private:
  void set(ProofStep s) { stage_.store(static_cast<uint32_t>(s), std::memory_order_release); }
  std::atomic<uint32_t> stage_{0};
};

// The failure stage of err, which ended a proof at progress stage progress under the proof
// context proof_ctx: a stage carried by err itself; else, when the proof's deadline passed, the
// deadline of the step it was at; else kDeadline when the proof context was cancelled;
// kDNSFailed for a name-resolution error; kHTTPSFailed for anything else.
ProofStage ProofFailureStage(uint32_t progress, const base::Context& proof_ctx,
                              const base::Error& err);

}  // namespace quilo::engine
