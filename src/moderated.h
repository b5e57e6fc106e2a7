#ifndef CORVEL_MODERATED_H
#define CORVEL_MODERATED_H

// The empirical-Bayes prior of the residual variances of many genes that
// share one residual degrees of freedom: a scaled inverse chi-square
// distribution whose degrees of freedom and scale are fitted to the genes'
// log variances by the method of moments. Plain C++, no R.
#include <vector>

namespace corvel {

// The prior's degrees of freedom d0 (infinite when the log variances spread
// no more than sampling alone makes them, 0 for a single gene) and the log
// of its scale s0^2.
struct VariancePrior {
  double df;
  double log_scale;
};

// The y > 0 with trigamma(y) = x, for x > 0, by Newton's method on
// 1 / trigamma(y), which is nearly linear in y.
double trigamma_inverse(double x);

// The prior of residual variances whose logs are `log_variances` (-Inf for
// a variance of 0), each with `df` > 0 residual degrees of freedom.
// Variances below 10^-5 times their median (or below 10^-5 when the median
// is 0) are raised to that floor before the moments are taken. With d0
// finite, s0^2 = exp(mean(e) + digamma(d0 / 2) - log(d0 / 2)), where e are
// the floored log variances less their expectation digamma(df / 2) -
// log(df / 2), and d0 solves trigamma(d0 / 2) = var(e) - trigamma(df / 2);
// when that difference is not positive, d0 is infinite and s0^2 the mean of
// the floored variances.
VariancePrior variance_prior(std::vector<double> log_variances, double df);

}  // namespace corvel

#endif
