// The filter daemon's messages, shared by the daemon and its clients.
//
// A client connection carries one session. Each request is one frame (base/frames.h) and gets
// one reply frame. A message is lines: a request is the operation's name and then its arguments,
// one per line; a reply is "ok" and the result lines, or "error", the status code and the
// error's text. Objects travel in the state file's line form (ObjectLine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/frames.h"
#include "platform/wfp/evaluate.h"

namespace quilo::wfp::wire {

// The largest frame either side sends or accepts (a policy or a page of objects).
inline constexpr size_t kFrameCap = 16 << 20;

struct Message {
  std::string head;                // the operation, or "ok" / "error"
  std::vector<std::string> lines;  // its arguments or results; none holds a line break
};

std::string Encode(const Message& m);
Message Decode(std::string_view text);

// A failed reply, and the error it stands for on the client: the engine's status value with that
// code (with the daemon's text when that says more), ErrEngineFailure for an unknown code.
Message ErrorReply(const base::Error& err);
base::Error ReplyError(const Message& reply);

// A policy as lines ("layer N", "sublayer ...", "filter ..."), and back.
std::vector<std::string> PolicyLines(const Policy& policy);
base::Result<Policy> ParsePolicy(const std::vector<std::string>& lines);

// A blocking stream over a connected socket (send with MSG_NOSIGNAL: a closed peer is an error,
// never a signal). Given a give-up descriptor, a read or write that cannot go on before that
// descriptor becomes readable fails with an OsError ETIMEDOUT, so a peer that stops answering
// cannot hold the caller.
class SocketStream final : public base::ByteStream {
 public:
  explicit SocketStream(int fd, int give_up = -1) : fd_(fd), give_up_(give_up) {}
  base::Result<size_t> ReadSome(std::span<char> buffer) override;
  base::Result<size_t> WriteSome(std::span<const char> data) override;

 private:
  base::Error waitReady(short events, const char* op) const;

  int fd_;
  int give_up_;
};

}  // namespace quilo::wfp::wire
