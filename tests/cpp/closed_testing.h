#ifndef CORVEL_TESTS_CLOSED_TESTING_H
#define CORVEL_TESTS_CLOSED_TESTING_H

// Closed testing by enumeration of every subset, the reference the bounds
// are checked against, and the sign-flip data the checks run on.
#include "registered.h"

#include "internal.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace corvel;

// Sign-flipped one-sample z statistics: n subjects, m hypotheses, the first
// `effects` with a shift; row 0 is the observed data.
// Two-sided sign-flip p-values of the columns of the n x m data X: row 0 the
// observed data, rows 1..B-1 random sign flips of its subjects.
inline arma::mat signflip_pvalues_of(std::mt19937& rng, const arma::mat& X, int B) {
  std::bernoulli_distribution coin(0.5);
  const int n = static_cast<int>(X.n_rows), m = static_cast<int>(X.n_cols);
  arma::mat P(B, m);
  for (int b = 0; b < B; ++b) {
    arma::vec sign(n, arma::fill::ones);
    if (b > 0)
      for (int i = 0; i < n; ++i) sign[i] = coin(rng) ? 1.0 : -1.0;
    for (int j = 0; j < m; ++j) {
      const double z = arma::dot(sign, X.col(j)) / std::sqrt(static_cast<double>(n));
      P(b, j) = std::erfc(std::fabs(z) / std::sqrt(2.0));
    }
  }
  return P;
}

inline arma::mat signflip_pvalues(std::mt19937& rng, int n, int m, int B, int effects) {
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat X(n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) X(i, j) = normal(rng) + (j < effects ? 1.2 : 0.0);
  return signflip_pvalues_of(rng, X, B);
}

// Closed testing by enumeration: the smallest |S \ J| over the sets J that the
// local test, with lambda calibrated on J itself, does not reject.
inline int closed_testing_td(arma::mat& P, const std::vector<int>& S, const std::string& family,
                      int delta, double alpha) {
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, family, delta);
  const int m = static_cast<int>(P.n_cols);
  std::vector<double> sortedMinL = minL;
  std::sort(sortedMinL.begin(), sortedMinL.end());
  const double lambdaAll =
      sortedMinL[static_cast<int>(std::floor(static_cast<double>(P.n_rows) * alpha))];
  int best = static_cast<int>(S.size());
  for (unsigned mask = 1; mask < (1u << m); ++mask) {
    std::vector<int> J, comp;
    for (int k = 1; k <= m; ++k) ((mask >> (k - 1)) & 1u ? J : comp).push_back(k);
    const double lambda =
        comp.empty() ? lambdaAll : recalc_lamC(minL, comp, alpha, P, Pord, family, delta);
    const std::vector<double> c = criticalvaluesC(J, lambda, family, delta);
    std::vector<double> p;
    for (int k : J) p.push_back(P(0, k - 1));
    std::sort(p.begin(), p.end());
    bool rejected = false;
    for (std::size_t i = 0; i < p.size(); ++i) rejected = rejected || c[i] >= p[i];
    if (rejected) continue;
    int outside = 0;
    for (int s : S) outside += (mask >> (s - 1)) & 1u ? 0 : 1;
    best = std::min(best, outside);
  }
  return best;
}

// Closed testing by enumeration with lambda calibrated on the event that the
// local test rejects: each row of J is rejected at lambda when its minimal
// lambda over the ranks above delta is at most lambda, or for
// "higher.criticism" when its largest standardised count (k - n p) /
// sqrt(n p (1 - p)) over those ranks, with p <= k / n, is at least lambda;
// lambda is the row values' order statistic at floor(B alpha) - 1 (0-based),
// counted from the top for "higher.criticism", so that at most floor(B alpha)
// rows are rejected. The observed p-values of J are tested with the family's
// critical values at the ranks above delta, "beta" inverting its curve with
// `quantile` (a problem's rules choose it). Needs floor(B alpha) >= 1.
inline int rejection_closed_testing_td(const arma::mat& P, const std::vector<int>& S,
                                const std::string& family, int delta, double alpha,
                                BetaQuantile quantile = beta_quantile) {
  const bool hc = family == "higher.criticism";
  const bool deltaFree = hc || family == "beta";
  const int m = static_cast<int>(P.n_cols), B = static_cast<int>(P.n_rows);
  const int d = static_cast<int>(std::floor(static_cast<double>(B) * alpha)) - 1;
  const auto sorted_row = [&](int b, const std::vector<int>& J) {
    std::vector<double> p;
    for (int k : J) p.push_back(P(b, k - 1));
    std::sort(p.begin(), p.end());
    return p;
  };
  int best = static_cast<int>(S.size());
  for (unsigned mask = 1; mask < (1u << m); ++mask) {
    std::vector<int> J;
    for (int k = 1; k <= m; ++k)
      if ((mask >> (k - 1)) & 1u) J.push_back(k);
    const int n = static_cast<int>(J.size());
    std::vector<double> values;
    for (int b = 0; b < B; ++b) {
      const std::vector<double> p = sorted_row(b, J);
      double v = hc ? -INFINITY : INFINITY;
      for (int k = delta + 1; k <= n; ++k) {
        const double q = p[k - 1];
        if (!hc) {
          v = std::min(v, lamC(q, k, family, delta, n));
        } else if (q <= static_cast<double>(k) / n) {
          v = std::max(v, q == 0 ? INFINITY : (k - n * q) / std::sqrt(n * q * (1 - q)));
        }
      }
      values.push_back(v);
    }
    std::sort(values.begin(), values.end());
    const double lambda = hc ? values[B - 1 - d] : values[d];
    std::vector<double> c;
    critical_values_into(c, n, lambda, match_family(family), delta, quantile);
    const std::vector<double> p = sorted_row(0, J);
    bool rejected = false;
    for (int i = deltaFree ? delta : 0; i < n; ++i)
      rejected = rejected || (c[i] >= p[i] && (!hc || std::isfinite(lambda)));
    if (rejected) continue;
    int outside = 0;
    for (int s : S) outside += (mask >> (s - 1)) & 1u ? 0 : 1;
    best = std::min(best, outside);
  }
  return best;
}

#endif
