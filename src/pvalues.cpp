// P from data: the t distribution's tail probability, and the t statistics
// (or the moderated t statistics) of one coefficient of a linear model for a
// batch of relabellings or sign flips of the subjects, written as p-values
// into rows of P in place.
#include "pvalues.h"

#include "internal.h"
#include "moderated.h"

#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <cstdint>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvel {

// ---- The t distribution's tail ----

// Boost.Math without promotion to long double (seven times slower, no more
// accurate against R's pt() here) and with every error policy set to return
// a value: this code runs in threads, where nothing may throw to R.
namespace {
using namespace boost::math::policies;
using QuietDouble =
    policy<promote_double<false>, domain_error<ignore_error>, pole_error<ignore_error>,
           overflow_error<ignore_error>, underflow_error<ignore_error>,
           evaluation_error<ignore_error>, rounding_error<ignore_error>>;
}  // namespace

Alternative match_alternative(const std::string& alternative) {
  if (alternative == "two.sided") return Alternative::two_sided;
  if (alternative == "greater") return Alternative::greater;
  if (alternative == "less") return Alternative::less;
  throw std::invalid_argument("'alternative' must be \"two.sided\", \"greater\" or \"less\"; got \"" +
                              alternative + "\"");
}

// The tail probability q(a) = P(|T| >= a) of Student's t with `df` degrees
// of freedom is I_z(df / 2, 1 / 2) with z = df / (df + a^2): Boost's
// regularised incomplete beta function evaluates it without forming 1 minus
// the distribution function, so it keeps its relative accuracy far in the
// tail (within 2e-13 of pt() down to 1e-300; pt() itself errs by up to
// 1.5e-13 there), but it costs about 300 ns. For df = 1, q = (2 / pi)
// atan(1 / a) exactly.
//
// P reads q from a table of it instead (see t_distribution), at about
// 10 ns a value; exact_tail serves only the values past the table.
namespace {
struct TDistribution {
  double df = 0;
  double tableMax = 0;        // the table serves 0 < |t| < tableMax
  std::vector<double> table;  // kPieceTerms coefficients per piece
};
}  // namespace

// q(a) for a >= 0; NaN for a NaN a.
static double exact_tail(const TDistribution& d, double a) {
  if (std::isnan(a)) return a;
  if (a == 0) return 1;
  if (std::isinf(a)) return 0;
  const double df = d.df;
  if (d.df == 1) return (2 / M_PI) * std::atan(1 / a);
  // past 1e150, a * a may overflow, but df / a^2 does not
  if (a > 1e150) return boost::math::ibeta(df / 2, 0.5, (std::sqrt(df) / a) * (std::sqrt(df) / a), QuietDouble());
  // z or 1 - z, whichever is the smaller, from its own formula: 1 - z
  // formed from z would lose the digits of the other
  const double a2 = a * a;
  if (a2 < df) return boost::math::ibetac(0.5, df / 2, a2 / (df + a2), QuietDouble());
  return boost::math::ibeta(df / 2, 0.5, df / (df + a2), QuietDouble());
}

// The table: [0, tableMax) cut into pieces of width 1/8, and on piece j the
// polynomial of degree kPieceTerms - 1 in x = 16 |t| - (2j + 1), in [-1, 1],
// that interpolates exact_tail at the piece's Chebyshev points. q is
// analytic in |t| with its nearest singularities at +-i sqrt(df), at least
// 16 half-widths away from every piece, so that the interpolation error is
// below 1e-20 of the largest q in the piece (Chebyshev interpolation of a
// function analytic in the Bernstein ellipse of parameter 32 loses a factor
// 32 per degree); the table's error is that of its samples plus the
// rounding of the polynomial, within 2e-14. df = 1 is not tabulated: its
// arctangent is fast, and its slow tail would take millions of pieces.
static const int kPieceTerms = 14;
// The table ends where q reaches this value (at most at |t| = 64): past it,
// where fewer than one null statistic in 10^5 falls, exact_tail serves.
static const double kTableMinTail = 1e-5;
static const double kTableMaxT = 64;

static std::vector<double> chebyshev_powers(const std::vector<double>& cheb);

static std::vector<double> piece_polynomial(const TDistribution& d, double centre) {
  const int N = kPieceTerms;
  std::vector<double> cheb(N, 0.0);
  for (int k = 0; k < N; ++k) {
    const double angle = M_PI * (k + 0.5) / N;
    const double value = exact_tail(d, centre + std::cos(angle) / 16);
    for (int j = 0; j < N; ++j) cheb[j] += (j == 0 ? 1.0 : 2.0) / N * value * std::cos(j * angle);
  }
  return chebyshev_powers(cheb);
}

// sum_j cheb[j] T_j(x) in powers of x, with T_{j+1} = 2 x T_j - T_{j-1}
static std::vector<double> chebyshev_powers(const std::vector<double>& cheb) {
  const int N = kPieceTerms;
  std::vector<double> poly(N, 0.0), before(N, 0.0), now(N, 0.0), next(N);
  before[0] = 1;
  now[1] = 1;
  poly[0] = cheb[0];
  poly[1] = cheb[1];
  for (int j = 2; j < N; ++j) {
    for (int i = 0; i < N; ++i) next[i] = (i > 0 ? 2 * now[i - 1] : 0) - before[i];
    for (int i = 0; i < N; ++i) poly[i] += cheb[j] * next[i];
    before.swap(now);
    now.swap(next);
  }
  return poly;
}

// The table from exact_tail at every Chebyshev point of every piece, for
// df >= 1 degrees of freedom (P's t statistics have a whole number).
static TDistribution t_distribution(double df) {
  TDistribution d;
  d.df = df;
  if (df == 1) return d;
  // the |t| where q reaches kTableMinTail (q decreases in |t|), at most kTableMaxT
  double lo = kTableMaxT, hi = kTableMaxT;
  if (exact_tail(d, kTableMaxT) < kTableMinTail) {
    lo = 0;
    for (int it = 0; it < 60; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (exact_tail(d, mid) > kTableMinTail) lo = mid;
      else hi = mid;
    }
  }
  const int pieces = static_cast<int>(std::floor(lo * 8));
  d.tableMax = pieces / 8.0;
  d.table.reserve(static_cast<std::size_t>(pieces) * kPieceTerms);
  for (int j = 0; j < pieces; ++j) {
    const std::vector<double> poly = piece_polynomial(d, (j + 0.5) / 8);
    d.table.insert(d.table.end(), poly.begin(), poly.end());
  }
  return d;
}

// The table for the real df >= 1 of a moderated statistic, made anew for
// each copy: its pieces as piece_polynomial's, but each from the t density
// at its Chebyshev points, whose series is integrated exactly, the pieces
// joined from the top down, where q at the end of the table is exact_tail's.
// Density values cost a power, not an incomplete beta function, so the
// table costs about 30 times less, and each piece's error stays that of a
// few roundings of q in it (the top piece's anchor is exact, and each piece
// below adds a difference of larger values). The table ends at the last
// piece boundary where q is above kTableMinTail, at most kTableMaxT.
static TDistribution t_distribution_by_density(double df) {
  TDistribution d;
  d.df = df;
  if (df == 1) return d;
  int lo = 0, hi = static_cast<int>(kTableMaxT * 8);
  double anchor = exact_tail(d, kTableMaxT);
  if (anchor > kTableMinTail) {
    lo = hi;
  } else {
    // q(lo / 8) > kTableMinTail >= q(hi / 8)
    anchor = 1;
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      const double q = exact_tail(d, mid / 8.0);
      if (q > kTableMinTail) {
        lo = mid;
        anchor = q;
      } else {
        hi = mid;
      }
    }
  }
  const int pieces = lo, N = kPieceTerms;
  d.tableMax = pieces / 8.0;
  d.table.assign(static_cast<std::size_t>(pieces) * N, 0.0);
  // q' = -2 f, and on a piece dt / dx = 1 / 16
  const double log_constant = boost::math::lgamma((df + 1) / 2, QuietDouble()) -
                              boost::math::lgamma(df / 2, QuietDouble()) - 0.5 * std::log(df * M_PI);
  // the Chebyshev points and the weights of the interpolating series
  std::vector<double> points(N), weights(static_cast<std::size_t>(N) * N);
  for (int k = 0; k < N; ++k) {
    const double angle = M_PI * (k + 0.5) / N;
    points[k] = std::cos(angle);
    for (int i = 0; i < N; ++i) weights[k * N + i] = (i == 0 ? 1.0 : 2.0) / N * std::cos(i * angle);
  }
  std::vector<double> slope(N), integral(N);
  double top = anchor;
  for (int j = pieces - 1; j >= 0; --j) {
    std::fill(slope.begin(), slope.end(), 0.0);
    for (int k = 0; k < N; ++k) {
      const double t = (j + 0.5) / 8 + points[k] / 16;
      const double value = -std::exp(log_constant - (df + 1) / 2 * std::log1p(t * t / df)) / 8;
      for (int i = 0; i < N; ++i) slope[i] += weights[k * N + i] * value;
    }
    // the antiderivative's series, 0 at x = -1 (its T_N term, below the
    // rounding, left out)
    for (int i = 1; i < N; ++i)
      integral[i] = ((i == 1 ? 2 * slope[0] : slope[i - 1]) - (i + 1 < N ? slope[i + 1] : 0)) / (2 * i);
    double atStart = 0, atEnd = 0;
    for (int i = 1; i < N; ++i) {
      atStart += i % 2 == 0 ? integral[i] : -integral[i];
      atEnd += integral[i];
    }
    // q = q(start) + integral, and q(end) = top
    const double start = top - (atEnd - atStart);
    integral[0] = start - atStart;
    const std::vector<double> poly = chebyshev_powers(integral);
    std::copy(poly.begin(), poly.end(), d.table.begin() + static_cast<std::ptrdiff_t>(j) * N);
    top = start;
  }
  return d;
}

static TDistribution t_distribution(int df) {
  if (df < 1) throw std::invalid_argument("the degrees of freedom must be at least 1; got " + std::to_string(df));
  return t_distribution(static_cast<double>(df));
}

// The polynomial of a piece of the table (coefficients c, lowest first) at
// x, as two chains in x^2, the even and the odd powers: half the latency of
// one chain, which the loop over values cannot hide.
static double piece_value(const double* c, double x) {
  static_assert(kPieceTerms % 2 == 0, "the chains take the coefficients in pairs");
  const double x2 = x * x;
  double even = c[kPieceTerms - 2], odd = c[kPieceTerms - 1];
  for (int j = kPieceTerms - 4; j >= 0; j -= 2) {
    even = even * x2 + c[j];
    odd = odd * x2 + c[j + 1];
  }
  return even + x * odd;
}

// Turns the `count` statistics at v into p-values in place: P(T >= t) for
// "greater", P(T <= t) for "less", P(|T| >= |t|) for "two.sided"; a NaN
// statistic (0 / 0) gets 1, t = 0 gets a tail of exactly 1 and an infinite t
// one of 0. Every p-value of P goes through this function, and each value's
// result depends on that value alone.
static void t_pvalues_in_place(const TDistribution& d, Alternative alt, double* v,
                               std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const double t = v[i], a = std::fabs(t);
    double tail;
    if (a > 0 && a < d.tableMax) {
      const int piece = static_cast<int>(a * 8);
      tail = piece_value(&d.table[static_cast<std::size_t>(piece) * kPieceTerms], 16 * a - (2 * piece + 1));
    } else {
      tail = exact_tail(d, a);
    }
    if (std::isnan(tail)) {
      v[i] = 1;
      continue;
    }
    tail = std::min(tail, 1.0);
    double p = tail;
    if (alt == Alternative::greater) p = t > 0 ? tail / 2 : 1 - tail / 2;
    if (alt == Alternative::less) p = t < 0 ? tail / 2 : 1 - tail / 2;
    v[i] = p;
  }
}

// ---- The statistics of a batch ----

// Direction k of the basis as draw d moves it: its entry at subject i.
static double moved(const Model& model, const Draws& draws, int d, int k, int i) {
  const std::size_t at = static_cast<std::size_t>(d) * model.n + i;
  if (draws.relabel != nullptr) return model.Qfull(draws.relabel[at], k);
  return draws.signs[at] * model.Qfull(i, k);
}

// A (rows x r) packed four rows at a time: packed[(g * r + l) * 4 + i] =
// A(4 g + i, l), where row d * K + k of A is direction k moved by draw d,
// in the coordinates of V, and the rows past count * K are 0.
static std::vector<double> packed_rows(const Model& model, const Draws& draws, int groups) {
  std::vector<double> packed(static_cast<std::size_t>(groups) * 4 * model.r, 0.0);
  arma::vec direction(model.n);
  for (int d = 0; d < draws.count; ++d)
    for (int k = 0; k < model.K; ++k) {
      for (int i = 0; i < model.n; ++i) direction[i] = moved(model, draws, d, k, i);
      const arma::vec coordinates = model.V.n_cols > 0 ? arma::vec(model.V.t() * direction) : direction;
      const int row = d * model.K + k;
      for (int l = 0; l < model.r; ++l)
        packed[(static_cast<std::size_t>(row / 4) * model.r + l) * 4 + row % 4] = coordinates[l];
    }
  return packed;
}

// On x86-64 Linux the product is compiled twice, for the baseline (SSE2)
// and for AVX2, and the loader picks the one the processor runs: the
// accumulators of a tile then take half as many instructions. AVX2 alone
// brings no fused multiply-add, so both give the same values.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
#define CORVEL_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define CORVEL_AVX2_CLONE
#endif

// C = A E(:, 0 .. cols - 1) with E pointing at the block's first column;
// C is column-major with 4 * groups rows. Every entry is summed over l in
// order by one accumulator, in the 4 x 4 tiles as in the last columns, so
// its value does not depend on where its column falls in a block.
CORVEL_AVX2_CLONE static void multiply_block(const std::vector<double>& packed, int groups, int n, const double* E,
                           int cols, double* C) {
  const std::size_t ld = static_cast<std::size_t>(groups) * 4;
  int j = 0;
  for (; j + 4 <= cols; j += 4) {
    const double* x0 = E + static_cast<std::size_t>(j) * n;
    const double* x1 = x0 + n;
    const double* x2 = x1 + n;
    const double* x3 = x2 + n;
    for (int g = 0; g < groups; ++g) {
      const double* a = packed.data() + static_cast<std::size_t>(g) * 4 * n;
      double c00 = 0, c01 = 0, c02 = 0, c03 = 0, c10 = 0, c11 = 0, c12 = 0, c13 = 0;
      double c20 = 0, c21 = 0, c22 = 0, c23 = 0, c30 = 0, c31 = 0, c32 = 0, c33 = 0;
      for (int l = 0; l < n; ++l) {
        const double a0 = a[4 * l], a1 = a[4 * l + 1], a2 = a[4 * l + 2], a3 = a[4 * l + 3];
        const double v0 = x0[l], v1 = x1[l], v2 = x2[l], v3 = x3[l];
        c00 += a0 * v0; c10 += a1 * v0; c20 += a2 * v0; c30 += a3 * v0;
        c01 += a0 * v1; c11 += a1 * v1; c21 += a2 * v1; c31 += a3 * v1;
        c02 += a0 * v2; c12 += a1 * v2; c22 += a2 * v2; c32 += a3 * v2;
        c03 += a0 * v3; c13 += a1 * v3; c23 += a2 * v3; c33 += a3 * v3;
      }
      double* c = C + j * ld + 4 * g;
      c[0] = c00; c[1] = c10; c[2] = c20; c[3] = c30;
      c += ld;
      c[0] = c01; c[1] = c11; c[2] = c21; c[3] = c31;
      c += ld;
      c[0] = c02; c[1] = c12; c[2] = c22; c[3] = c32;
      c += ld;
      c[0] = c03; c[1] = c13; c[2] = c23; c[3] = c33;
    }
  }
  for (; j < cols; ++j) {
    const double* x = E + static_cast<std::size_t>(j) * n;
    for (int g = 0; g < groups; ++g) {
      const double* a = packed.data() + static_cast<std::size_t>(g) * 4 * n;
      double c0 = 0, c1 = 0, c2 = 0, c3 = 0;
      for (int l = 0; l < n; ++l) {
        c0 += a[4 * l] * x[l]; c1 += a[4 * l + 1] * x[l];
        c2 += a[4 * l + 2] * x[l]; c3 += a[4 * l + 3] * x[l];
      }
      double* c = C + j * ld + 4 * g;
      c[0] = c0; c[1] = c1; c[2] = c2; c[3] = c3;
    }
  }
}

// A residual sum of squares below this share of the reduced model's is
// recomputed from the residuals themselves: the difference of the two sums
// of squares loses a factor 1 / share of relative accuracy, and at 0.1 the
// p-value keeps about 13 digits. Under the null it almost never happens
// (the fit would take 90% of the residuals' sum of squares).
static const double kCancellingShare = 0.1;

namespace {
struct Work {
  std::vector<double> C;
  arma::mat moved;     // n x p, the basis moved by one draw
  arma::vec e;         // n, the residuals of one column
  std::vector<double> residual, before;
};
}  // namespace

// The statistic of column j (coordinates c, sum of squares ee) under draw d,
// from its residuals refitted directly. The fit is taken out twice: the
// first pass leaves the rounding of its own products, which for a column far
// from 0 with little spread (a one-sample test of a large mean) is as large
// as the spread itself; that rounding lies along the moved directions (for
// sign flips it is a constant times the flipped signs), and the second pass
// takes it out. A residual sum of squares at the level of the rounding error
// of the residuals is taken as 0, so that a column without spread gets an
// infinite statistic (or 0 / 0).
namespace {
struct Parts {
  double tested;  // the tested direction's coordinate of the column
  double rss;     // the residual sum of squares of the full model
};
}  // namespace

static Parts direct_parts(const Model& model, const Draws& draws, int d, const double* c, double ee,
                          Work& work) {
  const int n = model.n, p = static_cast<int>(model.Qfull.n_cols);
  const arma::vec coordinates(c, static_cast<arma::uword>(model.r));
  work.e = model.V.n_cols > 0 ? arma::vec(model.V * coordinates) : coordinates;
  const double* e = work.e.memptr();
  work.moved.set_size(n, p);
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < n; ++i) work.moved(i, k) = moved(model, draws, d, k, i);
  work.residual.assign(e, e + n);
  work.before.resize(n);
  double tested = 0;
  for (int pass = 0; pass < 2; ++pass) {
    work.before = work.residual;
    for (int k = 0; k < p; ++k) {
      double u = 0;
      for (int i = 0; i < n; ++i) u += work.moved(i, k) * work.before[i];
      if (k == 0) tested += u;
      for (int i = 0; i < n; ++i) work.residual[i] -= work.moved(i, k) * u;
    }
  }
  double rss = 0;
  for (double r : work.residual) rss += r * r;
  const double rounding = n * std::numeric_limits<double>::epsilon();
  if (rss <= rounding * rounding * ee) rss = 0;
  return {tested, rss};
}

// Rows row0 .. row0 + draws.count - 1 of P (B rows) for the columns of block
// `block` (`width` columns each): p-values, or the statistics themselves
// without `dist`. With `variances`, the tested coordinates instead (the
// statistics' numerators), and the residual variances into `variances`
// (draws.count x m, column-major).
static void fill_block(const Model& model, const Draws& draws, const std::vector<double>& packed,
                       int groups, const TDistribution* dist, Alternative alt, double* P,
                       std::size_t B, std::size_t row0, std::size_t block, int width, Work& work,
                       double* variances) {
  const std::size_t j0 = block * width;
  const int cols = static_cast<int>(std::min<std::size_t>(width, model.m - j0));
  const std::size_t ld = static_cast<std::size_t>(groups) * 4;
  work.C.resize(ld * cols);
  multiply_block(packed, groups, model.r, model.E + j0 * model.r, cols, work.C.data());
  for (int jj = 0; jj < cols; ++jj) {
    const std::size_t j = j0 + jj;
    const double* e = model.E + j * model.r;
    double ee = 0;
    for (int i = 0; i < model.r; ++i) ee += e[i] * e[i];
    // a column of zeros skips the recomputation: its statistics are 0 / 0
    const double tiny = ee > 0 ? kCancellingShare * ee : -1;
    double* out = P + j * B + row0;
    const double* u = work.C.data() + jj * ld;
    for (int d = 0; d < draws.count; ++d, u += model.K) {
      double fit = 0;
      for (int k = 0; k < model.K; ++k) fit += u[k] * u[k];
      Parts parts{u[0], ee - fit};
      if (parts.rss <= tiny) parts = direct_parts(model, draws, d, e, ee, work);
      if (variances != nullptr) {
        out[d] = parts.tested;
        variances[j * draws.count + d] = parts.rss / model.df;
      } else {
        out[d] = parts.tested / std::sqrt(parts.rss / model.df);
      }
    }
    if (dist != nullptr) t_pvalues_in_place(*dist, alt, out, static_cast<std::size_t>(draws.count));
  }
}

// ---- The residuals of the reduced model ----

// A column that is not constant but whose range spans fewer than this many
// steps of the doubles at its largest magnitude (a range below about 2^-44
// of its size, or values so small that the doubles hold them with fewer
// bits) has fewer than 9 bits left for its variation: its statistics would
// be made of the rounding of the data to doubles, and it is refused.
static const double kResolvedSteps = 512;

// Scales the n values at x by the power of two that brings their largest
// magnitude into [1/2, 1): exact, and no statistic changes, but sums of
// squares can no longer overflow or underflow whatever the data's units.
// Returns the exponent taken out (0 for a column of zeros).
static int scale_to_unit(double* x, int n) {
  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(x[i]));
  if (largest == 0) return 0;
  int exponent = 0;
  std::frexp(largest, &exponent);
  // a product with a power of two is exact, and faster than ldexp(); the
  // power is taken in two halves where one would not be a normal double
  const int half = -exponent / 2;
  const double first = std::ldexp(1.0, half), second = std::ldexp(1.0, -exponent - half);
  if (std::abs(exponent) < 1000) {
    const double factor = first * second;
    for (int i = 0; i < n; ++i) x[i] *= factor;
  } else {
    for (int i = 0; i < n; ++i) x[i] = x[i] * first * second;
  }
  return exponent;
}

// Column x of the data as the compiled code works on it, into c (r numbers):
// scaled to magnitudes below 1, with `centre` its mean taken out and scaled
// again, then as coordinates in V (n x r, orthonormal), or as it is when V
// has no columns (r = n). Centring changes nothing when V is orthogonal to
// the constants, but the mean of the scaled values is within a factor 2 of
// every value of a column far from 0 with little spread, so each difference
// is exact and the offset leaves no rounding behind. What is left of a
// column that the reduced model fits exactly is rounding error, and is made
// 0. `scale` gets the sum of the exponents taken out: the column of c is
// the data's times 2^-scale. Returns false, leaving c as it is, for a column
// whose range doubles do not resolve (see kResolvedSteps).
static bool prepare_column(const double* x, int n, const arma::mat& V, bool centre, double* c,
                           std::vector<double>& y, int& scale) {
  y.assign(x, x + n);
  const int exponent = scale_to_unit(y.data(), n);
  scale = exponent;
  const auto bounds = std::minmax_element(y.begin(), y.end());
  const double range = *bounds.second - *bounds.first;
  // the spacing of the doubles below 1, or of the subnormal numbers the data
  // came as, in the scaled units
  const double step = std::max(std::ldexp(1.0, -53), std::ldexp(std::numeric_limits<double>::denorm_min(), -exponent));
  if (range > 0 && range < kResolvedSteps * step) return false;
  if (centre) {
    double mean = 0;
    for (double v : y) mean += v;
    mean /= n;
    for (double& v : y) v -= mean;
    scale += scale_to_unit(y.data(), n);
  }
  if (V.n_cols == 0) {
    std::copy(y.begin(), y.end(), c);
    return true;
  }
  double size = 0;
  for (double v : y) size += v * v;
  double left = 0;
  for (arma::uword l = 0; l < V.n_cols; ++l) {
    const double* v = V.colptr(l);
    double u = 0;
    for (int i = 0; i < n; ++i) u += v[i] * y[i];
    c[l] = u;
    left += u * u;
  }
  const double rounding = n * std::numeric_limits<double>::epsilon();
  if (left <= rounding * rounding * size) std::fill(c, c + V.n_cols, 0.0);
  return true;
}

// ---- Entry points ----

void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(2) << 20;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge - 1) / huge * huge, end = (start + bytes) / huge * huge;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

Model make_model(const double* E, int rows, std::size_t columns, const arma::mat& Q, int moving,
                 const arma::mat& V) {
  const int n = static_cast<int>(Q.n_rows);
  const int r = V.n_cols > 0 ? static_cast<int>(V.n_cols) : n;
  if (rows != r || (V.n_cols > 0 && static_cast<int>(V.n_rows) != n))
    throw std::invalid_argument("E must have one row per column of V, or per subject without V");
  if (moving < 1 || moving > static_cast<int>(Q.n_cols))
    throw std::invalid_argument("the moving directions must be among the basis's columns");
  if (static_cast<int>(Q.n_cols) >= n) throw std::invalid_argument("the model must leave at least one degree of freedom");
  return Model{E, n, r, columns, Q, V, moving, n - static_cast<int>(Q.n_cols)};
}

// The statistics (with a TDistribution, their p-values) of `batch` for every
// column of the model, into the rows row0 .. row0 + batch.count - 1 of the
// B-row matrix at out, on `threads` threads.
static void fill_rows(const Model& model, const Draws& batch, const TDistribution* dist, Alternative alt,
                      double* out, std::size_t B, std::size_t row0, int threads, const Interrupt& poll,
                      double* variances = nullptr) {
  if (batch.count == 0 || model.m == 0) return;
  const int groups = (batch.count * model.K + 3) / 4;
  const std::vector<double> packed = packed_rows(model, batch, groups);
  // blocks of columns whose products hold about 2^14 numbers, in steps of 4
  const int width = std::max(4, 16384 / (4 * groups) / 4 * 4);
  const std::size_t blocks = (model.m + width - 1) / width;
  std::vector<Work> spaces(static_cast<std::size_t>(std::min(threads, 256)));
  // The blocks are computed by a team of helper threads while the calling
  // thread polls: a batch of P at m = 2 x 10^5 takes seconds on one thread.
  watched_for<Work>(
      static_cast<int>(blocks), threads, poll,
      [&](Work& work, int b, const Interrupt&) {
        fill_block(model, batch, packed, groups, dist, alt, out, B, row0, static_cast<std::size_t>(b), width, work,
                   variances);
      },
      &spaces);
}

void fill_pvalue_rows(const Model& model, const Draws& draws, Alternative alternative, double* P,
                      std::size_t B, std::size_t row0, int threads, const Interrupt& poll) {
  if (draws.count == 0 || model.m == 0) return;
  const std::string stage = "P from data (rows " + std::to_string(row0 + 1) + " to " +
                            std::to_string(row0 + draws.count) + ", m = " + std::to_string(model.m) + ")";
  // The batch's products, the largest allocation that depends on its size.
  const int groups = (draws.count * model.K + 3) / 4;
  const double packedBytes = static_cast<double>(groups) * 4 * model.r * sizeof(double);
  in_stage(stage, packedBytes, [&]() {
    const TDistribution dist = t_distribution(model.df);
    fill_rows(model, draws, &dist, alternative, P, B, row0, threads, poll);
  });
}

// ---- Moderated statistics ----

namespace {
// What a draw's moderated statistics need beyond each column's own numbers:
// the prior of the residual variances fitted to that draw's columns, its
// scale (or 0 where exp() leaves the doubles, see moderated_variance), and
// the t distribution of its degrees of freedom.
struct DrawPrior {
  VariancePrior prior;
  double scale;
  TDistribution dist;
};
}  // namespace

// A draw's prior from the logs of its columns' residual variances in the
// data's units: the t distribution has d0 + df degrees of freedom, at most
// the residual degrees of freedom of all the columns together.
static DrawPrior draw_prior(const Model& model, std::vector<double> logs) {
  const VariancePrior prior = variance_prior(std::move(logs), model.df);
  const double pooled = static_cast<double>(model.df) * static_cast<double>(model.m);
  const double scale = std::exp(prior.log_scale);
  return {prior, std::isfinite(scale) && scale >= std::numeric_limits<double>::min() ? scale : 0,
          t_distribution_by_density(std::min(prior.df + model.df, pooled))};
}

// The priors of the draws d0 .. d1 - 1 from their residual variances
// (`variances`, count x m): each column's variance taken back to the data's
// units through its exponent, in logs, so that no units overflow. The
// draws of a group are read together, a cache line of each column at once.
static void draw_priors(const Model& model, const std::vector<double>& variances, int count, int d0, int d1,
                        const int* exponents, std::vector<DrawPrior>& priors) {
  const int k = d1 - d0;
  std::vector<std::vector<double>> logs(static_cast<std::size_t>(k), std::vector<double>(model.m));
  const double log4 = 2 * std::log(2.0);
  for (std::size_t j = 0; j < model.m; ++j) {
    const double* v = variances.data() + j * count + d0;
    const double shift = log4 * exponents[j];
    for (int d = 0; d < k; ++d) logs[d][j] = std::log(v[d]) + shift;
  }
  for (int d = 0; d < k; ++d) priors[d0 + d] = draw_prior(model, std::move(logs[d]));
}

// The moderated variance of a column with residual variance s2 and exponent
// `scale`, in that column's units: the prior's scale taken to them, or with
// d0 finite the mean of the two weighted by their degrees of freedom.
// `factor` is 2^(-2 scale), or 0 where that is not a normal double; a scale
// past the doubles in the data's units, or such a factor, is taken to the
// column's units through logs.
static double moderated_variance(const DrawPrior& draw, int df, double s2, double factor, int scale) {
  const double s0 = draw.scale > 0 && factor > 0 ? draw.scale * factor
                                                 : std::exp(draw.prior.log_scale - 2 * std::log(2.0) * scale);
  if (std::isinf(draw.prior.df)) return s0;
  return (draw.prior.df * s0 + df * s2) / (draw.prior.df + df);
}

// The moderated t statistics of the draws into rows row0 .. of P, and with
// `as_pvalues` their p-values in their place.
static void moderated_rows(const Model& model, const Draws& draws, const int* exponents, Alternative alternative,
                           double* P, std::size_t B, std::size_t row0, int threads, const Interrupt& poll,
                           bool as_pvalues) {
  if (draws.count == 0 || model.m == 0) return;
  const std::string stage = "moderated P from data (rows " + std::to_string(row0 + 1) + " to " +
                            std::to_string(row0 + draws.count) + ", m = " + std::to_string(model.m) + ")";
  const int count = draws.count;
  const double batchBytes = static_cast<double>(count) * static_cast<double>(model.m) * sizeof(double);
  in_stage(stage, batchBytes, [&]() {
    // the numerators into P's rows, the residual variances beside them
    std::vector<double> variances(static_cast<std::size_t>(count) * model.m);
    fill_rows(model, draws, nullptr, alternative, P, B, row0, threads, poll, variances.data());
    // each draw's prior from all its columns
    std::vector<DrawPrior> priors(static_cast<std::size_t>(count));
    const int group = 8;
    watched_for<int>((count + group - 1) / group, threads, poll, [&](int&, int g, const Interrupt&) {
      draw_priors(model, variances, count, g * group, std::min(count, (g + 1) * group), exponents, priors);
    });
    // then each column's moderated statistics and their p-values
    const int chunk = 256;
    const int chunks = static_cast<int>((model.m + chunk - 1) / chunk);
    // draw by draw within a chunk of columns, so that one draw's table
    // serves the whole chunk
    watched_for<std::vector<double>>(chunks, threads, poll, [&](std::vector<double>& t, int c, const Interrupt&) {
      const std::size_t begin = static_cast<std::size_t>(c) * chunk;
      const std::size_t width = std::min(model.m, begin + chunk) - begin;
      std::vector<double> factors(width);
      for (std::size_t jj = 0; jj < width; ++jj) {
        const int scale = exponents[begin + jj];
        factors[jj] = std::abs(scale) < 500 ? std::ldexp(1.0, -2 * scale) : 0;
      }
      t.resize(width);
      for (int d = 0; d < count; ++d) {
        for (std::size_t jj = 0; jj < width; ++jj) {
          const std::size_t j = begin + jj;
          const double s2 = moderated_variance(priors[d], model.df, variances[j * count + d], factors[jj], exponents[j]);
          t[jj] = P[j * B + row0 + d] / std::sqrt(s2);
        }
        if (as_pvalues) t_pvalues_in_place(priors[d].dist, alternative, t.data(), width);
        for (std::size_t jj = 0; jj < width; ++jj) P[(begin + jj) * B + row0 + d] = t[jj];
      }
    });
  });
}

void fill_moderated_rows(const Model& model, const Draws& draws, const int* exponents, Alternative alternative,
                         double* P, std::size_t B, std::size_t row0, int threads, const Interrupt& poll) {
  moderated_rows(model, draws, exponents, alternative, P, B, row0, threads, poll, true);
}

void fill_moderated_statistics(const Model& model, const Draws& draws, const int* exponents, double* out,
                               int threads, const Interrupt& poll) {
  moderated_rows(model, draws, exponents, Alternative::two_sided, out, static_cast<std::size_t>(draws.count), 0,
                 threads, poll, false);
}

void fill_statistics(const Model& model, const Draws& draws, double* out, int threads,
                     const Interrupt& poll) {
  fill_rows(model, draws, nullptr, Alternative::two_sided, out, static_cast<std::size_t>(draws.count), 0,
            threads, poll);
}

int coordinate_rows(int n, const arma::mat& V) {
  if (V.n_cols > 0 && static_cast<int>(V.n_rows) != n) throw std::invalid_argument("V must have one row per subject");
  return V.n_cols > 0 ? static_cast<int>(V.n_cols) : n;
}

std::vector<int> prepare_columns(const double* X, int n, int m, const arma::mat& V, bool centre,
                                 double* E, int threads, const Interrupt& poll, int* exponents) {
  const int r = coordinate_rows(n, V);
  std::vector<char> resolved(static_cast<std::size_t>(m), 1);
  const int chunk = 1024;
  watched_for<std::vector<double>>((m + chunk - 1) / chunk, threads, poll,
                                    [&](std::vector<double>& y, int c, const Interrupt&) {
    for (int j = c * chunk; j < std::min(m, (c + 1) * chunk); ++j) {
      int scale = 0;
      resolved[j] = prepare_column(X + static_cast<std::size_t>(j) * n, n, V, centre,
                                   E + static_cast<std::size_t>(j) * r, y, scale);
      if (exponents != nullptr) exponents[j] = scale;
    }
  });
  std::vector<int> unresolved;
  for (int j = 0; j < m; ++j)
    if (!resolved[j]) unresolved.push_back(j);
  return unresolved;
}

std::vector<double> t_pvalues(const std::vector<double>& t, int df, Alternative alternative,
                              int threads, const Interrupt& poll) {
  const TDistribution dist = t_distribution(df);
  std::vector<double> values(t);
  const std::size_t chunk = 4096;
  const std::size_t chunks = (values.size() + chunk - 1) / chunk;
  watched_for<int>(static_cast<int>(chunks), threads, poll, [&](int&, int c, const Interrupt&) {
    const std::size_t begin = static_cast<std::size_t>(c) * chunk;
    t_pvalues_in_place(dist, alternative, values.data() + begin, std::min(chunk, values.size() - begin));
  });
  return values;
}

}  // namespace corvel
