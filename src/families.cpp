// Critical-value families: the registry, critical vectors and their two
// inverses, lambda of a p-value at a rank and the rank of a lambda.
#include "Corvel.h"
#include "internal.h"

#include <boost/math/distributions/beta.hpp>
#include <boost/math/special_functions/beta.hpp>

#include <cctype>
#include <climits>
#include <limits>
#include <cmath>
#include <stdexcept>

namespace corvel {

// Family names are matched on a lower-cased private copy, byte by byte; the
// copy must then equal a registered name exactly.
Family match_family(const std::string& family) {
  std::string name = family;
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; a name that matches
  // none of the five gives Family::unknown instead of throwing.
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "simes") return Family::simes;
  if (name == "aorc") return Family::aorc;
  if (name == "beta") return Family::beta;
  if (name == "higher.criticism") return Family::higher_criticism;
  if (name == "numerical") return Family::numerical;
  return Family::unknown;
}

bool as_int_rank(double whole, int& rank) {
  // NaN, infinities and values beyond int's range are refused before the cast, where converting
  // them would be undefined; an in-range value is truncated toward zero, so 2.7 gives 2 and -2.7
  // gives -2.
  if (!std::isfinite(whole) || whole < static_cast<double>(INT_MIN) ||
      whole > static_cast<double>(INT_MAX))
    return false;
  rank = static_cast<int>(whole);
  return true;
}


// Boost's inverse of the regularised incomplete beta function, I_x(a, b) =
// lambda solved for x. An argument it refuses (lambda outside [0, 1], NaN)
// gives NaN, as a domain error does.
double beta_quantile(double lambda, double a, double b) {
  using namespace boost::math::policies;
  using Quiet = policy<domain_error<ignore_error>, overflow_error<ignore_error>,
                       evaluation_error<ignore_error>, promote_double<false>>;
  // Written as a negated test so that NaN, for which every comparison is false, is refused here
  // too.
  if (!(lambda >= 0 && lambda <= 1)) return std::numeric_limits<double>::quiet_NaN();
  return boost::math::ibeta_inv(a, b, lambda, Quiet());
}

void critical_values_into(std::vector<double>& c, int m, double lambda, Family family,
                          double delta, BetaQuantile quantile) {
  // Every entry starts at 0, so a delta of at least m, or an unknown family, leaves all zeros.
  c.assign(static_cast<std::size_t>(m), 0.0);
  if (delta >= static_cast<double>(m)) return;
  const double md = static_cast<double>(m);
  switch (family) {
    case Family::simes:
      // For m = 3, delta = 1, lambda = 0.05 this gives 0, 0.05, 0.1.
      for (int k = 1; k <= m; ++k) c[k - 1] = (static_cast<double>(k) - delta) * lambda;
      break;
    case Family::aorc: {
      const double mMinusDelta = md - delta;
      const double oneMinusLambda = 1 - lambda;
      for (int k = 1; k <= m; ++k) {
        const double kMinusDelta = static_cast<double>(k) - delta;
        // At k = m the denominator becomes (m - delta) * lambda, so the last critical value is
        // always 1.
        c[k - 1] = kMinusDelta * lambda / (mMinusDelta - kMinusDelta * oneMinusLambda);
      }
      break;
    }
    case Family::beta:
      for (int k = 1; k <= m; ++k) {
        // Beta(k, m - k + 1) is the law of the k-th smallest of m independent uniforms; delta
        // plays no part in this family.
        const double a = static_cast<double>(k), b = static_cast<double>(m - k + 1);
        double q = quantile(lambda, a, b);
        // An invalid probability yields NaN; fall back to the lower end of the support.
        if (std::isnan(q)) q = quantile(0.0, a, b);
        c[k - 1] = q;
      }
      break;
    case Family::higher_criticism: {
      const double L = lambda * lambda;
      const double mPlusL = md + L;
      const double twiceMPlusL = 2 * mPlusL;
      for (int k = 1; k <= m; ++k) {
        const double kd = static_cast<double>(k);
        const double A = 2 * kd + L;
        // c is the smaller root of (m + L)c^2 - A c + k^2 / m = 0, the same equation as (k - m
        // c)^2 = L m c (1 - c), where rank k's higher-criticism statistic equals lambda; delta is
        // not used.
        const double D = A * A - ((kd * kd * 4) * mPlusL) / md;
        c[k - 1] = (A - std::sqrt(D)) / twiceMPlusL;
      }
      break;
    }
    case Family::numerical: {
      const double scale = std::sqrt(md) + md;
      // With m = 4 the scale is 6, so k = 3 at lambda = 1 gives 2.
      for (int k = 1; k <= m; ++k) c[k - 1] = std::pow(static_cast<double>(k) / scale, -lambda);
      break;
    }
    case Family::unknown:
      break;
  }
}

void test_critical_values_into(std::vector<double>& c, int m, double lambda, Family family,
                               int delta, Calibration calibration, BetaQuantile quantile) {
  critical_values_into(c, m, lambda, family, static_cast<double>(delta), quantile);
  if (calibration != Calibration::rejection) return;
  if (family != Family::beta && family != Family::higher_criticism) return;
  // Only the rejection calibration of beta and higher criticism blanks ranks: the first delta
  // (clamped to 0..m) become -inf and never reject, e.g. delta = 2, m = 5 blanks c[0] and c[1]; a
  // non-finite higher-criticism lambda blanks all m.
  const int none = family == Family::higher_criticism && !std::isfinite(lambda)
                       ? m
                       : std::min(std::max(delta, 0), m);
  std::fill(c.begin(), c.begin() + none, -kInf);
}

double hc_count(double p, int k, int n) {
  const double kd = static_cast<double>(k), nd = static_cast<double>(n);
  const double excess = kd - nd * p;
  // The negated test also sends a NaN excess to -inf; p = 0 with a positive excess gives +inf. For
  // k = 5, n = 10, p = 0.1 the result is 4 / sqrt(0.9), about 4.22.
  if (!(excess >= 0)) return -kInf;
  if (excess == 0) return 0;
  if (p == 0) return kInf;
  return excess / std::sqrt(nd * p * (1 - p));
}

double lambda_of(Family family, double p, int k, int delta, int m) {
  switch (family) {
    case Family::simes:
      // Each case solves critical_values_into's formula for lambda with c[k-1] = p; for aorc, p((m
      // - delta) - (k - delta)(1 - lambda)) = (k - delta)lambda gives the line below.
      return p / static_cast<double>(k - delta);
    case Family::aorc:
      return static_cast<double>(m - k) * p / (static_cast<double>(k - delta) * (1 - p));
    case Family::beta: {
      const boost::math::beta_distribution<double> dist(static_cast<double>(k),
                                                        static_cast<double>(m + 1 - k));
      return boost::math::cdf(dist, p);
    }
    case Family::higher_criticism: {
      const double md = static_cast<double>(m);
      const double t = md * p - static_cast<double>(k);
      // The absolute value of the higher-criticism statistic of rank k at p.
      return std::sqrt((t * t) / ((p - p * p) * md));
    }
    case Family::numerical:
      return 1e-12;
    case Family::unknown:
      break;
  }
  throw std::invalid_argument("Invalid family argument");
}

double rank_of(Family family, double p, double lambda, int delta, int m) {
  const double dd = static_cast<double>(delta), md = static_cast<double>(m);
  switch (family) {
    case Family::simes:
      // The simes critical value solved for k, so rank_of and lambda_of invert each other.
      return p / lambda + dd;
    case Family::aorc:
      return ((dd * lambda) * (1 - p) + md * p) / ((1 - p) * lambda + p);
    case Family::higher_criticism: {
      const double s = std::sqrt((p - p * p) * md);
      const double below = md * p - lambda * s, above = md * p + lambda * s;
      // The larger of the two ranks, m p plus |lambda| times s; beta and numerical give 1 without
      // solving, and an unknown family -1.
      return below > above ? below : above;
    }
    case Family::beta:
    case Family::numerical:
      return 1.0;
    case Family::unknown:
      break;
  }
  return -1.0;
}

}  // namespace corvel
