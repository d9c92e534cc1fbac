/*
 * Builds the bridge's messages, pipe name and access list, and decides whether a process image
 * belongs to the installation. The handshake, requests and acknowledgements share one builder,
 * Message, so both ends get identical bytes for the same id and action. BridgeImage lists the
 * folders the image may come from, looks for the one whose expected path matches, has
 * CandidateRelease verify that release and then checks the file against the release's own entry.
 * No state is kept between calls, and an invalid operation id is refused before it becomes part of
 * a message, path or pipe name.
 */
#include "core/ownerbridge/ownerbridge.h"

#include <chrono>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/time.h"
#include "core/windowsinstall/images.h"
#include "core/windowsinstall/records.h"

namespace quilo::ownerbridge {

namespace {

using windowsinstall::ErrInstallationLayout;
using windowsinstall::ErrInstallationSignature;

// Looks the action up in the given table, so requests and acknowledgements differ just in the
// table passed; an action without an entry gives an empty view.
std::string_view TextIn(std::span<const json::EnumText<Action>> table, Action action) {
  for (const json::EnumText<Action>& e : table) {
    if (e.value == action) return e.text;
  }
  return {};
}

// {"version":1,"operation_id":"<id>"[,"action":"<word>"]}
base::Result<std::string> Message(std::string_view operation_id,
                                  std::optional<std::string_view> action) {
  if (!base::IsFileSafeId(operation_id)) return base::Fail(ErrInstallationLayout);
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("operation_id");
  w.String(operation_id);
  if (action) {
    w.Key("action");
    w.String(*action);
  }
  w.EndObject();
  return w.Finish();
}

// A place the image may come from: the operation's stage, or the active release's folder as the
// installation record names it.
struct Candidate {
  std::string folder;
  std::string release_id;  // set for the recorded release
};

base::Result<update::VerifiedRelease> CandidateRelease(const base::Context& ctx, const Candidate& c,
                                                       const windowsinstall::Layout& layout,
                                                       const update::TrustPolicy& policy) {
  // An installed release is found through its recorded id. The stage carries no id, so its
  // descriptor and signature are read from its own folder, each with a size limit, and verified
  // against the current time.
  if (!c.release_id.empty()) {
    auto staged = windowsinstall::LoadRecordedRelease(ctx, c.release_id, layout, policy);
    if (!staged) return base::Fail(staged.error());
    return staged->Verified();
  }
  auto desc = windowsinstall::ReadBounded(base::JoinPath(c.folder, "release.json"),
                                          windowsinstall::kRecordLimit);
  if (!desc) return base::Fail(desc.error());
  auto sig = windowsinstall::ReadBounded(base::JoinPath(c.folder, "release.sig"),
                                         windowsinstall::kSignatureLimit);
  if (!sig) return base::Fail(sig.error());
  const base::Time now = base::Time::FromSystemClock(std::chrono::system_clock::now());
  return windowsinstall::VerifyInstallerDescriptor(*desc, *sig, now, layout, policy);
}

}  // namespace

std::string_view ActionText(Action action) { return TextIn(kActionTexts, action); }
std::string_view AcknowledgementText(Action action) {
  return TextIn(kAcknowledgementTexts, action);
}

base::Result<std::string> OwnerEndpoint(std::string_view operation_id) {
  if (!base::IsFileSafeId(operation_id)) return base::Fail(ErrInstallationLayout);
  return std::string(kPipePrefix) + base::Sha256Hex(operation_id);
}

std::string ServerSddl(std::string_view owner_sid) {
  return "D:P(A;;GA;;;" + std::string(owner_sid) + ")(A;;0x0012019b;;;SY)(A;;0x0012019b;;;BA)";
}

base::Result<std::string> Handshake(std::string_view operation_id) {
  return Message(operation_id, std::nullopt);
}
base::Result<std::string> ActionRequest(std::string_view operation_id, Action action) {
  return Message(operation_id, ActionText(action));
}
base::Result<std::string> Acknowledgement(std::string_view operation_id, Action action) {
  return Message(operation_id, AcknowledgementText(action));
}

base::Result<std::string> ReadMessage(base::ByteReader& reader) {
  return base::ReadFrame(reader, kMaxFrame, ErrFrame);
}

base::Error WriteMessage(base::ByteWriter& writer, std::string_view payload) {
  return base::WriteFrame(writer, payload, kMaxFrame, ErrFrame, ErrFrame);
}

base::Error BridgeImage(const base::Context& ctx, std::string_view image_path,
                        std::string_view image_name, std::string_view operation_id,
                        const windowsinstall::Layout& layout, const update::TrustPolicy& policy) {
  if (layout.Validate() || !base::IsFileSafeId(operation_id)) return ErrInstallationLayout;
  // The stage is tried first, and its empty release_id marks it as the stage both in
  // CandidateRelease and in the launcher rule below. For operation "op" its folder is "op" below
  // layout.staging.
  std::vector<Candidate> candidates{{base::JoinPath(layout.staging, operation_id), ""}};
  // A record that cannot be read is not an error here: the stage is then the sole candidate.
  if (auto inst = windowsinstall::ReadInstallation(layout)) {
    // A release id that names no folder leaves a path that matches nothing.
    auto folder = layout.ReleasePath(inst->active_release_id);
    candidates.push_back({folder ? *folder : "", inst->active_release_id});
  }
  for (const Candidate& c : candidates) {
    if (c.folder.empty()) continue;
    // The launcher of an installed release lives at the installation root.
    const std::string expected =
        !c.release_id.empty() && image_name == windowsinstall::kLauncherImage
            ? base::JoinPath(layout.root, image_name)
            : base::JoinPath(c.folder, image_name);
    // The path is compared before anything is verified, so a broken release at another place does
    // not matter. Once the path matches, a failed verification ends the search instead of falling
    // through to the next candidate.
    if (!windowsinstall::SamePath(expected, image_path)) continue;
    auto verified = CandidateRelease(ctx, c, layout, policy);
    if (!verified) return verified.error();
    for (const update::File& f : verified->release().files) {
      if (f.path == image_name) return windowsinstall::VerifyExecutable(expected, f, *verified);
    }
  }
  return ErrInstallationSignature;
}

}  // namespace quilo::ownerbridge
