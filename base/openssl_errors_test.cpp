/*
 * Checks, on the real error queue of the test's thread, that scopes drop only their own errors and
 * that taking an error empties the queue.
 */
#include "base/openssl_errors.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace quilo::base {
namespace {

void queueError(int reason) { ERR_raise(ERR_LIB_USER, reason); }

TEST(OpenSslErrorsTest, ScopeDropsOnlyWhatWasQueuedInside) {
  ClearOpenSslErrors();
  queueError(1);
  {
    OpenSslErrorScope scope;
    queueError(2);
    queueError(3);
  }
  // ERR_get_error removes what it returns, so a 0 on the next call proves that 2 and 3 are gone.
  EXPECT_EQ(ERR_GET_REASON(ERR_get_error()), 1);
  EXPECT_EQ(ERR_get_error(), 0u);
  {
    OpenSslErrorScope outer;
    queueError(4);
    {
      OpenSslErrorScope inner;
      queueError(5);
    }
    // The inner scope dropped 5 alone, leaving 4 as the newest.
    EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), 4);
  }
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSslErrorsTest, TakeReportsTheEarliestAndEmptiesTheQueue) {
  ClearOpenSslErrors();
  EXPECT_EQ(TakeOpenSslError(), "unknown");
  queueError(7);
  queueError(8);
  // Peeking leaves the entry queued for TakeOpenSslError.
  const unsigned long first = ERR_peek_error();
  char want[256];
  ERR_error_string_n(first, want, sizeof(want));
  EXPECT_EQ(TakeOpenSslError(), want);
  EXPECT_EQ(ERR_peek_error(), 0u);
  queueError(9);
  ClearOpenSslErrors();
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
}  // namespace quilo::base
