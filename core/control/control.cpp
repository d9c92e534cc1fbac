/*
 * Runs one control exchange over a connection that Dial has opened and proven. CallTimeout and a
 * context hook bound the write of the request and the read of the reply. Encoding or write faults
 * end as ErrCommandRejected, dial, read and decode faults as ErrConnectionUnavailable.
 */
#include "core/control/control.h"

#include <algorithm>
#include <utility>

#include "platform/pipe/stream.h"

namespace quilo::control {
namespace {

base::Result<Response> unavailable() { return base::Fail(ErrConnectionUnavailable); }

}  // namespace

std::chrono::nanoseconds CallTimeout(const base::Context& ctx, const base::Clock& clock) {
  std::chrono::nanoseconds timeout = kCallTimeout;
  if (std::optional<base::WallTime> deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - clock.Now());
    // A deadline 10 s away gives 3 s, one 500 ms away 500 ms, and one 100 ms past gives 0.
    timeout = std::clamp(left, std::chrono::nanoseconds(0), timeout);
  }
  return timeout;
}

base::Result<Response> Call(const base::Context& ctx, std::string_view path, const Request& request,
                            const DialOptions& options) {
  base::Result<pipe::Connection> conn = Dial(ctx, path, options);
  if (!conn) return unavailable();
  // The context's end closes the connection, which ends a blocked read or write at once. The
  // hook is gone (and done) before the connection is closed and dropped here.
  base::AfterHook hook = base::AfterFunc(ctx, [c = &*conn] { c->Close(); });
  struct Closer {
    base::AfterHook& hook;
    pipe::Connection& conn;
    ~Closer() {
      hook.StopAndWait();
      conn.Close();
    }
  } closer{hook, *conn};

  // Set after Dial returns, so dialling time does not count against kCallTimeout.
  conn->SetDeadline(std::chrono::steady_clock::now() + CallTimeout(ctx, base::RealClock()));
  base::Result<std::string> text = EncodeRequest(request);
  if (!text) return base::Fail(ErrCommandRejected);
  pipe::ConnectionStream stream(*conn);
  base::Error sent = WriteFrame(stream, *text);
  // Wiped before the result is checked, since the text may hold the device token even when the
  // write failed.
  base::Wipe(*text);
  if (sent) return base::Fail(ErrCommandRejected);
  base::Result<std::string> payload = ReadFrame(stream);
  if (!payload) return unavailable();
  return DecodeResponse(*payload);
}

}  // namespace quilo::control
