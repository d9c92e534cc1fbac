// The desktop side of the service's control pipe: the one call the app (and the launcher) makes,
// over the protocol of core/controlproto.
//
//   base::Result<std::string> path = localipc::Endpoint("", own_sid);
//   control::Request req{.command = control::Command::kSnapshot};
//   base::Result<control::Response> reply = control::Call(ctx, *path, req);
//   if (!reply) ...;  // ErrConnectionUnavailable or ErrCommandRejected, nothing else
//   if (reply->code != control::Code::kOK) ...;  // busy, stale, rejected: the caller decides
//
// Each call dials a fresh connection, proves that its server is the running service (dial.h),
// sends one request frame, reads one reply frame and checks the reply strictly.
#pragma once

#include <chrono>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/control/dial.h"
#include "core/controlproto/protocol.h"

namespace quilo::control {

// The protocol's records, codes and errors (core/controlproto), under the names the app uses.
using controlproto::Code;
using controlproto::Command;
using controlproto::DecodeResponse;
using controlproto::EncodeRequest;
using controlproto::ErrCommandRejected;
using controlproto::ErrConnectionUnavailable;
using controlproto::Failure;
using controlproto::FailureCode;
using controlproto::MapOrigin;
using controlproto::ReadFrame;
using controlproto::Request;
using controlproto::Response;
using controlproto::Snapshot;
using controlproto::WriteFrame;

inline constexpr int64_t kVersion = controlproto::kProtocolVersion;
inline constexpr size_t kFrameCap = controlproto::kFrameCap;
// How long one call may take at most (a context with an earlier deadline shortens it).
inline constexpr std::chrono::seconds kCallTimeout{3};

// ---- The call ----------------------------------------------------------------------------------

// How long the connection of a call started now may take: kCallTimeout, or less when ctx ends
// earlier (never below zero).
std::chrono::nanoseconds CallTimeout(const base::Context& ctx, const base::Clock& clock);

// One request and one reply on a fresh connection to the control pipe at path (which must be
// this user's own). A reply with any code is a success; the caller interprets the code. Any dial
// fault, a reply that is late, cut short or fails a check is ErrConnectionUnavailable; a request
// that cannot be encoded or written is ErrCommandRejected. The context's end closes the
// connection at once. The device token is written only after the server has been proven to be
// the running service.
base::Result<Response> Call(const base::Context& ctx, std::string_view path, const Request& request,
                            const DialOptions& options = {});

}  // namespace quilo::control
