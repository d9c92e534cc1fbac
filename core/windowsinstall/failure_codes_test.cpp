/*
 * Checks how nested errors become the short codes of the failure_codes functions, and that
 * wrapping an error leaves it findable underneath. The wrappers TransitionFailed, HealthFailed,
 * ManagementFailed and CallFailed each add one piece of context around a cause, and the code
 * functions read those pieces back from the whole chain. Most checks are table rows of an error
 * and its expected code, where an empty string means that the error has no code. Further loops
 * walk the enum values, so that the codes stay tied to the texts those enums have on the wire.
 */
#include "core/windowsinstall/failure_codes.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fd.h"
#include "core/management/call_failure.h"
#include "core/management/protocol.h"
#include "platform/process/process.h"

namespace quilo::windowsinstall {
namespace {

// Carries no system number, exit code or wrapper, so a code built on it can end only in a general
// word such as "failed", or be empty.
const base::Error kPlain = base::Error::New("something broke");
// ENOENT is 2, which is where the "_os_2" endings below come from.
const base::Error kOs2 = base::OsErr("open", "/x", ENOENT);
const base::Error kOs5 = base::OsErr("write", "/x", EIO);  // 5 here as well

TEST(FailureCodesTest, TransitionCodes) {
  using P = JournalPhase;
  // `what` describes the row and is printed when it fails, since all rows share one EXPECT_EQ.
  struct Case {
    const char* what;
    base::Error err;
    std::string want;
  };
  // A code is "transition_", the phase, a health step if there is one, then the most exact cause
  // known. kCopying with EIO gives "transition_copying_os_5"; kStarting with exit code 1 gives
  // "transition_starting_process_1". A system error goes before an exit code, and an exit code
  // above 65535, such as 0xC0000005, falls back to "failed". A health step counts only under
  // kChecking and only if it is a known one.
  const Case cases[] = {
      {"no transition failure", kPlain, ""},
      {"a system error", TransitionFailed(P::kCopying, kOs5), "transition_copying_os_5"},
      {"a plain cause", TransitionFailed(P::kPrepared, kPlain), "transition_prepared_failed"},
      {"no cause", TransitionFailed(P::kCommitted, {}), "transition_committed_failed"},
      {"a child's exit code", TransitionFailed(P::kStarting, process::ExitErr(1)),
       "transition_starting_process_1"},
      {"exit code 65535", TransitionFailed(P::kLauncher, process::ExitErr(65535)),
       "transition_launcher_process_65535"},
      {"exit status above 16 bits", TransitionFailed(P::kLauncher, process::ExitErr(0xC0000005)),
       "transition_launcher_failed"},
      {"unknown exit code", TransitionFailed(P::kLauncher, process::ExitErr(std::nullopt)),
       "transition_launcher_failed"},
      {"a system error beats the exit code",
       TransitionFailed(P::kConfiguring, base::Join({process::ExitErr(3), kOs2})),
       "transition_configuring_os_2"},
      {"a health step under checking",
       TransitionFailed(P::kChecking, HealthFailed("service", kPlain)),
       "transition_checking_service_failed"},
      {"a health step with a system error",
       TransitionFailed(P::kChecking, HealthFailed("frontend", kOs2)),
       "transition_checking_frontend_os_2"},
      {"an unknown health step", TransitionFailed(P::kChecking, HealthFailed("other", kPlain)),
       "transition_checking_failed"},
      {"a health step outside checking",
       TransitionFailed(P::kStarting, HealthFailed("service", kPlain)),
       "transition_starting_failed"},
      {"wrapped further", base::Wrap(TransitionFailed(P::kHealthy, kPlain), "run: %w"),
       "transition_healthy_failed"},
      {"the first transition counts",
       TransitionFailed(P::kCommitting, TransitionFailed(P::kCopying, kOs5)),
       "transition_committing_os_5"},
      {"rolling back is no forward phase", TransitionFailed(P::kRollingBack, kOs5), ""},
      {"stopped is no forward phase", TransitionFailed(P::kStopped, kOs5), ""},
      {"quarantined", TransitionFailed(P::kQuarantined, kPlain), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransitionFailureCode(c.err), c.want) << c.what;
  }
  // The nine phases that have a code. The expected text is built from EnumName, so a phase whose
  // wire text changes must change its failure code along with it.
  for (JournalPhase p : {P::kPrepared, P::kCopying, P::kLauncher, P::kConfiguring, P::kStarting,
                         P::kChecking, P::kHealthy, P::kCommitting, P::kCommitted}) {
    EXPECT_EQ(TransitionFailureCode(TransitionFailed(p, kPlain)),
              "transition_" + std::string(json::EnumName(p)) + "_failed");
  }
  // The wrappers print their own texts and keep their causes.
  const base::Error t = TransitionFailed(P::kCopying, kOs5);
  EXPECT_EQ(t.Text(), "maintenance transition copying");
  EXPECT_TRUE(base::Is(t, kOs5));
  // The text leaves out the step: "scm" is kept in the error but not printed.
  EXPECT_EQ(HealthFailed("scm", kPlain).Text(), "release health check failed");
  EXPECT_TRUE(base::Is(HealthFailed("scm", kPlain), kPlain));
}

TEST(FailureCodesTest, ManagementAndCallCodes) {
  using management::Command;
  using management::ReplyCode;
  using S = ManagementStep;
  // The fault decides the code, not the cause it wraps: under kRecover this gives
  // "recover_read_deadline", with no trace of ErrUnavailable.
  const base::Error read_deadline =
      management::CallFailed(management::CallFault::kReadDeadline, management::ErrUnavailable);
  // Values outside the closed sets, as a newer writer of the records could leave them.
  const auto odd_fault = static_cast<management::CallFault>(0xff);
  const auto odd_step = static_cast<ManagementStep>(0xff);
  const auto odd_code = static_cast<ReplyCode>(0xff);
  // Still a call failure, but one whose fault has no text. Within a management failure it must
  // therefore end as "call_failed" instead of an empty or broken code.
  const base::Error odd_call = management::CallFailed(odd_fault, management::ErrUnavailable);
  struct Case {
    const char* what;
    base::Error err;
    std::string want;
  };
  // A code is the command followed by one detail, which the step selects: the reply code for
  // kResponse, the fault for kCall, the step's own name for kDial and kOwner. Anything that cannot
  // be named, be it command, step or reply, makes the whole code empty rather than partial. In the
  // last row the management failure lies inside a transition and its code stands alone, without
  // the "transition_starting" part.
  const Case cases[] = {
      {"no management failure", kPlain, ""},
      {"refused as busy",
       ManagementFailed(Command::kBeginMaintenance, S::kResponse, ReplyCode::kBusy, kPlain),
       "begin_maintenance_busy"},
      {"an ok reply is no code",
       ManagementFailed(Command::kBeginMaintenance, S::kResponse, ReplyCode::kOK, kPlain), ""},
      {"an unknown reply code", ManagementFailed(Command::kRecover, S::kResponse, odd_code, kPlain),
       ""},
      {"no reply code", ManagementFailed(Command::kRecover, S::kResponse, std::nullopt, kPlain),
       ""},
      {"a call that timed out reading",
       ManagementFailed(Command::kRecover, S::kCall, std::nullopt, read_deadline),
       "recover_read_deadline"},
      {"an unrecognised call failure",
       ManagementFailed(Command::kRecover, S::kCall, std::nullopt, odd_call),
       "recover_call_failed"},
      {"a call failure of no kind",
       ManagementFailed(Command::kRecover, S::kCall, std::nullopt, kPlain), "recover_call_failed"},
      {"dial",
       ManagementFailed(Command::kFinishMaintenance, S::kDial, std::nullopt,
                        management::ErrIdentity),
       "finish_maintenance_dial"},
      {"owner", ManagementFailed(Command::kFinishMaintenance, S::kOwner, std::nullopt, kPlain),
       "finish_maintenance_owner"},
      {"another step", ManagementFailed(Command::kRecover, odd_step, std::nullopt, kPlain), ""},
      {"another command", ManagementFailed(Command::kStatus, S::kDial, std::nullopt, kPlain), ""},
      {"a command outside the protocol",
       ManagementFailed(Command::kUnknown, S::kDial, std::nullopt, kPlain), ""},
      {"inside a transition",
       TransitionFailed(
           JournalPhase::kStarting,
           ManagementFailed(Command::kFinishMaintenance, S::kResponse, ReplyCode::kStale, kPlain)),
       "finish_maintenance_stale"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaintenanceFailureCode(c.err), c.want) << c.what;
  }
  // Every reply code but "ok" is named, by its wire text.
  for (const json::EnumText<ReplyCode>& code : management::kReplyCodeTexts) {
    EXPECT_EQ(MaintenanceFailureCode(
                  ManagementFailed(Command::kRecover, S::kResponse, code.value, kPlain)),
              code.value == ReplyCode::kOK ? "" : "recover_" + std::string(code.text))
        << code.text;
  }
  // Spelled out by hand in the order of kCallFaultTexts, because the loop below pairs the two by
  // index. Renaming, reordering or adding a fault there fails here until this list follows.
  const std::string_view fault_texts[] = {"read",
                                          "write",
                                          "deadline",
                                          "read_deadline",
                                          "write_deadline",
                                          "context_canceled",
                                          "context_deadline",
                                          "response_invalid"};
  // Has to stop the test: the loop takes its bound from fault_texts and would read past the end of
  // a shorter kCallFaultTexts.
  ASSERT_EQ(std::size(management::kCallFaultTexts), std::size(fault_texts));
  for (size_t i = 0; i < std::size(fault_texts); ++i) {
    const management::CallFault fault = management::kCallFaultTexts[i].value;
    const base::Error err = management::CallFailed(fault, management::ErrUnavailable);
    // The extra wrap shows that the fault is found below an outer error too.
    EXPECT_EQ(CallFailureCode(base::Wrap(err, "call: %w")), fault_texts[i]);
    EXPECT_EQ(err.Text(), "management call failed");
    EXPECT_TRUE(base::Is(err, management::ErrUnavailable));
  }
  // Alone, an unnamed fault has no code; the "call_failed" fallback belongs to
  // MaintenanceFailureCode.
  EXPECT_EQ(CallFailureCode(odd_call), "");
  EXPECT_EQ(CallFailureCode(kPlain), "");
  // Like the other wrappers, the text is fixed and names neither the command nor the step.
  EXPECT_EQ(ManagementFailed(Command::kRecover, S::kDial, std::nullopt, kPlain).Text(),
            "maintenance management request failed");
}

}  // namespace
}  // namespace quilo::windowsinstall
