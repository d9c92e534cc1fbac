// Who may send which management command: the owner's commands and the privileged ones, the peer
// at the other end of a connection, and the check of one request against its peer. Every refusal
// is ErrIdentity.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/management/protocol.h"
#include "core/winidentity/winidentity.h"

namespace quilo::management {

// The owner's commands and the privileged ones (kUnknown is neither).
bool ownerCommand(Command command);
bool privilegedCommand(Command command);

// The process at the other end of a connection; owns its identity (which may be absent).
class Peer {
 public:
  Peer() = default;
  explicit Peer(winidentity::IdentityRef identity) : identity_(std::move(identity)) {}

  bool has_identity() const { return identity_ != nullptr; }
  uint32_t PID() const { return identity_ ? identity_->pid : 0; }
  std::string SID() const { return identity_ ? identity_->sid : std::string(); }
  uint32_t SessionID() const { return identity_ ? identity_->session_id : 0; }
  std::string ImagePath() const { return identity_ ? identity_->image_path : std::string(); }
  bool Alive() const { return identity_ && identity_->Alive(); }
  bool Privileged() const { return identity_ && identity_->Privileged(); }
  base::Result<uint32_t> ParentPID() const {
    if (!identity_) return base::Fail(ErrIdentity);
    return identity_->ParentPID();
  }
  base::Result<winidentity::IdentityRef> RetainIdentity() const {
    if (!identity_) return base::Fail(ErrIdentity);
    return identity_->Retain();
  }
  void Close() {
    if (identity_) identity_->Close();
  }

 private:
  winidentity::IdentityRef identity_;
};

using Verifier = std::function<base::Error(const Peer&, const Request&)>;

// Whether the peer may send the request: owner commands from the owner's live process (the UI
// commands only when it is not privileged); privileged commands from a privileged live process
// with a valid operation id that the verifier accepts. ErrIdentity otherwise.
base::Error Authorize(const Peer& peer, std::string_view owner_sid, const Verifier& verifier,
                      const Request& request);

}  // namespace quilo::management
