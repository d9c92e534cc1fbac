/*
 * Checks that only one holder at a time gets the machine mutex, within one process and across
 * processes, and that only the privileged user may take it. AcquireMachine runs here and in a
 * helper process that prints its result as one line, so each ReadLine also waits until the helper
 * has made its attempt. The steps build on each other: each stage needs the mutex free or held as
 * the one before left it.
 */
#include "service/admission/admission.h"

#include <gtest/gtest.h>

#include "core/localipc/localipc.h"
#include "platform/identity/identity.h"
#include "platform/pipe/testing/peer_process.h"

namespace quilo::admission {
namespace {

using localipc::ErrEndpointAlreadyOwned;
using localipc::ErrPeerIdentityRejected;
using pipe::testing::ErrOf;
using pipe::testing::PeerProcess;
using pipe::testing::TempRoot;

constexpr uint32_t kPrincipalUid = 4242;

class AdmissionTest : public ::testing::Test {
 protected:
  // Without uid 0 the very first acquire would be refused, so the test is skipped instead of
  // failed. A token that can't be opened passes its error into info, and one check covers both
  // cases.
  void SetUp() override {
    auto self = identity::Token::OfCurrentProcess();
    auto info = self ? self->Query() : base::Result<identity::TokenInfo>(base::Fail(self.error()));
    if (!info || info->effective_uid != 0) GTEST_SKIP() << "needs root";
    paths_ = paths::MachinePaths::UnderRoot(root_.path());
  }
  TempRoot root_;
  paths::MachinePaths paths_;
};

TEST_F(AdmissionTest, OneMachineAdmissionAtATime) {
  auto first = AcquireMachine(paths_);
  ASSERT_TRUE(first);
  // A second start in this process.
  EXPECT_EQ(ErrOf(AcquireMachine(paths_)), ErrEndpointAlreadyOwned);
  {
    PeerProcess other(QUILO_ADMISSION_PEER, {"acquire", root_.path()});
    EXPECT_EQ(other.ReadLine(), ErrEndpointAlreadyOwned.Text());
  }
  EXPECT_FALSE((*first)->Close());
  EXPECT_FALSE((*first)->Close());  // runs once, same answer

  // Held by another process: refused here until that process dies.
  PeerProcess holder(QUILO_ADMISSION_PEER, {"acquire", root_.path()});
  EXPECT_EQ(holder.ReadLine(), "held");
  EXPECT_EQ(ErrOf(AcquireMachine(paths_)), ErrEndpointAlreadyOwned);
  // The holder dies without calling Close, so the next acquire shows that death alone gives the
  // mutex up. Wait comes first because the process may outlive the kill for a moment.
  holder.Kill();
  holder.Wait();
  auto again = AcquireMachine(paths_);
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Close());

  // Only LocalSystem may take it.
  PeerProcess user(QUILO_ADMISSION_PEER,
                   {"--uid", std::to_string(kPrincipalUid), "acquire", root_.path()});
  // The mutex is free by now, so this refusal can only come from the caller's identity.
  EXPECT_EQ(user.ReadLine(), ErrPeerIdentityRejected.Text());
}

}  // namespace
}  // namespace quilo::admission
