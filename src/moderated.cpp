// The prior of the residual variances for moderated t statistics: moments of
// the log variances, and the inverse of the trigamma function.
#include "moderated.h"

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/polygamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel {

namespace {
using namespace boost::math::policies;
// Every error policy returns a value: this code runs in threads.
using QuietGamma = policy<promote_double<false>, domain_error<ignore_error>, pole_error<ignore_error>,
                          overflow_error<ignore_error>, underflow_error<ignore_error>,
                          evaluation_error<ignore_error>>;
}  // namespace

double trigamma_inverse(double x) {
  // trigamma(y) is 1 / y^2 near 0 and 1 / y far out, to within these
  if (x > 1e7) return 1 / std::sqrt(x);
  if (x < 1e-6) return 1 / x;
  // from above the root, where Newton's steps on 1 / trigamma decrease y
  // monotonically to it
  double y = 0.5 + 1 / x;
  for (int iteration = 0; iteration < 100; ++iteration) {
    const double tri = boost::math::trigamma(y, QuietGamma());
    const double step = tri * (1 - tri / x) / boost::math::polygamma(2, y, QuietGamma());
    y += step;
    if (!(std::fabs(step) > 1e-14 * y)) break;
  }
  return y;
}

// The log of the median of the values whose logs are `logs` (reordered).
static double log_median(std::vector<double>& logs) {
  const std::size_t n = logs.size(), mid = (n - 1) / 2;
  std::nth_element(logs.begin(), logs.begin() + mid, logs.end());
  const double low = logs[mid];
  if (n % 2 == 1) return low;
  const double high = *std::min_element(logs.begin() + mid + 1, logs.end());
  if (std::isinf(high) && high < 0) return high;
  // log((e^low + e^high) / 2), low <= high
  return high + std::log1p(std::exp(low - high)) - std::log(2.0);
}

VariancePrior variance_prior(std::vector<double> log_variances, double df) {
  const std::size_t n = log_variances.size();
  if (n == 0) return {0, 0};
  if (n == 1) return {0, log_variances[0]};
  std::vector<double> floored(log_variances);
  double median = log_median(floored);
  // a median of 0 (more than half the genes without residual variation)
  // gives the floor of a median of 1
  if (std::isinf(median)) median = 0;
  const double floor = median + std::log(1e-5);
  for (std::size_t j = 0; j < n; ++j) floored[j] = std::max(log_variances[j], floor);
  const double expected = boost::math::digamma(df / 2, QuietGamma()) - std::log(df / 2);
  double sum = 0;
  for (double z : floored) sum += z - expected;
  const double mean = sum / n;
  double squares = 0;
  for (double z : floored) squares += (z - expected - mean) * (z - expected - mean);
  const double excess = squares / (n - 1) - boost::math::trigamma(df / 2, QuietGamma());
  if (excess > 0) {
    const double d0 = 2 * trigamma_inverse(excess);
    return {d0, mean + boost::math::digamma(d0 / 2, QuietGamma()) - std::log(d0 / 2)};
  }
  // no spread beyond sampling: the pooled variance, as the log of the mean
  const double top = *std::max_element(floored.begin(), floored.end());
  double scaled = 0;
  for (double z : floored) scaled += std::exp(z - top);
  return {std::numeric_limits<double>::infinity(), top + std::log(scaled / n)};
}

}  // namespace corvel
