// The prior of the residual variances without R: the trigamma inverse
// against trigamma itself, and the prior's degenerate cases.
#include "moderated.h"

#include <boost/math/special_functions/trigamma.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(TrigammaInverse, InvertsTrigammaOverTheRangeNewtonServes) {
  for (double x : {1e-6, 1e-4, 0.01, 0.3, 1.0, 1.6449, 7.0, 300.0, 1e5, 1e7}) {
    const double y = corvel::trigamma_inverse(x);
    EXPECT_GT(y, 0) << "x = " << x;
    EXPECT_NEAR(boost::math::trigamma(y) / x, 1, 1e-12) << "x = " << x;
  }
}

TEST(VariancePrior, DegenerateSpreads) {
  const double inf = std::numeric_limits<double>::infinity();
  // equal variances spread less than sampling would: d0 infinite, the
  // scale their common value
  const corvel::VariancePrior equal = corvel::variance_prior(std::vector<double>(50, std::log(2.5)), 4);
  EXPECT_TRUE(std::isinf(equal.df));
  EXPECT_NEAR(std::exp(equal.log_scale) / 2.5, 1, 1e-14);
  // one gene: nothing to pool
  const corvel::VariancePrior one = corvel::variance_prior({std::log(3.0)}, 6);
  EXPECT_EQ(one.df, 0);
  // most variances 0 (log -Inf): raised to the floor of a median of 1,
  // whose spread against the rest gives a finite prior
  std::vector<double> logs(20, -inf);
  for (int j = 0; j < 5; ++j) logs[j] = std::log(1.0 + j);
  const corvel::VariancePrior zeros = corvel::variance_prior(logs, 3);
  EXPECT_TRUE(std::isfinite(zeros.df) && zeros.df > 0);
  EXPECT_TRUE(std::isfinite(zeros.log_scale));
}

}  // namespace
