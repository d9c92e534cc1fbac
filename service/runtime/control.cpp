/*
 * Turns one decoded control request into at most one runtime call and one reply. A request of
 * another protocol version, or with fields that do not fit its command, is refused before the
 * runtime is called. Whatever the outcome, the error becomes a reply code and a snapshot goes with
 * it, so a refused request still learns the current state.
 */
#include "service/runtime/control.h"

#include "service/runtime/errors.h"
#include "service/runtime/runtime.h"

namespace quilo::runtime {
namespace {

// What a request carries beyond its command; absent means no device token, no selection (or
// null), map origin false and no account origin.
struct Carried {
  bool selection = false;
  bool connect_only = false;  // a device token, a map origin or an account origin
};

Carried carried(const Request& req) {
  return {req.selection.has_value(),
          !req.device_token.empty() || req.map_origin || !req.account_origin.empty()};
}

base::Error runCommand(Runtime& runtime, const Request& req) {
  if (req.version != controlproto::kProtocolVersion) return ErrCommandRejected;
  const Carried has = carried(req);
  switch (req.command) {
    case Command::kSnapshot:
      // A snapshot addresses no particular state, so even an epoch or a generation is refused.
      // Success here does nothing more, as Dispatch adds the state.
      if (!req.epoch.empty() || req.generation != 0 || has.selection || has.connect_only) {
        return ErrCommandRejected;
      }
      return {};
    case Command::kConnect:
      // This guards the dereference below. The connect-only fields are optional here, so their
      // presence is not tested.
      if (!has.selection) return ErrCommandRejected;
      return runtime.ConnectAtOrigin(req.epoch, req.generation, req.device_token,
                                     req.account_origin, *req.selection, req.map_origin);
    case Command::kForgetOrigin:
      if (has.selection || has.connect_only) return ErrCommandRejected;
      return runtime.ForgetOrigin(req.epoch, req.generation);
    case Command::kChangeSelection:
      if (!has.selection || has.connect_only) return ErrCommandRejected;
      return runtime.ChangeSelection(req.epoch, req.generation, *req.selection);
    case Command::kPinCountry:
      // The selection must be known to exist before its mode is read. Only the country code is
      // passed on, so a wrong mode has to be caught here.
      if (!has.selection || req.selection->mode != autoconnect::kModeCountry ||
          has.connect_only) {
        return ErrCommandRejected;
      }
      return runtime.PinCountry(req.epoch, req.generation, req.selection->country_code);
    case Command::kStop:
      if (has.selection || has.connect_only) return ErrCommandRejected;
      return runtime.Stop(req.epoch, req.generation);
    case Command::kUnset:
    case Command::kUnknown:
      return ErrCommandRejected;
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return ErrCommandRejected;
}

}  // namespace

Code ReplyCode(const base::Error& err) {
  if (!err) return Code::kOK;
  if (err == ErrRetiredState) return Code::kStale;
  if (err == ErrBusy) return Code::kBusy;
  return Code::kRejected;
}

Response Dispatch(Runtime& runtime, const Request& request) {
  Response reply;
  reply.code = ReplyCode(runCommand(runtime, request));
  reply.state = runtime.Snapshot();
  return reply;
}

}  // namespace quilo::runtime
