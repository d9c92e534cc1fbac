// The service side of the control pipe: the protocol's records (core/controlproto) under the
// runtime's names, and the dispatch of one decoded request against the runtime.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/controlproto/protocol.h"

namespace quilo::runtime {

class Runtime;

using controlproto::Code;
using controlproto::Command;
using controlproto::DecodeRequest;
using controlproto::EncodeResponse;
using controlproto::Failure;
using controlproto::FailureCode;
using controlproto::Request;
using controlproto::Response;
using controlproto::Snapshot;

// The reply code of a runtime operation's error, by exact identity: no unwrapping.
Code ReplyCode(const base::Error& err);

// Runs the request's command against the runtime and builds the reply from a snapshot taken after
// it. The presence of fields is checked here; their values are the runtime's to check.
Response Dispatch(Runtime& runtime, const Request& request);

}  // namespace quilo::runtime
