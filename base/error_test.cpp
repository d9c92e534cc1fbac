/*
 * Pins down how error values compare, print and are searched, using sentinels shared by the tests
 * and one detail type. Wraps, derived values and joins are nested so that Is and As have to cross
 * several levels to reach their target.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quilo::base {
namespace {

const Error kAlpha = Error::New("alpha failed");
// Same text as kAlpha but a node of its own; comparing by text would wrongly make them equal.
const Error kAlphaTwin = Error::New("alpha failed");
const Error kBeta = Error::New("beta failed");

struct StatusDetail : ErrorDetail {
  int status = 0;
  std::string Text() const override { return "status " + std::to_string(status); }
};

TEST(Error, SentinelsCompareByIdentityNotText) {
  EXPECT_EQ(kAlpha.Text(), kAlphaTwin.Text());
  EXPECT_FALSE(kAlpha == kAlphaTwin);
  EXPECT_TRUE(Is(kAlpha, kAlpha));
  EXPECT_FALSE(Is(kAlpha, kAlphaTwin));
  Error copy = kAlpha;
  EXPECT_TRUE(copy == kAlpha);
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(kAlpha.ok());
}

TEST(Error, WrapKeepsCauseAndFormatsText) {
  Error w = Wrap(kAlpha, "%w: pipe_identification");
  EXPECT_EQ(w.Text(), "alpha failed: pipe_identification");
  EXPECT_TRUE(Is(w, kAlpha));
  EXPECT_FALSE(w == kAlpha);
  EXPECT_EQ(Wrap(kAlpha, "connect").Text(), "connect: alpha failed");
  // Builds from the inside out: "a: beta failed", then "b a: beta failed c", then the final "!".
  Error deep = Wrap(Wrap(Wrap(kBeta, "a"), "b %w c"), "%w!");
  EXPECT_EQ(deep.Text(), "b a: beta failed c!");
  EXPECT_TRUE(Is(deep, kBeta));
  EXPECT_FALSE(Is(deep, kAlpha));
  EXPECT_TRUE(Wrap(Error(), "x").ok());
}

TEST(Error, DerivedValuesKeepTheirOwnTextAndMatchTheirKind) {
  const Error derived = Derive(kAlpha, "alpha refused for a reason");
  EXPECT_EQ(derived.Text(), "alpha refused for a reason");
  EXPECT_TRUE(Is(derived, kAlpha));
  EXPECT_TRUE(Is(Wrap(derived, "step"), derived));
  // Matching runs only downwards, from the derived value to its cause.
  EXPECT_FALSE(Is(kAlpha, derived));
  EXPECT_EQ(Derive(Error(), "plain").Text(), "plain");

  auto detail = std::make_shared<StatusDetail>();
  detail->status = 503;
  // The derived value prints "status 503" and the wrap adds "step: ". The text of kAlpha does not
  // appear, yet Is still finds it.
  const Error with_data = Wrap(Derive(kAlpha, detail), "step");
  EXPECT_EQ(with_data.Text(), "step: status 503");
  EXPECT_TRUE(Is(with_data, kAlpha));
  ASSERT_NE(As<StatusDetail>(with_data), nullptr);
  EXPECT_EQ(As<StatusDetail>(with_data)->status, 503);
}

TEST(Error, JoinKeepsEveryCause) {
  EXPECT_TRUE(Join({}).ok());
  EXPECT_TRUE(Join({Error(), Error()}).ok());
  EXPECT_TRUE(Join({Error(), kAlpha}) == kAlpha);
  // The empty error is dropped, which is why two causes are counted below.
  Error j = Join({kAlpha, Error(), Wrap(kBeta, "step")});
  EXPECT_EQ(j.Text(), "alpha failed\nstep: beta failed");
  EXPECT_TRUE(Is(j, kAlpha));
  EXPECT_TRUE(Is(j, kBeta));
  // The walk passes a wrap, the join and a second wrap before it meets kBeta.
  EXPECT_TRUE(Is(Wrap(j, "close"), kBeta));
  EXPECT_EQ(j.Causes().size(), 2u);
}

TEST(Error, DetailsAreFoundThroughChains) {
  auto d = std::make_shared<StatusDetail>();
  d->status = 409;
  Error api = Error::FromDetail(d);
  EXPECT_EQ(api.Text(), "status 409");
  // As tries kAlpha first and finds no detail, then goes through the "lease" wrap to the value
  // that has one. The pointer it returns belongs to that node, so the chain must outlive it.
  Error chain = Join({kAlpha, Wrap(api, "lease")});
  const StatusDetail* found = As<StatusDetail>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 409);
  EXPECT_EQ(As<StatusDetail>(kAlpha), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(kAlpha);
    return v / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_TRUE(half(3).error() == kAlpha);
}

}  // namespace
}  // namespace quilo::base
