// The owner bridge: the pipe through which an elevated maintenance run acts in the session of the
// installation's owner, as both of its ends speak it.
//
// For one operation the owner's own unprivileged launcher serves the pipe OwnerEndpoint names, in
// the owner's per-user pipe folder; the maintenance program dials it. The client writes the
// handshake, the server echoes it, then each action request is answered by its acknowledgement.
// Neither end parses what it receives: each builds the message it expects from its own operation
// id and action and compares the received payload with it byte for byte, so a reordered key or a
// blank after a colon is a mismatch. Each end also proves that the other is the authentic program
// of the installed release, of the release being staged for the operation (BridgeImage).
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/frames.h"
#include "base/json/json.h"
#include "core/update/trust.h"
#include "core/windowsinstall/layout.h"

namespace quilo::ownerbridge {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\quilo-installer-owner-";
// Frames: a 4-byte big-endian length of 1 to kMaxFrame, then the payload.
inline constexpr size_t kMaxFrame = 65536;
// The pipe's buffers, in each direction.
inline constexpr size_t kBufferSize = 4096;
// How long a client waits for the pipe to appear, and how often it looks.
inline constexpr std::chrono::seconds kDialLimit{10};
inline constexpr std::chrono::milliseconds kDialRetry{20};
// The bound on the handshake and on each action exchange, at both ends.
inline constexpr std::chrono::seconds kExchangeLimit{30};
// The access the client asks for: read and write.
inline constexpr uint32_t kClientAccess = 0x0012019b;

// A frame that could not be read or written, or is out of bounds.
inline const base::Error ErrFrame = base::Error::New("owner bridge frame");

// What the maintenance program asks the owner's session to do.
enum class Action {
  kReopen,      // start the launcher at the installation root again: "opened"
  kDisconnect,  // stop the owner's tunnel and close the owner's app: "disconnected"
  kErase,       // erase the owner's per-user data: "erased"
};
inline constexpr json::EnumText<Action> kActionTexts[] = {
    {Action::kReopen, "reopen"}, {Action::kDisconnect, "disconnect"}, {Action::kErase, "erase"}};
inline std::span<const json::EnumText<Action>> JsonEnum(json::Tag<Action>) { return kActionTexts; }
// The acknowledgement word of each action.
inline constexpr json::EnumText<Action> kAcknowledgementTexts[] = {
    {Action::kReopen, "opened"}, {Action::kDisconnect, "disconnected"}, {Action::kErase, "erased"}};

// "reopen", "disconnect", "erase".
std::string_view ActionText(Action action);
// "opened", "disconnected", "erased".
std::string_view AcknowledgementText(Action action);

// The pipe name of an operation: kPipePrefix and the lowercase hex SHA-256 of the id. The id must
// be a valid operation id (base::IsFileSafeId: "." and ".." are refused too, since the id also
// names the operation's staging folder); windowsinstall::ErrInstallationLayout otherwise.
base::Result<std::string> OwnerEndpoint(std::string_view operation_id);

// The security descriptor the server gives the pipe: full access for the owner, read and write
// for LocalSystem and for the administrators.
std::string ServerSddl(std::string_view owner_sid);

// The messages, compact JSON with the keys in this order. ErrInstallationLayout for an invalid
// operation id.
//   handshake        {"version":1,"operation_id":"<id>"}
//   action request   {"version":1,"operation_id":"<id>","action":"<action>"}
//   acknowledgement  {"version":1,"operation_id":"<id>","action":"<acknowledgement>"}
base::Result<std::string> Handshake(std::string_view operation_id);
base::Result<std::string> ActionRequest(std::string_view operation_id, Action action);
base::Result<std::string> Acknowledgement(std::string_view operation_id, Action action);

// One frame of at most kMaxFrame bytes; ErrFrame for any fault of the stream or the length.
base::Result<std::string> ReadMessage(base::ByteReader& reader);
// Writes payload as one frame; ErrFrame when it is empty, too long or cannot be written.
base::Error WriteMessage(base::ByteWriter& writer, std::string_view payload);

// The process image at image_path is the authentic program image_name ("Quilo.exe" for the
// server, "QuiloMaintenance.exe" for the client) of the operation's stage
// (<Staging>/<operation id>: its own descriptor and signature, verified now) or, when the
// installation record reads, of the active release (its recorded descriptor and release folder,
// proven in full; the launcher is expected at <Root>/Quilo.exe). The candidate whose expected path
// is image_path decides: windowsinstall::VerifyExecutable of the release's entry for image_name,
// its error as it is (a candidate whose release has no such entry passes to the next). The errors
// of reading and verifying the matching candidate's release as they are;
// windowsinstall::ErrInstallationSignature when no candidate matches;
// windowsinstall::ErrInstallationLayout for a bad layout or operation id. policy is the build's
// (update::BuildTrust); tests pass their own.
base::Error BridgeImage(const base::Context& ctx, std::string_view image_path,
                        std::string_view image_name, std::string_view operation_id,
                        const windowsinstall::Layout& layout, const update::TrustPolicy& policy);

}  // namespace quilo::ownerbridge
