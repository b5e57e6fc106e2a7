// P from data: the t distribution's tail probability, and the t statistics
// of one coefficient of a linear model for a batch of relabellings or sign
// flips of the subjects, written as p-values into rows of P in place.
#include "internal.h"

#include <boost/math/special_functions/beta.hpp>

#include <stdexcept>

// ---- The t distribution's tail ----

// Boost.Math without promotion to long double (ten times slower, no more
// accurate against R's pt() here) and with every error policy set to return
// a value: this code runs in threads, where nothing may throw to R.
namespace {
using namespace boost::math::policies;
using QuietDouble =
    policy<promote_double<false>, domain_error<ignore_error>, pole_error<ignore_error>,
           overflow_error<ignore_error>, underflow_error<ignore_error>,
           evaluation_error<ignore_error>, rounding_error<ignore_error>>;
}  // namespace

enum class Alternative { two_sided, greater, less };

static Alternative match_alternative(const std::string& alternative) {
  if (alternative == "two.sided") return Alternative::two_sided;
  if (alternative == "greater") return Alternative::greater;
  if (alternative == "less") return Alternative::less;
  throw std::invalid_argument("'alternative' must be \"two.sided\", \"greater\" or \"less\"; got \"" +
                              alternative + "\"");
}

// Degrees of freedom up to which the closed forms are used; beyond, their
// ceil(df / 2) terms cost more than the incomplete beta function and their
// rounding error grows past 4e-13.
static const int kClosedFormMaxDf = 100;
// The closed form computes the tail as 1 minus a sum, which loses about
// eps / q of relative accuracy at tail probability q; below this q (an
// error of at most 1e-13 for the degrees of freedom above) other forms take over.
static const double kClosedFormMinTail = 0.005;
// The tail series gains a factor z = df / (df + t^2) per term: up to 0.8
// it needs at most about 170 terms.
static const double kSeriesMaxZ = 0.8;

// The tail probability q(a) = P(|T| >= a) of Student's t with `df` degrees
// of freedom, for integer df, written with c^2 = z = df / (df + a^2) and
// s^2 = 1 - z. With k = floor(df / 2) and the weights
//   odd df:  w_0 = 1, w_{j+1} = w_j (2j + 2) / (2j + 3),
//   even df: w_0 = 1, w_{j+1} = w_j (2j + 1) / (2j + 2),
// the closed forms are (for odd df, atan(sqrt(df) / a) is the angle whose
// sine is c)
//   odd df:  q = (2 / pi) (atan(sqrt(df) / a) - s c sum_{j<k} w_j z^j),
//   even df: q = 1 - s sum_{j<k} w_j z^j,
// and the same sums continued to infinity equal the subtracted terms, so the
// tail is also the series of positive terms
//   q = K s c^df sum_{j>=k} w_j z^(j-k),  K = 2 / pi (odd), 1 (even),
// accurate far in the tail, where the closed forms cancel.
struct TDistribution {
  int df = 0;
  bool closed = false;        // df <= kClosedFormMaxDf
  bool odd = false;
  std::vector<double> weights;  // w_0 .. w_{k-1}
  double tailWeight = 1;        // w_k
  double sqrtDf = 0;
  double bodyMax = -1;    // the closed form serves |t| <= bodyMax
  double seriesMin = 0;   // the series serves |t| >= seriesMin (between: Boost)
};

static double horner(const std::vector<double>& w, double z) {
  double sum = 0;
  for (std::size_t j = w.size(); j-- > 0;) sum = sum * z + w[j];
  return sum;
}

// The closed form at a >= 0, given the sum of the weights at z.
static double closed_form(const TDistribution& d, double a, double sum) {
  const double h = std::sqrt(d.df + a * a);
  const double s = a / h;
  if (d.odd) return (2 / M_PI) * (std::atan(d.sqrtDf / a) - s * (d.sqrtDf / h) * sum);
  return 1 - s * sum;
}

static double boost_tail(const TDistribution& d, double a) {
  const double df = d.df, a2 = a * a;
  if (df > a2) return boost::math::ibetac(0.5, df / 2, a2 / (df + a2), QuietDouble());
  return boost::math::ibeta(df / 2, 0.5, df / (df + a2), QuietDouble());
}

// The series of positive terms, for a > 0 (a * a may overflow).
static double tail_series(const TDistribution& d, double a) {
  const double df = d.df, a2 = a * a;
  const double u2 = df / a2;  // 0 once a * a overflows
  const double s = 1 / std::sqrt(1 + u2);
  const double logZ = std::isfinite(a2) ? -std::log1p(a2 / df) : std::log(df) - 2 * std::log(a);
  const double z = std::exp(logZ);
  const double lead = std::exp(0.5 * df * logZ);  // c^df
  const int k = static_cast<int>(d.weights.size());
  double term = 1, sum = 1;
  for (int j = k; j < k + 100000; ++j) {
    term *= d.odd ? z * (2.0 * j + 2) / (2.0 * j + 3) : z * (2.0 * j + 1) / (2.0 * j + 2);
    sum += term;
    // the ratios of the terms increase towards z, so what is left is below term z / (1 - z)
    if (term * z <= 1e-17 * (1 - z) * sum) break;
  }
  return (d.odd ? 2 / M_PI : 1.0) * d.tailWeight * s * lead * sum;
}

// q(a) for an a the closed form does not serve: NaN, infinite, in the tail.
static double tail_outside_body(const TDistribution& d, double a) {
  if (std::isnan(a)) return a;
  if (std::isinf(a)) return 0;
  if (!d.closed || a < d.seriesMin) return boost_tail(d, a);
  return tail_series(d, a);
}

static TDistribution t_distribution(int df) {
  if (df < 1) throw std::invalid_argument("the degrees of freedom must be at least 1; got " + std::to_string(df));
  TDistribution d;
  d.df = df;
  d.sqrtDf = std::sqrt(static_cast<double>(df));
  d.closed = df <= kClosedFormMaxDf;
  if (!d.closed) return d;
  d.odd = df % 2 == 1;
  const int k = df / 2;
  double w = 1;
  for (int j = 0; j < k; ++j) {
    d.weights.push_back(w);
    w *= d.odd ? (2.0 * j + 2) / (2.0 * j + 3) : (2.0 * j + 1) / (2.0 * j + 2);
  }
  d.tailWeight = w;
  d.seriesMin = std::sqrt(df * (1 - kSeriesMaxZ) / kSeriesMaxZ);
  if (d.odd && k == 0) {
    // df = 1: q = (2 / pi) atan(1 / a), nothing cancels
    d.bodyMax = std::numeric_limits<double>::max();
    return d;
  }
  // the |t| where the closed form reaches kClosedFormMinTail (it decreases in |t|)
  double lo = 0, hi = 1e4;
  for (int it = 0; it < 100; ++it) {
    const double mid = 0.5 * (lo + hi);
    const double z = df / (df + mid * mid);
    if (closed_form(d, mid, horner(d.weights, z)) > kClosedFormMinTail) lo = mid;
    else hi = mid;
  }
  d.bodyMax = lo;
  return d;
}

// Turns the `count` statistics at v into p-values in place: P(T >= t) for
// "greater", P(T <= t) for "less", P(|T| >= |t|) for "two.sided"; a NaN
// statistic (0 / 0) gets 1. Every p-value of P goes through this function,
// and each value's result depends on that value alone. The values are taken
// in chunks, so that the sums of the closed form run across a chunk one
// weight at a time rather than as one long chain per value.
static void t_pvalues_in_place(const TDistribution& d, Alternative alt, double* v,
                               std::size_t count) {
  const std::size_t chunk = 64;
  double a[chunk], z[chunk], sum[chunk];
  const int k = static_cast<int>(d.weights.size());
  for (std::size_t c0 = 0; c0 < count; c0 += chunk) {
    const std::size_t len = std::min(chunk, count - c0);
    for (std::size_t i = 0; i < chunk; ++i) {
      a[i] = i < len ? std::fabs(v[c0 + i]) : 0;
      // values the closed form does not serve get z = 0, which no one reads
      z[i] = a[i] <= d.bodyMax ? d.df / (d.df + a[i] * a[i]) : 0;
      sum[i] = k > 0 ? d.weights[k - 1] : 0;
    }
    for (int j = k - 2; j >= 0; --j) {
      const double w = d.weights[j];
      for (std::size_t i = 0; i < chunk; ++i) sum[i] = sum[i] * z[i] + w;
    }
    for (std::size_t i = 0; i < len; ++i) {
      const double t = v[c0 + i];
      double q = a[i] <= d.bodyMax ? closed_form(d, a[i], sum[i]) : tail_outside_body(d, a[i]);
      if (std::isnan(q)) {
        v[c0 + i] = 1;
        continue;
      }
      q = std::min(q, 1.0);
      double p = q;
      if (alt == Alternative::greater) p = t > 0 ? q / 2 : 1 - q / 2;
      if (alt == Alternative::less) p = t < 0 ? q / 2 : 1 - q / 2;
      v[c0 + i] = p;
    }
  }
}

// ---- The statistics of a batch ----

// The linear model of every column: E (n x m, column-major) holds the
// residuals of the reduced model (the data when it is empty), Qfull (n x p)
// an orthonormal basis of the full model's columns with the tested direction
// first, and its first K columns are the tested direction and the nuisance
// directions that relabelling can move (a direction constant within
// exchangeability blocks and in the reduced model gives 0 with residuals
// relabelled within blocks). For a relabelling sigma of the subjects or sign
// flips S of them, the statistic is that of the model fitted to E with the
// rows of the basis relabelled (q[sigma[i]]) or flipped (s_i q[i]): the same
// as refitting the full model to the fitted values plus the residuals moved.
struct Model {
  const double* E;
  int n;
  std::size_t m;
  arma::mat Qfull;
  int K;
  int df;
};

// The draws of one batch: column d of `relabel` (0-based subjects) or of
// `signs`, for d in 0..count-1.
struct Draws {
  const int* relabel = nullptr;
  const double* signs = nullptr;
  int count = 0;
};

// Direction k of the basis as draw d moves it: its entry at subject i.
static double moved(const Model& model, const Draws& draws, int d, int k, int i) {
  const std::size_t at = static_cast<std::size_t>(d) * model.n + i;
  if (draws.relabel != nullptr) return model.Qfull(draws.relabel[at], k);
  return draws.signs[at] * model.Qfull(i, k);
}

// A (rows x n) packed four rows at a time: packed[(g * n + l) * 4 + r] =
// A(4 g + r, l), where row d * K + k of A is direction k moved by draw d,
// and the rows past count * K are 0.
static std::vector<double> packed_rows(const Model& model, const Draws& draws, int groups) {
  std::vector<double> packed(static_cast<std::size_t>(groups) * 4 * model.n, 0.0);
  for (int d = 0; d < draws.count; ++d)
    for (int k = 0; k < model.K; ++k) {
      const int row = d * model.K + k;
      for (int l = 0; l < model.n; ++l)
        packed[(static_cast<std::size_t>(row / 4) * model.n + l) * 4 + row % 4] =
            moved(model, draws, d, k, l);
    }
  return packed;
}

// C = A E(:, 0 .. cols - 1) with E pointing at the block's first column;
// C is column-major with 4 * groups rows. Every entry is summed over l in
// order by one accumulator, in the 4 x 4 tiles as in the last columns, so
// its value does not depend on where its column falls in a block.
static void multiply_block(const std::vector<double>& packed, int groups, int n, const double* E,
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

struct Work {
  std::vector<double> C;
  arma::mat moved;     // n x p, the basis moved by one draw
  std::vector<double> residual;
};

// The statistic of column e (n values, sum of squares ee) under draw d, from
// the residuals refitted directly. A residual sum of squares at the level of
// the rounding error of e is taken as 0, so that a column without spread
// gets an infinite statistic (or 0 / 0).
static double direct_statistic(const Model& model, const Draws& draws, int d, const double* e,
                               double ee, Work& work) {
  const int n = model.n, p = static_cast<int>(model.Qfull.n_cols);
  work.moved.set_size(n, p);
  for (int k = 0; k < p; ++k)
    for (int i = 0; i < n; ++i) work.moved(i, k) = moved(model, draws, d, k, i);
  work.residual.assign(e, e + n);
  double tested = 0;
  for (int k = 0; k < p; ++k) {
    double u = 0;
    for (int i = 0; i < n; ++i) u += work.moved(i, k) * e[i];
    if (k == 0) tested = u;
    for (int i = 0; i < n; ++i) work.residual[i] -= work.moved(i, k) * u;
  }
  double rss = 0;
  for (double r : work.residual) rss += r * r;
  const double rounding = n * std::numeric_limits<double>::epsilon();
  if (rss <= rounding * rounding * ee) rss = 0;
  return tested / std::sqrt(rss / model.df);
}

// Rows row0 .. row0 + draws.count - 1 of P (B rows) for the columns of block
// `block` (`width` columns each).
static void fill_block(const Model& model, const Draws& draws, const std::vector<double>& packed,
                       int groups, const TDistribution& dist, Alternative alt, double* P,
                       std::size_t B, std::size_t row0, std::size_t block, int width, Work& work) {
  const std::size_t j0 = block * width;
  const int cols = static_cast<int>(std::min<std::size_t>(width, model.m - j0));
  const std::size_t ld = static_cast<std::size_t>(groups) * 4;
  work.C.resize(ld * cols);
  multiply_block(packed, groups, model.n, model.E + j0 * model.n, cols, work.C.data());
  for (int jj = 0; jj < cols; ++jj) {
    const std::size_t j = j0 + jj;
    const double* e = model.E + j * model.n;
    double ee = 0;
    for (int i = 0; i < model.n; ++i) ee += e[i] * e[i];
    // a column of zeros skips the recomputation: its statistics are 0 / 0
    const double tiny = ee > 0 ? kCancellingShare * ee : -1;
    double* out = P + j * B + row0;
    const double* u = work.C.data() + jj * ld;
    for (int d = 0; d < draws.count; ++d, u += model.K) {
      double fit = 0;
      for (int k = 0; k < model.K; ++k) fit += u[k] * u[k];
      const double rss = ee - fit;
      out[d] = rss <= tiny ? direct_statistic(model, draws, d, e, ee, work)
                           : u[0] / std::sqrt(rss / model.df);
    }
    t_pvalues_in_place(dist, alt, out, static_cast<std::size_t>(draws.count));
  }
}

// ---- The residuals of the reduced model ----

// Column j of X minus its projection on the orthonormal columns of Z (n x r),
// into e; with `centre`, the column's mean is taken out first, which leaves
// the residuals unchanged when Z holds the constants but keeps an offset
// far from 0 out of their rounding. What is left of a column that Z fits
// exactly is rounding error, and is made 0.
static void residual_column(const double* x, int n, const arma::mat& Z, bool centre, double* e) {
  double mean = 0;
  if (centre) {
    for (int i = 0; i < n; ++i) mean += x[i];
    mean /= n;
  }
  double size = 0;
  for (int i = 0; i < n; ++i) {
    e[i] = x[i] - mean;
    size += e[i] * e[i];
  }
  for (arma::uword k = 0; k < Z.n_cols; ++k) {
    const double* z = Z.colptr(k);
    double u = 0;
    for (int i = 0; i < n; ++i) u += z[i] * e[i];
    for (int i = 0; i < n; ++i) e[i] -= z[i] * u;
  }
  double left = 0;
  for (int i = 0; i < n; ++i) left += e[i] * e[i];
  const double rounding = n * std::numeric_limits<double>::epsilon();
  if (left <= rounding * rounding * size) std::fill(e, e + n, 0.0);
}

// ---- Exported to R ----

// A B x m matrix for P, left uninitialised: the fill writes every entry.
// [[Rcpp::export(.corvel_new_P, rng = false)]]
SEXP corvel_new_P(int B, int m, SEXP colnames) {
  if (B < 1 || m < 0) throw std::invalid_argument("P must have at least one row");
  Rcpp::NumericMatrix P(Rcpp::no_init(B, m));
  if (!Rf_isNull(colnames)) P.attr("dimnames") = Rcpp::List::create(R_NilValue, colnames);
  return P;
}

// Fills rows row0 + 1 .. row0 + ncol(draws) of P in place with the p-values
// of the tested direction for each draw. Q (n x p) is the full model's
// orthonormal basis, the tested direction first and the `moving` directions
// that the draws can move next (see Model); a column of `draws` holds a
// relabelling of the subjects (integers in 1..n) or their signs (doubles).
// E (n x m) is read in place, and P must be a double matrix that nothing
// else refers to.
// [[Rcpp::export(.corvel_fill_rows, rng = false)]]
void corvel_fill_rows(SEXP P, int row0, SEXP E, const arma::mat& Q, int moving, SEXP draws,
                      const std::string& alternative, int threads) {
  check_threads(threads);
  const Alternative alt = match_alternative(alternative);
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P)) throw std::invalid_argument("P must be a double matrix");
  if (TYPEOF(E) != REALSXP || !Rf_isMatrix(E)) throw std::invalid_argument("E must be a double matrix");
  if (!Rf_isMatrix(draws) || (TYPEOF(draws) != INTSXP && TYPEOF(draws) != REALSXP))
    throw std::invalid_argument("the draws must be an integer or double matrix");
  const int n = Rf_nrows(E);
  const std::size_t m = static_cast<std::size_t>(Rf_ncols(E));
  const std::size_t B = static_cast<std::size_t>(Rf_nrows(P));
  const int count = Rf_ncols(draws);
  if (static_cast<std::size_t>(Rf_ncols(P)) != m) throw std::invalid_argument("P and E must have as many columns");
  if (row0 < 0 || static_cast<std::size_t>(row0) + count > B) throw std::invalid_argument("the rows to fill must lie in P");
  if (Rf_nrows(draws) != n || static_cast<int>(Q.n_rows) != n)
    throw std::invalid_argument("the draws and the basis must have one row per subject");
  if (moving < 1 || moving > static_cast<int>(Q.n_cols))
    throw std::invalid_argument("the moving directions must be among the basis's columns");
  if (static_cast<int>(Q.n_cols) >= n) throw std::invalid_argument("the model must leave at least one degree of freedom");

  std::vector<int> relabel;
  Draws batch;
  batch.count = count;
  if (TYPEOF(draws) == INTSXP) {
    const int* at = INTEGER(draws);
    relabel.resize(static_cast<std::size_t>(n) * count);
    for (std::size_t i = 0; i < relabel.size(); ++i) {
      if (at[i] == NA_INTEGER || at[i] < 1 || at[i] > n) throw std::invalid_argument("a relabelling must hold subjects 1..n");
      relabel[i] = at[i] - 1;
    }
    batch.relabel = relabel.data();
  } else {
    batch.signs = REAL(draws);
  }
  if (count == 0 || m == 0) return;

  Model model{REAL(E), n, m, Q, moving, n - static_cast<int>(Q.n_cols)};
  const TDistribution dist = t_distribution(model.df);
  const int groups = (count * model.K + 3) / 4;
  const std::vector<double> packed = packed_rows(model, batch, groups);
  // blocks of columns whose products hold about 2^14 numbers, in steps of 4
  const int width = std::max(4, 16384 / (4 * groups) / 4 * 4);
  const std::size_t blocks = (m + width - 1) / width;
  double* out = REAL(P);
  std::vector<Work> spaces(static_cast<std::size_t>(std::min(threads, 256)));
  parallel_for<Work>(
      static_cast<int>(blocks), threads,
      [&](Work& work, int b) {
        fill_block(model, batch, packed, groups, dist, alt, out, B, static_cast<std::size_t>(row0),
                   static_cast<std::size_t>(b), width, work);
      },
      &spaces);
}

// The residuals of the columns of X (n x m, read in place) under the model
// spanned by the orthonormal columns of Z, with the dimnames of X.
// [[Rcpp::export(.corvel_residuals, rng = false)]]
SEXP corvel_residuals(SEXP X, const arma::mat& Z, bool centre, int threads) {
  check_threads(threads);
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) throw std::invalid_argument("X must be a double matrix");
  const int n = Rf_nrows(X), m = Rf_ncols(X);
  if (static_cast<int>(Z.n_rows) != n) throw std::invalid_argument("Z must have one row per subject");
  Rcpp::NumericMatrix E(Rcpp::no_init(n, m));
  E.attr("dimnames") = Rf_getAttrib(X, R_DimNamesSymbol);
  const double* x = REAL(X);
  double* e = REAL(E);
  const int chunk = 1024;
  parallel_for<int>((m + chunk - 1) / chunk, threads, [&](int&, int c) {
    for (int j = c * chunk; j < std::min(m, (c + 1) * chunk); ++j)
      residual_column(x + static_cast<std::size_t>(j) * n, n, Z, centre, e + static_cast<std::size_t>(j) * n);
  });
  return E;
}

// The p-values of the statistics t with df degrees of freedom, as P gets
// them.
// [[Rcpp::export(.corvel_t_pvalues, rng = false)]]
Rcpp::NumericVector corvel_t_pvalues(const Rcpp::NumericVector& t, int df,
                                     const std::string& alternative, int threads = 1) {
  check_threads(threads);
  const Alternative alt = match_alternative(alternative);
  const TDistribution dist = t_distribution(df);
  std::vector<double> values(t.begin(), t.end());
  const std::size_t chunk = 4096;
  const std::size_t chunks = (values.size() + chunk - 1) / chunk;
  parallel_for<int>(static_cast<int>(chunks), threads, [&](int&, int c) {
    const std::size_t begin = static_cast<std::size_t>(c) * chunk;
    t_pvalues_in_place(dist, alt, values.data() + begin, std::min(chunk, values.size() - begin));
  });
  Rcpp::NumericVector p(values.begin(), values.end());
  p.attr("dim") = t.attr("dim");
  return p;
}
