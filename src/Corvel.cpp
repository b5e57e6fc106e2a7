// [[Rcpp::depends(RcppArmadillo)]]
#include "Corvel.h"

#include <boost/math/distributions/beta.hpp>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <numeric>
#include <queue>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

static const double kInf = std::numeric_limits<double>::infinity();

enum class Family { simes, aorc, beta, higher_criticism, numerical, unknown };

// Family names are matched on a lower-cased private copy, byte by byte; the
// copy must then equal a registered name exactly.
static Family match_family(const std::string& family) {
  std::string name = family;
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "simes") return Family::simes;
  if (name == "aorc") return Family::aorc;
  if (name == "beta") return Family::beta;
  if (name == "higher.criticism") return Family::higher_criticism;
  if (name == "numerical") return Family::numerical;
  return Family::unknown;
}

// The fast calibration paths are taken for the exact lower-case name only;
// other spellings go through the general rule and give the same numbers.
static bool is_exact_simes(const std::string& family) { return family == "simes"; }

// 0-based position of the calibrated lambda among the B sorted row minima.
static int calibration_position(int B, double alpha) {
  return static_cast<int>(std::floor(static_cast<double>(B) * alpha));
}

// Calibrated lambda when no hypothesis is left out: the sorted row minima at d.
static double calibrated_lambda(const std::vector<double>& minL, double alpha, int B) {
  std::vector<double> sorted = minL;
  std::sort(sorted.begin(), sorted.end());
  return sorted[calibration_position(B, alpha)];
}

// Row 0 of P, read element by element: a matrix without columns has no
// memory, and a row view of it would be formed through a null pointer.
static std::vector<double> observed_row(const arma::mat& P) {
  if (P.n_rows == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  std::vector<double> obs(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) obs[j] = P.at(0, j);
  return obs;
}

static std::vector<double> sorted_values(const std::vector<int>& set, const std::vector<double>& obs) {
  std::vector<double> values;
  values.reserve(set.size());
  for (int k : set) values.push_back(obs[k - 1]);
  std::sort(values.begin(), values.end());
  return values;
}

// A floor or ceiling taken as a 32-bit rank; false when it does not fit.
static bool as_int_rank(double whole, int& rank) {
  if (!std::isfinite(whole) || whole < static_cast<double>(INT_MIN) ||
      whole > static_cast<double>(INT_MAX))
    return false;
  rank = static_cast<int>(whole);
  return true;
}

// The row orders come in two layouts. The exported functions take Pord, the
// B x m matrix of doubles; the search keeps the same orders as an m x B
// matrix of column numbers, one contiguous column per row of P, which is half
// the size and lets a row walk read along memory.
using RowOrders = arma::Mat<arma::uword>;

static inline arma::uword order_at(const arma::mat& Pord, arma::uword b, arma::uword pos) {
  return static_cast<arma::uword>(Pord.at(b, pos));
}
static inline arma::uword order_at(const RowOrders& orders, arma::uword b, arma::uword pos) {
  return orders.at(pos, b);
}
static inline arma::uword order_rows(const arma::mat& Pord) { return Pord.n_rows; }
static inline arma::uword order_rows(const RowOrders& orders) { return orders.n_cols; }

static std::vector<bool> membership(const std::vector<int>& drop, int m) {
  std::vector<bool> in(m, false);
  for (int s : drop) {
    if (s < 1 || s > m) throw std::out_of_range("left-out hypothesis outside 1..m");
    in[s - 1] = true;
  }
  return in;
}

// ---- Critical-value families: critical vectors and their two inverses ----

std::vector<double> criticalvaluesC(const std::vector<int>& indices, double lambda,
                                    const std::string& family, double delta) {
  const int m = static_cast<int>(indices.size());
  std::vector<double> c(m, 0.0);
  if (delta >= static_cast<double>(m)) return c;
  const double md = static_cast<double>(m);
  switch (match_family(family)) {
    case Family::simes:
      for (int k = 1; k <= m; ++k) c[k - 1] = (static_cast<double>(k) - delta) * lambda;
      break;
    case Family::aorc: {
      const double mMinusDelta = md - delta;
      const double oneMinusLambda = 1 - lambda;
      for (int k = 1; k <= m; ++k) {
        const double kMinusDelta = static_cast<double>(k) - delta;
        c[k - 1] = kMinusDelta * lambda / (mMinusDelta - kMinusDelta * oneMinusLambda);
      }
      break;
    }
    case Family::beta:
      for (int k = 1; k <= m; ++k) {
        const double a = static_cast<double>(k), b = static_cast<double>(m - k + 1);
        double q = Rf_qbeta(lambda, a, b, 1, 0);
        // An invalid probability yields NaN; fall back to the lower end of the support.
        if (std::isnan(q)) q = Rf_qbeta(0.0, a, b, 1, 0);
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
        const double D = A * A - ((kd * kd * 4) * mPlusL) / md;
        c[k - 1] = (A - std::sqrt(D)) / twiceMPlusL;
      }
      break;
    }
    case Family::numerical: {
      const double scale = std::sqrt(md) + md;
      for (int k = 1; k <= m; ++k) c[k - 1] = std::pow(static_cast<double>(k) / scale, -lambda);
      break;
    }
    case Family::unknown:
      break;
  }
  return c;
}

// The conversions below take the family already matched, so that loops over
// a row match the name once; an unregistered name still fails at the first
// conversion, as lamC does.
static double lambda_of(Family family, double p, int k, int delta, int m) {
  switch (family) {
    case Family::simes:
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
      return std::sqrt((t * t) / ((p - p * p) * md));
    }
    case Family::numerical:
      return 1e-12;
    case Family::unknown:
      break;
  }
  throw std::invalid_argument("Invalid family argument");
}

double lamC(double p, int k, const std::string& family, int delta, int m) {
  return lambda_of(match_family(family), p, k, delta, m);
}

static double rank_of(Family family, double p, double lambda, int delta, int m) {
  const double dd = static_cast<double>(delta), md = static_cast<double>(m);
  switch (family) {
    case Family::simes:
      return p / lambda + dd;
    case Family::aorc:
      return ((dd * lambda) * (1 - p) + md * p) / ((1 - p) * lambda + p);
    case Family::higher_criticism: {
      const double s = std::sqrt((p - p * p) * md);
      const double below = md * p - lambda * s, above = md * p + lambda * s;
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

double idxC(double p, double lambda, const std::string& family, int delta, int m) {
  return rank_of(match_family(family), p, lambda, delta, m);
}

// ---- Index sets: difference, order-keeping union and intersection ----

// Membership in a set of indices, linear in its size: a bit set over the
// range of its values when that range is small (index vectors over 1..m),
// a hash set otherwise.
static std::function<bool(int)> member_test(const std::vector<int>& values) {
  if (values.empty()) return [](int) { return false; };
  const auto range = std::minmax_element(values.begin(), values.end());
  const std::int64_t lo = *range.first;
  const std::int64_t width = static_cast<std::int64_t>(*range.second) - lo + 1;
  if (width <= 8 * static_cast<std::int64_t>(values.size()) + 1024) {
    auto bits = std::make_shared<std::vector<bool>>(static_cast<std::size_t>(width), false);
    for (int v : values) (*bits)[static_cast<std::size_t>(v - lo)] = true;
    return [bits, lo, width](int e) {
      const std::int64_t at = static_cast<std::int64_t>(e) - lo;
      return at >= 0 && at < width && (*bits)[static_cast<std::size_t>(at)];
    };
  }
  auto set = std::make_shared<std::unordered_set<int>>(values.begin(), values.end());
  return [set](int e) { return set->count(e) > 0; };
}

std::vector<int> setdiffC(const std::vector<int>& x, const std::vector<int>& y) {
  const std::function<bool(int)> inY = member_test(y);
  std::vector<int> result;
  for (int e : x)
    if (!inY(e)) result.push_back(e);
  return result;
}

std::vector<int> uniqueC(const std::vector<int>& x, const std::vector<int>& y) {
  std::vector<int> result;
  std::unordered_set<int> seen;
  for (const std::vector<int>* part : {&x, &y})
    for (int e : *part)
      if (seen.insert(e).second) result.push_back(e);
  return result;
}

std::vector<int> capC(const std::vector<int>& x, const std::vector<int>& y) {
  const std::function<bool(int)> inX = member_test(x);
  std::vector<int> result;
  for (int e : y)
    if (inX(e)) result.push_back(e);
  return result;
}

// ---- Ordering: per row, the columns in ascending order of p-value ----

// Sorts every row of P and hands each (row, rank, column) to `store`. Rows
// are taken a few at a time: in a column-major matrix the entries of
// neighbouring rows share cache lines, so a block is read column by column.
// Sorting (p-value, column) pairs by p-value makes the same comparisons and
// moves as sorting the column numbers by their p-values, so ties end up in the
// same order; the pairs only spare the indirect look-ups.
template <typename Store>
static void sort_rows(const arma::mat& P, Store store) {
  using Entry = std::pair<double, arma::uword>;
  const arma::uword B = P.n_rows, m = P.n_cols;
  const arma::uword block = std::min<arma::uword>(8, B);
  std::vector<std::vector<Entry>> entries(block, std::vector<Entry>(m));
  for (arma::uword b0 = 0; b0 < B; b0 += block) {
    const arma::uword rows = std::min(block, B - b0);
    for (arma::uword j = 0; j < m; ++j)
      for (arma::uword r = 0; r < rows; ++r) entries[r][j] = {P.at(b0 + r, j), j};
    for (arma::uword r = 0; r < rows; ++r)
      std::sort(entries[r].begin(), entries[r].end(),
                [](const Entry& a, const Entry& c) { return a.first < c.first; });
    for (arma::uword k = 0; k < m; ++k)
      for (arma::uword r = 0; r < rows; ++r) store(b0 + r, k, entries[r][k].second);
  }
}

arma::mat getorder(const arma::mat& P) {
  arma::mat Pord(P.n_rows, P.n_cols, arma::fill::zeros);
  sort_rows(P, [&Pord](arma::uword b, arma::uword k, arma::uword column) {
    Pord.at(b, k) = static_cast<double>(column);
  });
  return Pord;
}

static RowOrders row_orders(const arma::mat& P) {
  RowOrders orders(P.n_cols, P.n_rows);
  sort_rows(P, [&orders](arma::uword b, arma::uword k, arma::uword column) {
    orders.at(k, b) = column;
  });
  return orders;
}

// ---- Calibration: minimal lambda per row, and recalibration on a subset ----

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
static std::vector<double> row_minima(const arma::mat& P, const Order& ord,
                                      const std::string& family, int delta) {
  const int B = static_cast<int>(P.n_rows), m = static_cast<int>(P.n_cols);
  const bool simes = is_exact_simes(family);
  const Family matched = match_family(family);
  std::vector<double> minL(B);
  for (int b = 0; b < B; ++b) {
    const arma::uword r = static_cast<arma::uword>(b);
    if (r >= order_rows(ord)) throw std::out_of_range("Mat::row(): index out of bounds");
    minL[b] = simes ? row_min_simes(P, ord, r, matched, delta, m)
                    : row_min_general(P, ord, r, matched, delta, m);
  }
  return minL;
}

std::vector<double> getminLC(const arma::mat& P, const arma::mat& Pord,
                             const std::string& family, int delta) {
  return row_minima(P, Pord, family, delta);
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
static double recalibrated_lambda(const std::vector<double>& minL, const std::vector<int>& drop,
                                  double alpha, const arma::mat& P, const Order& ord,
                                  const std::string& family, int delta) {
  const int B = static_cast<int>(P.n_rows);
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  const int d = calibration_position(B, alpha);

  if (is_exact_simes(family) && delta >= R) {
    // No rank is admissible with the given offset: lower it so that exactly
    // the last remaining hypothesis is.
    const std::vector<bool> dropped = membership(drop, m);
    std::vector<double> h(B);
    for (int r = 0; r < B; ++r)
      h[r] = restricted_row_min(r, minL[r], P, ord, dropped, R, family, R - 1);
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
    const arma::uword r = static_cast<arma::uword>(b);
    if (r >= order_rows(ord)) throw std::out_of_range("Mat::row(): index out of bounds");
    restricted[b] = restricted_row_min_general(P, ord, r, dropped, matched, delta, R);
  }
  std::sort(restricted.begin(), restricted.end());
  return restricted[d];
}

double recalc_lamC(const std::vector<double>& minL, const std::vector<int>& drop, double alpha,
                   arma::mat& P, arma::mat& Pord, const std::string& family, int delta) {
  return recalibrated_lambda(minL, drop, alpha, P, Pord, family, delta);
}

// ---- Search: node bound, heuristic value and the branch-and-bound driver ----

// Calibrated lambdas of left-out sets, kept for one search. Recalibration
// is a pure function of the set left out, and the same sets recur: a child
// that adds a hypothesis to incl keeps its parent's excl, and the first pass
// of the heuristic leaves out exactly the node's excl.
using LambdaCache = std::map<std::vector<int>, double>;

template <typename Order>
static double lambda_without(const std::vector<int>& drop, const std::vector<double>& minL,
                             double alpha, const arma::mat& P, const Order& ord,
                             const std::string& family, int delta, LambdaCache* cache) {
  const auto compute = [&]() {
    return drop.empty() ? calibrated_lambda(minL, alpha, static_cast<int>(P.n_rows))
                        : recalibrated_lambda(minL, drop, alpha, P, ord, family, delta);
  };
  if (cache == nullptr) return compute();
  std::vector<int> key = drop;
  std::sort(key.begin(), key.end());
  const auto found = cache->find(key);
  if (found != cache->end()) return found->second;
  const double lambda = compute();
  // Each key holds at most m indices: capping the entries bounds the memory.
  const std::size_t capacity = std::max<std::size_t>(16, (std::size_t{1} << 22) / (P.n_cols + 1));
  if (cache->size() >= capacity) cache->clear();
  cache->emplace(std::move(key), lambda);
  return lambda;
}

template <typename Order>
static std::vector<double> node_bound(const std::vector<int>& S, const std::vector<int>& incl,
                                      const std::vector<int>& excl,
                                      const std::vector<double>& minL, const arma::mat& P,
                                      const Order& ord, double alpha, const std::string& family,
                                      int delta, double lambda, const std::vector<double>& obs,
                                      LambdaCache* cache) {
  if (lambda == -1.0) lambda = lambda_without(excl, minL, alpha, P, ord, family, delta, cache);
  const double excluded = static_cast<double>(capC(S, excl).size());

  // The rank argument below is only a valid lower bound for the simes curve,
  // which does not depend on the size of the set tested. The other curves do,
  // so for them the node bound is the part of S that every candidate set of
  // the node leaves out.
  if (match_family(family) != Family::simes) return {excluded, lambda};

  const std::vector<double> inclValues = sorted_values(incl, obs);
  const std::vector<double> c = criticalvaluesC(incl, lambda, family, static_cast<double>(delta));
  for (std::size_t i = 0; i < inclValues.size(); ++i)
    if (c[i] >= inclValues[i]) return {static_cast<double>(S.size()), lambda};

  const std::vector<int> U = uniqueC(incl, setdiffC(S, excl));
  const std::vector<double> q = sorted_values(U, obs);
  const std::int64_t n = static_cast<std::int64_t>(q.size());
  int l = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double o = rank_of(Family::simes, q[i - 1], lambda, delta, 0);
    if (!std::isfinite(o)) continue;
    const double k = std::ceil(o);
    int t;
    if (!as_int_rank(static_cast<double>(i) - k + 1, t)) continue;
    const std::int64_t room = n - (i - t + 1) + 1;  // n - k + 1, exact in 64 bits
    if (room >= 0 && l >= room) break;
    l = std::max(l, t);
  }
  return {excluded + l, lambda};
}

template <typename Order>
static int node_heuristic(const std::vector<int>& full, const std::vector<int>& S,
                          const std::vector<int>& incl, const std::vector<int>& excl,
                          const std::vector<double>& minL, const arma::mat& P, const Order& ord,
                          double alpha, const std::string& family, int delta,
                          const std::vector<double>& obs, LambdaCache* cache) {
  const int sizeS = static_cast<int>(S.size());
  if (setdiffC(S, excl).empty()) return sizeS;
  std::vector<int> J = setdiffC(full, excl);
  const std::function<bool(int)> inIncl = member_test(incl);
  while (true) {
    if (J.empty()) return sizeS;
    const double lambda =
        lambda_without(setdiffC(full, J), minL, alpha, P, ord, family, delta, cache);
    const std::vector<double> c = criticalvaluesC(J, lambda, family, static_cast<double>(delta));
    std::sort(J.begin(), J.end(), [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
    std::vector<int> kept;
    bool rejected = false;
    for (std::size_t b = 0; b < J.size(); ++b) {
      const int k = J[b];
      if (c[b] >= obs[k - 1]) {
        rejected = true;
        if (inIncl(k)) kept.push_back(k);
      } else {
        kept.push_back(k);
      }
    }
    if (!rejected) return static_cast<int>(setdiffC(S, J).size());
    if (kept.size() == J.size()) return sizeS;
    J = kept;
  }
}

std::vector<double> boundC(const std::vector<int>& /*full*/, const std::vector<int>& S,
                           const std::vector<int>& incl, const std::vector<int>& excl,
                           const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
                           double alpha, const std::string& family, int delta,
                           double lambda) {
  const std::vector<double> obs = observed_row(P);
  return node_bound(S, incl, excl, minL, P, Pord, alpha, family, delta, lambda, obs, nullptr);
}

int heurC(const std::vector<int>& full, const std::vector<int>& S,
          const std::vector<int>& incl, const std::vector<int>& excl,
          const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
          double alpha, const std::string& family, int delta) {
  // A set of interest that is wholly excluded needs no p-value, so P is read
  // only past that check.
  if (setdiffC(S, excl).empty()) return static_cast<int>(S.size());
  const std::vector<double> obs = observed_row(P);
  return node_heuristic(full, S, incl, excl, minL, P, Pord, alpha, family, delta, obs, nullptr);
}

void check_inputs(const arma::mat& P, const std::vector<int>& S, int delta, double alpha) {
  const int m = static_cast<int>(P.n_cols);
  for (int s : S) {
    if (s < 1 || s > m) {
      std::ostringstream msg;
      msg << "'S' must hold column indices of 'P' in 1.." << m << "; got "
          << (s == NA_INTEGER ? std::string("NA") : std::to_string(s));
      throw std::invalid_argument(msg.str());
    }
  }
  if (!std::isfinite(alpha) || alpha < 0 || alpha >= 1) {
    std::ostringstream msg;
    msg << "'alpha' must be a finite number in [0, 1); got ";
    if (std::isnan(alpha))
      msg << (R_IsNA(alpha) ? "NA" : "NaN");
    else if (std::isinf(alpha))
      msg << (alpha > 0 ? "Inf" : "-Inf");
    else
      msg << alpha;
    throw std::invalid_argument(msg.str());
  }
  // With alpha below 1, floor(B * alpha) stays below B for every int B, so
  // the calibration position always lies inside the sorted row minima.
  if (delta < 0)
    throw std::invalid_argument("'delta' must be a non-negative integer; got " +
                                (delta == NA_INTEGER ? std::string("NA") : std::to_string(delta)));
  if (P.has_nan()) throw std::invalid_argument("'P' must not contain NaN or NA values");
  // A value below 0 gives a negative lambda, and with it a bound above |S|.
  if (P.n_elem > 0 && (P.min() < 0 || P.max() > 1))
    throw std::invalid_argument("'P' must hold p-values in [0, 1]");
}

static Rcpp::List search_result(double td, double heurBest, double sizeS, int iter, int queued) {
  return Rcpp::List::create(Rcpp::Named("TD") = static_cast<int>(td),
                            Rcpp::Named("TD_heuristic") = static_cast<int>(heurBest),
                            Rcpp::Named("TDP") = td / sizeS,
                            Rcpp::Named("iter") = iter,
                            Rcpp::Named("Queue") = queued);
}

// [[Rcpp::export]]
Rcpp::List Corvel(arma::mat& P, const std::vector<int>& S, int& budget,
                  const std::string& family, int delta, double alpha) {
  check_inputs(P, S, delta, alpha);
  // The search reads the row orders many times along rows, so it keeps them
  // as one contiguous column per row; the values are those getorder gives.
  const RowOrders orders = row_orders(P);
  const std::vector<double> minL = row_minima(P, orders, family, delta);
  const int m = static_cast<int>(P.n_cols);
  std::vector<int> full(m);
  std::iota(full.begin(), full.end(), 1);
  const std::vector<double> obs = observed_row(P);
  std::vector<int> obsOrder = full;
  std::sort(obsOrder.begin(), obsOrder.end(),
            [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
  const double sizeS = static_cast<double>(static_cast<int>(S.size()));

  LambdaCache cache;
  const auto bound = [&](const Space& node, double lambda) {
    return node_bound(S, node.incl, node.excl, minL, P, orders, alpha, family, delta, lambda, obs,
                      &cache);
  };
  const auto heuristic = [&](const Space& node) {
    return node_heuristic(full, S, node.incl, node.excl, minL, P, orders, alpha, family, delta,
                          obs, &cache);
  };

  std::list<Space> queue(1);
  const std::vector<double> root = bound(queue.front(), -1.0);
  const int h0 = heuristic(queue.front());
  if (budget == 0) return search_result(root[0], h0, sizeS, 0, 0);

  int iter = 0;
  double heurBest = static_cast<double>(h0);
  double lamCache = root[1];
  std::vector<int> exclCache;
  while (!queue.empty() && iter < budget) {
    ++iter;
    const Space node = queue.front();
    queue.pop_front();
    std::vector<double> nodeBound;
    if (node.excl == exclCache) {
      nodeBound = bound(node, lamCache);
    } else {
      nodeBound = bound(node, -1.0);
      lamCache = nodeBound[1];
      exclCache = node.excl;
    }
    if (nodeBound[0] >= heurBest) continue;
    const int h = heuristic(node);
    if (static_cast<double>(h) < heurBest) heurBest = static_cast<double>(h);
    const std::vector<int> open = setdiffC(setdiffC(obsOrder, node.incl), node.excl);
    if (open.empty()) continue;
    const int j = open.front();
    Space inside = node, outside = node;
    inside.incl.push_back(j);
    outside.excl.push_back(j);
    queue.push_front(std::move(inside));
    queue.push_front(std::move(outside));
  }

  double td = heurBest;
  if (!queue.empty()) {
    double smallest = kInf;
    for (const Space& node : queue) {
      const double b = bound(node, -1.0)[0];
      if (b < smallest) smallest = b;
    }
    if (smallest < heurBest) td = smallest;
  }
  return search_result(td, heurBest, sizeS, iter, static_cast<int>(queue.size()));
}
