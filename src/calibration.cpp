// Calibration: the minimal lambda of every row of P, and the calibrated
// lambda of the hypotheses that remain when a set is left out.
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <queue>
#include <stdexcept>

int calibration_position(int B, double alpha) {
  return static_cast<int>(std::floor(static_cast<double>(B) * alpha));
}

double calibrated_lambda(const std::vector<double>& minL, double alpha, int B) {
  std::vector<double> sorted = minL;
  std::sort(sorted.begin(), sorted.end());
  return sorted[calibration_position(B, alpha)];
}

// Rows between two interrupt checks: a row walk is short for "simes" and
// costs up to m distribution functions for the other families.
static bool poll_due(int row, bool simes) { return row % (simes ? 256 : 8) == 0; }


// Row b of P walked in ascending order through its row order, read in place.
template <typename Order>
static double row_min_general(const arma::mat& P, const Order& ord, arma::uword b,
                              Family family, int delta, int m) {
  double L = kInf;
  for (int i = delta; i < m; ++i) {
    const double pv = P.at(b, order_at(ord, b, static_cast<arma::uword>(i)));
    const double lambda = lambda_of(family, pv, i + 1, delta, m);
    if (lambda < L) L = lambda;
  }
  return L;
}

// Walks the sorted row, jumping over ranks whose p-value meets the curve of
// the current minimum no earlier than the rank idxC gives: their lambda
// cannot be below that minimum.
template <typename Order>
static double row_min_simes(const arma::mat& P, const Order& ord, arma::uword b,
                            Family family, int delta, int m) {
  if (delta >= m) return kInf;
  double L = kInf;
  int i = delta;
  while (true) {
    const double pv = P.at(b, order_at(ord, b, static_cast<arma::uword>(i)));
    const double lambda = lambda_of(family, pv, i + 1, delta, m);
    int next = i + 1;
    if (L >= lambda) {
      L = lambda;
    } else {
      int t;
      if (as_int_rank(std::floor(rank_of(family, pv, L, delta, m)), t) && t > i) next = t;
    }
    if (next >= m) break;
    i = next;
  }
  return L;
}

template <typename Order>
std::vector<double> row_minima(const arma::mat& P, const Order& ord, const std::string& family,
                               int delta, const Interrupt& poll) {
  const int B = static_cast<int>(P.n_rows), m = static_cast<int>(P.n_cols);
  const bool simes = is_exact_simes(family);
  const Family matched = match_family(family);
  std::vector<double> minL(B);
  for (int b = 0; b < B; ++b) {
    if (poll && poll_due(b, simes)) poll();
    const arma::uword r = static_cast<arma::uword>(b);
    if (r >= order_rows(ord)) throw std::out_of_range("Mat::row(): index out of bounds");
    minL[b] = simes ? row_min_simes(P, ord, r, matched, delta, m)
                    : row_min_general(P, ord, r, matched, delta, m);
  }
  return minL;
}

std::vector<double> getminLC(const arma::mat& P, const arma::mat& Pord,
                             const std::string& family, int delta) {
  return row_minima(P, Pord, family, delta, Interrupt());
}

// The restricted walk over one row, with the left-out hypotheses given as a
// bit set over the columns and R the number that remain. It reads the row in
// place: a walk usually ends long before the row does.
template <typename Order>
static double restricted_row_min(int row, double target, const arma::mat& P, const Order& ord,
                                 const std::vector<bool>& dropped, int R,
                                 const std::string& family, int delta) {
  if (R <= delta) return 0.0;
  if (row < 0 || static_cast<arma::uword>(row) >= P.n_rows ||
      static_cast<arma::uword>(row) >= order_rows(ord))
    throw std::out_of_range("Mat::row(): index out of bounds");
  const Family matched = match_family(family);
  const arma::uword r = static_cast<arma::uword>(row);
  const arma::uword m = P.n_cols;
  double L = kInf;
  std::int64_t want = static_cast<std::int64_t>(delta) + 1;
  std::int64_t seen = 0;
  for (arma::uword pos = 0; pos < m; ++pos) {
    const arma::uword j = order_at(ord, r, pos);
    if (dropped[j]) continue;
    if (seen + 1 != want) {
      ++seen;
      continue;
    }
    const int k = static_cast<int>(want);
    const double pv = P.at(r, j);
    const double lambda = lambda_of(matched, pv, k, delta, 0);
    std::int64_t next;
    if (L >= lambda) {
      L = lambda;
      next = static_cast<std::int64_t>(k) + 1;
    } else {
      int t;
      if (!as_int_rank(std::floor(rank_of(matched, pv, L, delta, 0)), t)) break;
      next = static_cast<std::int64_t>(t) + 1;
    }
    // Leaving hypotheses out never lowers a simes row minimum, so reaching
    // the unrestricted minimum ends the walk.
    if (L == target || next > R) break;
    seen = k;
    want = next;
  }
  return L;
}

double recalc_minL2C(int row, double target, const arma::mat& P, const arma::mat& Pord,
                     const std::vector<int>& drop, const std::string& family, int delta) {
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  return restricted_row_min(row, target, P, Pord, membership(drop, m), R, family, delta);
}

// Row b's minimal lambda over the hypotheses not in `dropped`, ranked 1..R
// among themselves, R being the number of hypotheses of the curve.
template <typename Order>
static double restricted_row_min_general(const arma::mat& P, const Order& ord, arma::uword b,
                                         const std::vector<bool>& dropped, Family family,
                                         int delta, int R) {
  double L = kInf;
  std::int64_t rank = 0;
  for (arma::uword pos = 0; pos < P.n_cols; ++pos) {
    const arma::uword j = order_at(ord, b, pos);
    if (dropped[j]) continue;
    if (++rank <= delta) continue;
    const double lambda = lambda_of(family, P.at(b, j), static_cast<int>(rank), delta, R);
    if (lambda < L) L = lambda;
  }
  return L;
}

template <typename Order>
double recalibrated_lambda(const std::vector<double>& minL, const std::vector<int>& drop,
                           double alpha, const arma::mat& P, const Order& ord,
                           const std::string& family, int delta, const Interrupt& poll) {
  const int B = static_cast<int>(P.n_rows);
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  const int d = calibration_position(B, alpha);

  if (is_exact_simes(family) && delta >= R) {
    // No rank is admissible with the given offset: lower it so that exactly
    // the last remaining hypothesis is.
    const std::vector<bool> dropped = membership(drop, m);
    std::vector<double> h(B);
    for (int r = 0; r < B; ++r) {
      if (poll && poll_due(r, true)) poll();
      h[r] = restricted_row_min(r, minL[r], P, ord, dropped, R, family, R - 1);
    }
    std::sort(h.begin(), h.end());
    return h[d];
  }

  if (is_exact_simes(family)) {
    // Rows in ascending order of their unrestricted minima: a row not yet
    // visited cannot produce a restricted minimum below the current g, so a
    // queued value at most g is the next smallest of all rows.
    if (B > 0) {
      const std::vector<bool> dropped = membership(drop, m);
      std::vector<int> order(B);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&minL](int a, int b) { return minL[a] < minL[b]; });
      std::priority_queue<double, std::vector<double>, std::greater<double>> heap;
      std::int64_t popped = 0;
      const std::int64_t wanted = static_cast<std::int64_t>(d) + 1;
      for (int j = 0; j < B; ++j) {
        if (poll && poll_due(j, true)) poll();
        const int r = order[j];
        const double g = minL[r];
        heap.push(restricted_row_min(r, g, P, ord, dropped, R, family, delta));
        while (popped < wanted && !heap.empty()) {
          const double l = heap.top();
          if (j != B - 1 && !(g >= l)) break;
          heap.pop();
          if (++popped == wanted) return l;
        }
      }
    }
    throw std::runtime_error("Failed to find new lambda");
  }

  // The general rule over the remaining hypotheses, ranked 1..R among
  // themselves: the same values, in the same order, as on a copy of P without
  // the left-out columns, but read in place, so that no copy of P is made.
  const std::vector<bool> dropped = membership(drop, m);
  const Family matched = match_family(family);
  std::vector<double> restricted(B);
  for (int b = 0; b < B; ++b) {
    if (poll && poll_due(b, false)) poll();
    const arma::uword r = static_cast<arma::uword>(b);
    if (r >= order_rows(ord)) throw std::out_of_range("Mat::row(): index out of bounds");
    restricted[b] = restricted_row_min_general(P, ord, r, dropped, matched, delta, R);
  }
  std::sort(restricted.begin(), restricted.end());
  return restricted[d];
}

double recalc_lamC(const std::vector<double>& minL, const std::vector<int>& drop, double alpha,
                   arma::mat& P, arma::mat& Pord, const std::string& family, int delta) {
  return recalibrated_lambda(minL, drop, alpha, P, Pord, family, delta, Interrupt());
}


template std::vector<double> row_minima<arma::mat>(const arma::mat&, const arma::mat&,
                                                   const std::string&, int, const Interrupt&);
template std::vector<double> row_minima<RowOrders>(const arma::mat&, const RowOrders&,
                                                   const std::string&, int, const Interrupt&);
template double recalibrated_lambda<arma::mat>(const std::vector<double>&,
                                               const std::vector<int>&, double,
                                               const arma::mat&, const arma::mat&,
                                               const std::string&, int, const Interrupt&);
template double recalibrated_lambda<RowOrders>(const std::vector<double>&,
                                               const std::vector<int>&, double,
                                               const arma::mat&, const RowOrders&,
                                               const std::string&, int, const Interrupt&);
