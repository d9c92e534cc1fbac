// The management pipe protocol: frames, the request and response records, strict decoding, the
// commands and who may send them, and the peer at the other end.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "core/releaseinfo/releaseinfo.h"
#include "core/winidentity/winidentity.h"

namespace quilo::management {

// The package's error values; their texts are the codes.
inline const base::Error ErrRequest = base::Error::New("management_request");
inline const base::Error ErrIdentity = base::Error::New("management_identity");
inline const base::Error ErrUnavailable = base::Error::New("management_unavailable");

inline constexpr size_t kMaxFrame = 65536;

// Reply codes.
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kStale = "stale";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kIdentityRejected = "identity_rejected";
inline constexpr std::string_view kRecoveryRequired = "recovery_required";
inline constexpr std::string_view kRequestRejected = "request_rejected";

struct Request {
  int64_t version = 0;
  std::string command;
  std::string epoch;
  std::string operation_id;
  std::string release_id;
  std::string lease_id;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Response {
  int64_t version = 1;
  std::string code;
  std::string epoch;
  std::string operation_id;
  std::string lease_id;
  json::Value update;  // the update status record, carried as it is
  releaseinfo::Info info;
};

const json::Table<Request>& JsonFields(json::Tag<Request>);
const json::Table<Response>& JsonFields(json::Tag<Response>);

// Frames: a 4-byte big-endian length of 1 to 65536, then the payload. Every fault: ErrRequest.
base::Result<std::string> ReadFrame(base::ByteReader& reader);
base::Error WriteFrame(base::ByteWriter& writer, std::string_view payload);

// The payload is one JSON object (no key twice under case folding, at any depth) with exactly
// these keys, none of them null.
bool exact(std::string_view payload, std::initializer_list<std::string_view> keys);

// The owner's commands and the privileged ones.
bool ownerCommand(std::string_view command);
bool privilegedCommand(std::string_view command);

// A request that passes every rule of the protocol; ErrRequest and an empty record otherwise.
base::Result<Request> DecodeRequest(std::string_view payload);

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
