// The prepared problem: the row orders, row minima, calibrated lambda and
// observed order of one P, family, delta and alpha, shared by the searches
// of any number of sets; and the entry checks.
#include "Corvel.h"
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace corvel {

static std::vector<int> one_to(arma::uword m) {
  std::vector<int> full(m);
  std::iota(full.begin(), full.end(), 1);
  return full;
}

// Hypotheses in ascending order of observed p-value, ties in the order that
// std::sort leaves them from 1..m: the search branches in this order.
static std::vector<int> observed_order(const std::vector<int>& full,
                                       const std::vector<double>& obs) {
  std::vector<int> order = full;
  std::sort(order.begin(), order.end(), [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
  return order;
}

static bool has_ties(const std::vector<int>& order, const std::vector<double>& obs) {
  for (std::size_t i = 1; i < order.size(); ++i)
    if (!(obs[order[i - 1] - 1] < obs[order[i] - 1])) return true;
  return false;
}

// Sizes as R reports them: 1024 bytes to the KB, one decimal.
static std::string size_text(double bytes) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

std::string out_of_memory(const std::string& stage, double bytes) {
  if (bytes > 0) return "cannot allocate " + size_text(bytes) + " for " + stage;
  return "ran out of memory in " + stage;
}

// The shape of P as the memory errors of preparation give it.
static std::string shape_text(arma::uword B, arma::uword m) {
  return "(B = " + std::to_string(B) + ", m = " + std::to_string(m) + ")";
}

// A view over the caller's values: strict, so it can never reallocate, and
// never written through.
static arma::mat view_of(const double* values, arma::uword B, arma::uword m) {
  return arma::mat(const_cast<double*>(values), B, m, false, true);
}

// The observed row of a store: a bounds error when it has no rows.
static std::vector<double> observed_of(const RowStore& P, const RowOrders& orders) {
  if (P.n_rows == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  return observed_row(P, orders);
}

// The members are formed in the order the computation needs them, which is
// also the order in which their failures are reported: orders, row minima,
// then the observed row (a bounds error when P has no rows).
Prepared::Prepared(const double* values, arma::uword B, arma::uword m, const std::string& family_,
                 int delta_, double alpha_, const Interrupt& poll, int threads_,
                 Calibration calibration_, const Rules& rules_)
    : P(values, nullptr, B, m),
      family(match_family(family_)),
      rules(rules_),
      delta(delta_),
      alpha(alpha_),
      calibration(calibration_),
      orders(in_stage("the row orders of P " + shape_text(B, m),
                      static_cast<double>(B) * static_cast<double>(m) * sizeof(arma::uword),
                      [&]() { return row_orders(view_of(values, B, m), threads_, poll); })),
      minL(in_stage("the row minima of P " + shape_text(B, m), 0,
                    [&]() { return row_minima(P, orders, family, rules, delta, poll, threads_,
                                              calibration); })),
      rowsByMinL(rows_by_minimum(minL)),
      obs(observed_of(P, orders)),
      full(one_to(m)),
      obsOrder(observed_order(full, obs)),
      obsTied(has_ties(obsOrder, obs)),
      lambda(calibrated_lambda(minL, alpha, static_cast<int>(B), calibration,
                               calibrated_from_top(family, calibration))),
      threads(threads_) {}

Prepared::Prepared(const float* sorted, const arma::uword* orders_, arma::uword B, arma::uword m,
                 const std::string& family_, int delta_, double alpha_, const Interrupt& poll,
                 int threads_, Calibration calibration_, const Rules& rules_)
    : P(nullptr, sorted, B, m),
      family(match_family(family_)),
      rules(rules_),
      delta(delta_),
      alpha(alpha_),
      calibration(calibration_),
      // a strict view over the store's orders: never copied, never written
      orders(const_cast<arma::uword*>(orders_), m, B, false, true),
      minL(in_stage("the row minima of P " + shape_text(B, m), 0,
                    [&]() { return row_minima(P, orders, family, rules, delta, poll, threads_,
                                              calibration); })),
      rowsByMinL(rows_by_minimum(minL)),
      obs(observed_of(P, orders)),
      full(one_to(m)),
      obsOrder(observed_order(full, obs)),
      obsTied(has_ties(obsOrder, obs)),
      lambda(calibrated_lambda(minL, alpha, static_cast<int>(B), calibration,
                               calibrated_from_top(family, calibration))),
      threads(threads_) {}

// The value as plain C++ writes it.
static std::string value_text(double value, bool integer) {
  if (integer) return std::to_string(static_cast<int>(value));
  std::ostringstream text;
  if (std::isnan(value))
    text << "NaN";
  else if (std::isinf(value))
    text << (value > 0 ? "Inf" : "-Inf");
  else
    text << value;
  return text.str();
}

InvalidArgument::InvalidArgument(const std::string& expected_, double value_, bool integer_)
    : std::invalid_argument(expected_ + value_text(value_, integer_)),
      expected(expected_),
      value(value_),
      integer(integer_) {}

void check_set(const std::vector<int>& S, int m) {
  for (int s : S)
    if (s < 1 || s > m)
      throw InvalidArgument("'S' must hold column indices of 'P' in 1.." + std::to_string(m) +
                                "; got ",
                            s, true);
}

int max_threads() {
#ifdef _OPENMP
  return 4 * std::max(1, omp_get_num_procs());
#else
  return 4;
#endif
}

void check_threads(int threads) {
  if (threads < 1)
    throw InvalidArgument("'threads' must be a whole number of at least 1; got ", threads, true);
  const int most = max_threads();
  if (threads > most)
    throw std::invalid_argument("'threads' must be at most " + std::to_string(most) + " (4 x the " +
                                std::to_string(most / 4) + " processors available); got " +
                                std::to_string(threads));
}

// What one pass over the values of P finds: a NaN, a value outside [0, 1].
struct ValueScan {
  bool nan = false;
  bool outside = false;
};

// The pass is shared among threads, a contiguous run of values each: at
// m = 2 x 10^5, B = 1000 three serial passes (NaN, minimum, maximum) took
// 0.9 s.
static ValueScan scan_values(const arma::mat& P, int threads, const Interrupt& poll) {
  struct NoSpace {};
  const std::size_t n = P.n_elem;
  const double* v = P.memptr();
  const int parts = n == 0 ? 0 : 8 * std::max(1, threads);
  std::vector<char> nan(static_cast<std::size_t>(parts), 0), outside(nan);
  watched_for<NoSpace>(parts, std::max(1, threads), poll, [&](NoSpace&, int part, const Interrupt&) {
    const std::size_t from = n * static_cast<std::size_t>(part) / static_cast<std::size_t>(parts);
    const std::size_t to = n * static_cast<std::size_t>(part + 1) / static_cast<std::size_t>(parts);
    bool anyNan = false, anyOutside = false;
    for (std::size_t i = from; i < to; ++i) {
      const double x = v[i];
      anyNan |= std::isnan(x);
      anyOutside |= (x < 0) | (x > 1);
    }
    nan[part] = anyNan;
    outside[part] = anyOutside;
  });
  ValueScan scan;
  scan.nan = std::find(nan.begin(), nan.end(), 1) != nan.end();
  scan.outside = std::find(outside.begin(), outside.end(), 1) != outside.end();
  return scan;
}

void check_alpha(double alpha) {
  if (!std::isfinite(alpha) || alpha < 0 || alpha >= 1)
    throw InvalidArgument("'alpha' must be a finite number in [0, 1); got ", alpha, false);
}

void check_delta(int delta) {
  // With alpha below 1, floor(B * alpha) stays below B for every int B, so
  // the calibration position never lies past the sorted row minima.
  if (delta < 0) throw InvalidArgument("'delta' must be a non-negative integer; got ", delta, true);
}

void check_values(const arma::mat& P, int threads, const Interrupt& poll) {
  const ValueScan scan = scan_values(P, threads, poll);
  if (scan.nan) throw std::invalid_argument("'P' must not contain NaN or NA values");
  // A value below 0 gives a negative lambda, and with it a bound above |S|.
  if (scan.outside) throw std::invalid_argument("'P' must hold p-values in [0, 1]");
}

std::unique_ptr<Prepared> prepare(const arma::mat& P, const std::string& family, int delta,
                                 double alpha, const Interrupt& poll, int threads,
                                 Calibration calibration, const Rules& rules) {
  check_threads(threads);
  check_alpha(alpha);
  check_delta(delta);
  check_values(P, threads, poll);
  // Checked before the rows are walked: with no position to calibrate at,
  // the record could bound nothing.
  const int B = static_cast<int>(P.n_rows);
  if (calibration_position(B, alpha, calibration) < 0)
    throw std::invalid_argument(no_rejection_message(B, alpha));
  return std::unique_ptr<Prepared>(new Prepared(P.memptr(), P.n_rows, P.n_cols, family, delta,
                                                alpha, poll, threads, calibration, rules));
}

std::unique_ptr<Prepared> prepare_compact(const float* sorted, const arma::uword* orders,
                                          arma::uword B, arma::uword m, const std::string& family,
                                          int delta, double alpha, const Interrupt& poll,
                                          int threads, bool checked, Calibration calibration,
                                          const Rules& rules) {
  check_threads(threads);
  check_alpha(alpha);
  check_delta(delta);
  if (!checked) check_compact(sorted, orders, B, m, threads, poll);
  if (calibration_position(static_cast<int>(B), alpha, calibration) < 0)
    throw std::invalid_argument(no_rejection_message(static_cast<int>(B), alpha));
  return std::unique_ptr<Prepared>(new Prepared(sorted, orders, B, m, family, delta, alpha, poll,
                                                threads, calibration, rules));
}

std::size_t problem_bytes(const Prepared& problem) {
  const std::size_t orders = problem.P.compact() ? 0 : problem.orders.n_elem;
  std::size_t bytes = sizeof(Prepared) + orders * sizeof(arma::uword) +
                      (problem.minL.size() + problem.obs.size()) * sizeof(double) +
                      (problem.full.size() + problem.obsOrder.size() +
                       problem.rowsByMinL.size()) * sizeof(int);
  // A hash map node holds its key, its value, a link and the cached hash,
  // besides its share of the bucket array: about four pointers.
  const auto memo_bytes = [](const LambdaCache& memo) {
    std::size_t held = 0;
    for (const auto& entry : memo.entries)
      held += entry.first.capacity() * sizeof(int) + sizeof(entry) + 4 * sizeof(void*);
    return held;
  };
  bytes += memo_bytes(problem.cache);
  for (const LambdaCache& memo : problem.threadCaches) bytes += memo_bytes(memo);
  return bytes;
}

}  // namespace corvel
