// Calibration: the minimal lambda of every row of P, and the calibrated
// lambda of the hypotheses that remain when a set is left out.
#include "Corvel.h"
#include "internal.h"

#include <boost/math/special_functions/beta.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <queue>
#include <sstream>
#include <stdexcept>

namespace corvel {

int calibration_position(int B, double alpha, Calibration calibration) {
  const int d = static_cast<int>(std::floor(static_cast<double>(B) * alpha));
  return calibration == Calibration::rejection ? d - 1 : d;
}

// The least number of rows n with floor(n alpha) >= 1, by the arithmetic of
// calibration_position: 1 / alpha rounded up, then moved by the rounding of
// n * alpha. Infinite for alpha = 0.
static double rows_needed(double alpha) {
  if (!(alpha > 0)) return kInf;
  double n = std::ceil(1 / alpha);
  while (n > 1 && std::floor((n - 1) * alpha) >= 1) n -= 1;
  while (std::floor(n * alpha) < 1) n += 1;
  return n;
}

std::string no_rejection_message(int B, double alpha) {
  std::ostringstream msg;
  msg << "with B = " << B << " rows of 'P' and alpha = " << alpha
      << ", B * alpha < 1: the test can reject nothing, so every bound would be 0; ";
  const double needed = rows_needed(alpha);
  if (std::isinf(needed)) {
    msg << "no number of rows suffices with alpha = 0: use alpha > 0";
  } else {
    msg << "alpha = " << alpha << " needs at least B = ";
    if (needed < 9e15)
      msg << static_cast<std::int64_t>(needed);
    else
      msg << needed;
    msg << " rows";
  }
  return msg.str();
}

// The value at 0-based position d counted from the smallest, or from the
// largest.
static double order_statistic(std::vector<double>& values, int d, bool fromTop) {
  if (fromTop) {
    std::sort(values.begin(), values.end(), std::greater<double>());
  } else {
    std::sort(values.begin(), values.end());
  }
  return values.at(static_cast<std::size_t>(d));
}

double calibrated_lambda(const std::vector<double>& minL, double alpha, int B,
                         Calibration calibration, bool fromTop) {
  const int d = calibration_position(B, alpha, calibration);
  if (d < 0) throw std::invalid_argument(no_rejection_message(B, alpha));
  std::vector<double> sorted = minL;
  return order_statistic(sorted, d, fromTop);
}

// Rows between two interrupt checks: a row walk is short for "simes" and
// costs up to m distribution functions for the other families.
static int rows_per_poll(bool simes) { return simes ? 256 : 8; }

// Work space of one thread: a row's values in walking order.
struct RowValues {
  std::vector<double> x;
};

// ---- "beta" row walks ----

// The value at rank k, I_p(k, n - k + 1), is P(Binomial(n, p) >= k): it
// falls as k grows and rises with p. Both bounds below rest on that; Boost's
// relative error (far below 1e-12 for these arguments) is covered by the
// margins, so a skipped rank can never hold a value below the minimum.
//
// Every median of Binomial(n, p) lies in [floor(np), ceil(np)], so for
// k <= floor(np) the value is at least 1/2, above kBelowHalf.
static const double kBelowHalf = 0.4999;
// A rank-b value at the smallest p-value of a block is at most every value
// of the block up to rank b; it clears the block when it is clearly not
// below the minimum. Subnormal values carry no relative accuracy.
static const double kBlockMargin = 1e-7;
static const double kSmallestCleared = 1e-290;

static double beta_at(double p, int k, int delta, int n) {
  return lambda_of(Family::beta, p, k, delta, n);
}

// A lower bound of the same value that costs a small share of beta_at. It
// only screens: a rank whose bound clearly clears the minimum cannot lower
// it, so beta_at runs only where the minimum may change, and the walk
// returns exactly what beta_at over every rank gives.
//
// P(Binomial(n, p) >= k) is the sum of the probabilities of k, k + 1, ...,
// n; a partial sum of them is below it. The first term comes from Boost's
// beta density in double precision, the others by the ratio of successive
// binomial probabilities, and the sum stops once it reaches `want`, or its
// terms are negligible, or after kScreenTerms of them. Measured against
// beta_at, its rounding error stays below 1e-11 relative up to n = 2 x 10^5,
// growing about as n does: far inside kScreenMargin. Boost reports a failure
// by an exception; the bound is then 0, which screens out nothing.
static const double kScreenMargin = 1e-8;
static const int kScreenTerms = 64;

static double beta_lower(double p, int k, int n, double want) {
  using namespace boost::math::policies;
  if (!(p > 0 && p < 1)) return 0;
  double term = 0;
  try {
    term = boost::math::ibeta_derivative(static_cast<double>(k) + 1, static_cast<double>(n - k) + 1,
                                         p, policy<promote_double<false>>()) /
           (static_cast<double>(n) + 1);
  } catch (...) {
    return 0;
  }
  const double odds = p / (1 - p);
  double sum = term;
  for (int j = k; j < n && j < k + kScreenTerms && sum < want; ++j) {
    term *= static_cast<double>(n - j) / static_cast<double>(j + 1) * odds;
    if (!(term > sum * 1e-17)) break;
    sum += term;
  }
  return sum;
}

// True when a value screened as `f` is, computed exactly, at least `floor`:
// f clears floor by kScreenMargin, and is not so small that it has lost its
// relative accuracy.
static bool screened_at_least(double f, double floor) {
  return f >= kSmallestCleared && f >= floor * (1 + kScreenMargin);
}

// The walk reads the values through x(i), the i-th smallest, for i that
// never decrease: a row copied into a vector, or the remaining values of a
// row read in place.
template <typename Values>
static double beta_walk(Values& x, int n, int delta, double start, RankTally* tally) {
  double L = start;
  int next = std::max(delta, 0);  // position (rank - 1) of the first rank not yet cleared
  std::int64_t step = 1;          // ranks of the next block tried
  std::int64_t wait = 0;          // single ranks to evaluate before a block is tried again
  std::int64_t backoff = 1;
  std::int64_t evaluated = 0, screened = 0;
  const double nd = static_cast<double>(n);
  while (next < n) {
    const double xn = x(next);
    // A distribution function lies in [0, 1], and is 1 at p = 1: from a
    // p-value of 1 on no rank is below a minimum of at most 1.
    if (L <= 0 || (xn == 1 && L <= 1)) break;
    if (L <= kBelowHalf) {
      // Below n * x(next) (rounding included), so every rank k up to it has
      // k <= floor(n * x[k - 1]).
      const double reach = nd * xn * (1 - 1e-9);
      if (reach >= static_cast<double>(next) + 1) {
        next = reach >= nd ? n : static_cast<int>(reach);
        continue;
      }
    }
    if (step <= 1 || wait > 0) {
      double v = beta_lower(xn, next + 1, n, L * 2);
      ++screened;
      if (!screened_at_least(v, L)) {
        v = beta_at(xn, next + 1, delta, n);
        ++evaluated;
        if (v < L) L = v;
      }
      ++next;
      // Ranks near the minimum are taken one by one; past a clear margin
      // blocks are tried again, growing from two ranks.
      if (wait > 0) --wait;
      else step = v >= L * 2 ? 2 : 1;
      continue;
    }
    const int last = static_cast<int>(std::min<std::int64_t>(n - 1, next + step - 1));
    const double v = beta_lower(xn, last + 1, n, L * (1 + kBlockMargin) * (1 + kScreenMargin));
    ++screened;
    if (screened_at_least(v, L * (1 + kBlockMargin))) {
      next = last + 1;
      step *= 2;
      backoff = 1;
    } else {
      // A block that failed costs one bound; failures in a row wait
      // twice as long each before the next try, so they stay a small share.
      step = std::max<std::int64_t>(2, step / 4);
      wait = backoff;
      backoff *= 2;
    }
  }
  if (tally != nullptr) {
    tally->ranks += std::max(0, n - std::max(delta, 0));
    tally->evaluated += evaluated;
    tally->screened += screened;
  }
  return L;
}

double beta_row_min(const std::vector<double>& x, int n, int delta, double start,
                    RankTally* tally) {
  const auto at = [&x](int i) { return x[static_cast<std::size_t>(i)]; };
  return beta_walk(at, n, delta, start, tally);
}

static bool all_in_unit_interval(const std::vector<double>& x) {
  for (double p : x)
    if (!(p >= 0 && p <= 1)) return false;
  return true;
}

// ---- Row minima ----

// Row b of P walked in ascending order through its row order, read in place.
static double row_min_general(const RowStore& P, const RowOrders& ord, arma::uword b,
                              Family family, int delta, int m) {
  double L = kInf;
  for (int i = delta; i < m; ++i) {
    const arma::uword pos = static_cast<arma::uword>(i);
    const double pv = P.at(b, pos, order_row(ord, b)[pos]);
    const double lambda = lambda_of(family, pv, i + 1, delta, m);
    if (lambda < L) L = lambda;
  }
  return L;
}

// The same value for "beta", from the sorted row copied into x.
static double row_min_beta(const RowStore& P, const RowOrders& ord, arma::uword b, int delta,
                           int m, std::vector<double>& x) {
  if (delta < 0) return row_min_general(P, ord, b, Family::beta, delta, m);
  x.resize(static_cast<std::size_t>(m));
  const auto order = order_row(ord, b);
  for (int i = 0; i < m; ++i) {
    const arma::uword pos = static_cast<arma::uword>(i);
    x[i] = P.at(b, pos, order[pos]);
  }
  // Values outside [0, 1] are not ordered as the bounds assume, and the
  // distribution function refuses them: the plain walk reports them as before.
  if (!all_in_unit_interval(x)) return row_min_general(P, ord, b, Family::beta, delta, m);
  return beta_row_min(x, m, delta, kInf, nullptr);
}

// Walks the sorted row, jumping over ranks whose p-value meets the curve of
// the current minimum no earlier than the rank rank_of gives: their lambda
// cannot be below that minimum.
static double row_min_simes(const RowStore& P, const RowOrders& ord, arma::uword b,
                            Family family, int delta, int m) {
  if (delta >= m) return kInf;
  double L = kInf;
  int i = delta;
  while (true) {
    const arma::uword pos = static_cast<arma::uword>(i);
    const double pv = P.at(b, pos, order_row(ord, b)[pos]);
    const double lambda = lambda_of(family, pv, i + 1, delta, m);
    int next = i + 1;
    if (L >= lambda) {
      L = lambda;
    } else {
      // Position t - 1 is rank t, walked for the same reason as below.
      int t;
      if (as_int_rank(std::floor(rank_of(family, pv, L, delta, m)), t) && t - 1 > i) next = t - 1;
    }
    if (next >= m) break;
    i = next;
  }
  return L;
}

// The largest standardised count of row b over the ranks above delta (see
// hc_count): the row is rejected at every lambda up to it.
static double row_max_hc(const RowStore& P, const RowOrders& ord, arma::uword b, int delta, int m) {
  double H = -kInf;
  for (int i = std::max(delta, 0); i < m; ++i) {
    const arma::uword pos = static_cast<arma::uword>(i);
    const double pv = P.at(b, pos, order_row(ord, b)[pos]);
    H = std::max(H, hc_count(pv, i + 1, m));
  }
  return H;
}

std::vector<double> row_minima(const RowStore& P, const RowOrders& ord, Family matched,
                               const Rules& rules, int delta, const Interrupt& poll, int threads,
                               Calibration calibration) {
  const int B = static_cast<int>(P.n_rows), m = static_cast<int>(P.n_cols);
  const bool simes = simes_shortcuts(matched, rules);
  const bool fromTop = calibrated_from_top(matched, calibration);
  std::vector<double> minL(B);
  // Once per problem and over every row: a team of helper threads walks the
  // rows while the calling thread polls.
  watched_for<RowValues>(B, threads, poll, [&](RowValues& w, int b, const Interrupt&) {
    const arma::uword r = static_cast<arma::uword>(b);
    if (r >= ord.n_cols) throw std::out_of_range("Mat::row(): index out of bounds");
    if (simes)
      minL[b] = row_min_simes(P, ord, r, matched, delta, m);
    else if (fromTop)
      minL[b] = row_max_hc(P, ord, r, delta, m);
    else if (matched == Family::beta)
      minL[b] = row_min_beta(P, ord, r, delta, m, w.x);
    else
      minL[b] = row_min_general(P, ord, r, matched, delta, m);
  });
  return minL;
}

// lambda_of and rank_of as the restricted walk takes them (m = 0), with the
// simes arithmetic written out: the walk calls them at nearly every rank it
// visits, and these are the same expressions.
static inline double walk_lambda(Family family, double p, int k, int delta) {
  return family == Family::simes ? p / static_cast<double>(k - delta)
                                 : lambda_of(family, p, k, delta, 0);
}
static inline double walk_rank(Family family, double p, double lambda, int delta) {
  return family == Family::simes ? p / lambda + static_cast<double>(delta)
                                 : rank_of(family, p, lambda, delta, 0);
}

// The restricted walk over one row, with the left-out hypotheses given as
// flags over the columns and R the number that remain. It reads the row in
// place: a walk usually ends long before the row does.
//
// With `start` below +Inf the walk looks only for values below it: it returns
// the row's minimum when that is below `start`, else `start`. A smaller
// start lets it jump further along the row.
double restricted_row_min(int row, double target, const RowStore& P, const RowOrders& ord,
                          const std::vector<char>& dropped, int R, Family matched, int delta,
                          double start) {
  if (R <= delta) return 0.0;
  if (row < 0 || static_cast<arma::uword>(row) >= P.n_rows ||
      static_cast<arma::uword>(row) >= ord.n_cols)
    throw std::out_of_range("Mat::row(): index out of bounds");
  const arma::uword r = static_cast<arma::uword>(row);
  const arma::uword m = P.n_cols;
  double L = start;
  std::int64_t want = static_cast<std::int64_t>(delta) + 1;
  std::int64_t seen = 0;
  const auto order = order_row(ord, r);
  const char* out = dropped.data();
  for (arma::uword pos = 0;; ++pos) {
    // On to the position of rank `want` among the remaining hypotheses. A
    // rank at most `seen` is never reached again: the row has nothing more.
    std::int64_t ahead = want - seen;
    if (ahead <= 0) break;
    // Eight positions at a time while the rank lies beyond them: the flags
    // are 0 or 1, so the count needs no branch.
    for (; pos + 8 <= m; pos += 8) {
      int kept = 8;
      for (int u = 0; u < 8; ++u) kept -= out[order[pos + u]];
      if (kept >= ahead) break;
      ahead -= kept;
    }
    for (; pos < m; ++pos) {
      ahead -= out[order[pos]] ? 0 : 1;
      if (ahead == 0) break;
    }
    if (pos >= m) break;
    const arma::uword j = order[pos];
    const int k = static_cast<int>(want);
    const double pv = P.at(r, pos, j);
    const double lambda = walk_lambda(matched, pv, k, delta);
    std::int64_t next;
    if (L >= lambda) {
      L = lambda;
      next = static_cast<std::int64_t>(k) + 1;
    } else {
      // Rank t itself is walked: p / (t - delta) may round an ulp below L
      // when the two are equal in exact arithmetic.
      int t;
      if (!as_int_rank(std::floor(walk_rank(matched, pv, L, delta)), t)) break;
      next = std::max(static_cast<std::int64_t>(k) + 1, static_cast<std::int64_t>(t));
    }
    // Leaving hypotheses out never lowers a simes row minimum, so reaching
    // the unrestricted minimum ends the walk.
    if (L == target || next > R) break;
    seen = k;
    want = next;
  }
  return L;
}

// Row b's minimal lambda over the hypotheses not in `dropped`, ranked 1..R
// among themselves, R being the number of hypotheses of the curve.
static double restricted_row_min_general(const RowStore& P, const RowOrders& ord, arma::uword b,
                                         const std::vector<char>& dropped, Family family,
                                         int delta, int R) {
  double L = kInf;
  std::int64_t rank = 0;
  for (arma::uword pos = 0; pos < P.n_cols; ++pos) {
    const arma::uword j = order_row(ord, b)[pos];
    if (dropped[j]) continue;
    if (++rank <= delta) continue;
    const double lambda = lambda_of(family, P.at(b, pos, j), static_cast<int>(rank), delta, R);
    if (lambda < L) L = lambda;
  }
  return L;
}

// row_max_hc over the hypotheses not in `dropped`, ranked 1..R among
// themselves.
static double restricted_row_max_hc(const RowStore& P, const RowOrders& ord, arma::uword b,
                                    const std::vector<char>& dropped, int delta, int R) {
  double H = -kInf;
  std::int64_t rank = 0;
  for (arma::uword pos = 0; pos < P.n_cols; ++pos) {
    const arma::uword j = order_row(ord, b)[pos];
    if (dropped[j]) continue;
    if (++rank <= delta) continue;
    H = std::max(H, hc_count(P.at(b, pos, j), static_cast<int>(rank), R));
  }
  return H;
}

// The remaining p-values of row b in ascending order, read in place: x(i)
// is the i-th smallest value of the columns not dropped, for i that never
// decrease. Only the values the walk asks for are read from P.
struct RemainingValues {
  const RowStore& P;
  const RowOrders& ord;
  arma::uword b;
  const std::vector<char>& dropped;
  arma::uword pos = 0;  // position in the row order of the value x(i) last read
  int i = -1;
  double operator()(int want) {
    const auto row = order_row(ord, b);
    for (; i < want; ++i, ++pos)
      while (dropped[row[pos]]) ++pos;
    return P.at(b, pos - 1, row[pos - 1]);
  }
};

// The remaining values of row b lie in [0, 1]. Orders in ascending order of
// p-value are told by the row's first and last values (for a row outside
// [0, 1] only among dropped columns they answer false, and the plain rule
// gives the same values); orders from elsewhere have every remaining value
// looked at.
static bool remaining_in_unit_interval(const RowStore& P, const RowOrders& orders, arma::uword b,
                                       const std::vector<char>& dropped, bool ascending) {
  if (P.n_cols == 0) return true;
  const auto row = order_row(orders, b);
  const arma::uword last = P.n_cols - 1;
  if (ascending) return P.at(b, 0, row[0]) >= 0 && P.at(b, last, row[last]) <= 1;
  for (arma::uword pos = 0; pos < P.n_cols; ++pos) {
    const arma::uword j = row[pos];
    if (dropped[j]) continue;
    const double p = P.at(b, pos, j);
    if (!(p >= 0 && p <= 1)) return false;
  }
  return true;
}

// The general rule for "beta", B >= 1 and 0 <= d < B. Any d + 1 rows bound
// the answer: their largest restricted minimum tau is at least the (d+1)-th
// smallest of all rows. Every other row then only needs min(its minimum,
// tau), whose walk starts at tau and skips more: values below tau come out
// exactly, and the (d+1)-th smallest is unchanged. The d + 1 rows of the
// smallest unrestricted minima make tau small. Returns false, leaving the
// value to the plain rule, when a row holds a value outside [0, 1].
static bool beta_recalibrated(const std::vector<double>& minL, const std::vector<char>& dropped,
                              int d, const RowStore& P, const RowOrders& ord, bool ascending,
                              int delta, int R, const Interrupt& poll, int threads,
                              double& result) {
  const int B = static_cast<int>(P.n_rows);
  std::vector<int> rows(B);
  std::iota(rows.begin(), rows.end(), 0);
  if (static_cast<int>(minL.size()) == B) {
    // Any order is exact; NaN is keyed as +Inf so that the sort stays defined.
    std::vector<double> key(minL);
    for (double& v : key)
      if (std::isnan(v)) v = kInf;
    std::stable_sort(rows.begin(), rows.end(), [&key](int a, int b) { return key[a] < key[b]; });
  }
  std::vector<double> restricted(B);
  std::vector<char> valid(B, 1);
  const int chunk = rows_per_poll(false) * std::max(1, threads);
  const auto walk = [&](int from, int to, double start) {
    chunked_for<RowValues>(from, to, chunk, threads, poll, [&](RowValues&, int j) {
      const int b = rows[j];
      if (!remaining_in_unit_interval(P, ord, static_cast<arma::uword>(b), dropped, ascending)) {
        valid[b] = 0;
        return;
      }
      RemainingValues x{P, ord, static_cast<arma::uword>(b), dropped};
      restricted[b] = beta_walk(x, R, delta, start, nullptr);
    });
  };
  walk(0, d + 1, kInf);
  double tau = -kInf;
  for (int j = 0; j <= d; ++j) tau = std::max(tau, restricted[rows[j]]);
  walk(d + 1, B, tau);
  if (std::find(valid.begin(), valid.end(), 0) != valid.end()) return false;
  std::sort(restricted.begin(), restricted.end());
  result = restricted[d];
  return true;
}

// The `wanted`-th smallest restricted simes minimum over the rows, taken in
// `order` (ascending unrestricted minimum), 1 <= wanted <= B, on the calling
// thread, checking for an interrupt every 256 rows. `smallest` holds the
// `wanted` smallest values found so far, its top the largest of them.
static double smallest_restricted_simes(std::int64_t wanted, const std::vector<int>& order,
                                        const std::vector<double>& minL, const RowStore& P,
                                        const RowOrders& ord, const std::vector<char>& dropped,
                                        int R, Family family, int delta,
                                        const Interrupt& poll) {
  std::priority_queue<double> smallest;
  for (std::size_t j = 0; j < order.size(); ++j) {
    if (poll && j % 256 == 0) poll();
    const int r = order[j];
    const bool full = static_cast<std::int64_t>(smallest.size()) == wanted;
    const double cap = full ? smallest.top() : kInf;
    if (full && !(minL[r] < cap)) break;
    const double v = restricted_row_min(r, minL[r], P, ord, dropped, R, family, delta, cap);
    if (!full) {
      smallest.push(v);
    } else if (v < cap) {
      smallest.pop();
      smallest.push(v);
    }
  }
  return smallest.top();
}

std::vector<int> rows_by_minimum(const std::vector<double>& minL) {
  std::vector<int> order(minL.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&minL](int a, int b) { return minL[a] < minL[b]; });
  return order;
}

double recalibrated_lambda(const Rows& rows, const std::vector<int>& drop, double alpha,
                           Family family, const Rules& rules, int delta, const Interrupt& poll,
                           int threads, Calibration calibration) {
  const RowStore& P = rows.P;
  const RowOrders& ord = rows.orders;
  const std::vector<double>& minL = rows.minL;
  const std::vector<int>* byMinL = rows.byMinL;
  const bool shortcuts = simes_shortcuts(family, rules);
  const int B = static_cast<int>(P.n_rows);
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  const int d = calibration_position(B, alpha, calibration);
  if (d < 0) throw std::invalid_argument(no_rejection_message(B, alpha));

  if (shortcuts && delta >= R) {
    // No rank is admissible with the given offset: lower it so that exactly
    // the last remaining hypothesis is.
    const std::vector<char> dropped = membership(drop, m);
    std::vector<double> h(B);
    chunked_for<RowValues>(0, B, rows_per_poll(true) * std::max(1, threads), threads, poll,
                           [&](RowValues&, int r) {
                             h[r] = restricted_row_min(r, minL[r], P, ord, dropped, R, family,
                                                       R - 1);
                           });
    std::sort(h.begin(), h.end());
    return h[d];
  }

  if (shortcuts) {
    // The answer is the (d+1)-th smallest restricted minimum. Rows come in
    // ascending order of their unrestricted minima, which leaving hypotheses
    // out never lowers: once d + 1 rows are known, a row whose unrestricted
    // minimum is not below the largest of the d + 1 smallest found so far
    // cannot change them, nor can any row after it. A row before that only
    // matters below that largest value, so its walk starts there and jumps
    // over every rank that cannot go below it.
    // Measured in searches at m = 2 x 10^4, B = 1000: these walks are so short
    // that two threads cost more in hand-overs than they save (3.2 to 4.1 ms
    // per search iteration against 2.75 ms), and even a parallel region of
    // one thread per row cost more than many of the rows' walks, so the
    // selection runs on the calling thread; its value is the same either way.
    const std::int64_t wanted = static_cast<std::int64_t>(d) + 1;
    if (B > 0 && wanted >= 1 && wanted <= B) {
      const std::vector<char> dropped = membership(drop, m);
      const bool kept = byMinL != nullptr && static_cast<int>(byMinL->size()) == B &&
                        static_cast<int>(minL.size()) == B;
      std::vector<int> own;
      if (!kept) own = rows_by_minimum(minL);
      const std::vector<int>& order = kept ? *byMinL : own;
      return smallest_restricted_simes(wanted, order, minL, P, ord, dropped, R, family, delta,
                                       poll);
    }
    throw std::runtime_error("Failed to find new lambda");
  }

  // The general rule over the remaining hypotheses, ranked 1..R among
  // themselves: the same values, in the same order, as on a copy of P without
  // the left-out columns, but read in place, so that no copy of P is made.
  const std::vector<char> dropped = membership(drop, m);
  const Family matched = family;
  // Every row's value over the remaining hypotheses, rows shared among the
  // threads.
  const auto restricted_values = [&](const auto& row_value) {
    std::vector<double> restricted(B);
    chunked_for<RowValues>(0, B, rows_per_poll(false) * std::max(1, threads), threads, poll,
                           [&](RowValues&, int b) {
                             const arma::uword r = static_cast<arma::uword>(b);
                             if (r >= ord.n_cols)
                               throw std::out_of_range("Mat::row(): index out of bounds");
                             restricted[b] = row_value(r);
                           });
    return restricted;
  };
  if (calibrated_from_top(matched, calibration)) {
    std::vector<double> restricted = restricted_values(
        [&](arma::uword r) { return restricted_row_max_hc(P, ord, r, dropped, delta, R); });
    return order_statistic(restricted, d, true);
  }
  if (matched == Family::beta && B >= 1 && d >= 0 && d < B && delta >= 0 &&
      ord.n_cols >= static_cast<arma::uword>(B)) {
    double result;
    if (beta_recalibrated(minL, dropped, d, P, ord, rows.ascending, delta, R, poll, threads,
                          result))
      return result;
  }
  std::vector<double> restricted = restricted_values([&](arma::uword r) {
    return restricted_row_min_general(P, ord, r, dropped, matched, delta, R);
  });
  std::sort(restricted.begin(), restricted.end());
  return restricted[d];
}

}  // namespace corvel
