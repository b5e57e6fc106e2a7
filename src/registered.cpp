// The registered routine Corvel and the functions it is described by: a
// layer over the core, with R's "beta" quantile and the orders given as a
// matrix of doubles, and their own code where the core's would change an
// output (getorder's ties, boundC's node given by index vectors).
#include "registered.h"

#include "internal.h"
#include "search_context.h"

#include <algorithm>
#include <limits>
#include <utility>

using corvel::Calibration;
using corvel::Family;
using corvel::Interrupt;
using corvel::Rules;
using corvel::RowOrders;
using corvel::SearchContext;

static_assert(sizeof(arma::uword) == 4, "R's Armadillo has a 32-bit arma::uword");

// The rules of a family given by name: the exact name "simes" takes the
// shortcuts, another spelling of it the general rule; "beta" has R's
// quantile, as these functions always had. The registered routine runs on
// one thread, R's.
static Rules rules_of(const std::string& family) {
  Rules rules = r_rules();
  rules.general = family != "simes";
  return rules;
}

// Pord as the core keeps row orders: row b of Pord is column b. An entry
// that is no column number becomes one past every column.
static arma::uword column_of(double v) {
  return v >= 0 && v < 4294967296.0 ? static_cast<arma::uword>(v)
                                    : std::numeric_limits<arma::uword>::max();
}
static RowOrders orders_of(const arma::mat& Pord) {
  RowOrders orders(Pord.n_cols, Pord.n_rows);
  for (arma::uword pos = 0; pos < Pord.n_cols; ++pos)
    for (arma::uword b = 0; b < Pord.n_rows; ++b) orders.at(pos, b) = column_of(Pord.at(b, pos));
  return orders;
}

// ---- Critical-value families ----

std::vector<double> criticalvaluesC(const std::vector<int>& indices, double lambda,
                                    const std::string& family, double delta) {
  std::vector<double> c;
  corvel::critical_values_into(c, static_cast<int>(indices.size()), lambda,
                               corvel::match_family(family), delta, r_beta_quantile);
  return c;
}

double lamC(double p, int k, const std::string& family, int delta, int m) {
  return corvel::lambda_of(corvel::match_family(family), p, k, delta, m);
}

double idxC(double p, double lambda, const std::string& family, int delta, int m) {
  return corvel::rank_of(corvel::match_family(family), p, lambda, delta, m);
}

// ---- Index sets ----

std::vector<int> setdiffC(const std::vector<int>& x, const std::vector<int>& y) {
  return corvel::set_difference(x, y);
}

std::vector<int> uniqueC(const std::vector<int>& x, const std::vector<int>& y) {
  return corvel::ordered_union(x, y);
}

std::vector<int> capC(const std::vector<int>& x, const std::vector<int>& y) {
  return corvel::intersection(x, y);
}

// ---- Ordering ----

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

// getorder keeps the order of ties that the unstable sort leaves, where the
// core's orders put ties in ascending column order.
arma::mat getorder(const arma::mat& P) {
  arma::mat Pord(P.n_rows, P.n_cols, arma::fill::zeros);
  sort_rows(
      P,
      [&Pord](arma::uword b, arma::uword k, arma::uword column) {
        Pord.at(b, k) = static_cast<double>(column);
      });
  return Pord;
}

// ---- Calibration ----

std::vector<double> getminLC(const arma::mat& P, const arma::mat& Pord,
                             const std::string& family, int delta) {
  return corvel::row_minima(P, orders_of(Pord), corvel::match_family(family), rules_of(family),
                            delta, Interrupt(), 1, Calibration::rank_minima);
}

double recalc_minL2C(int row, double target, const arma::mat& P, const arma::mat& Pord,
                     const std::vector<int>& drop, const std::string& family, int delta) {
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  const std::vector<char> dropped = corvel::membership(drop, m);
  return corvel::restricted_row_min(row, target, P, orders_of(Pord), dropped, R,
                                    corvel::match_family(family), delta);
}

double recalc_lamC(const std::vector<double>& minL, const std::vector<int>& drop, double alpha,
                   arma::mat& P, arma::mat& Pord, const std::string& family, int delta) {
  const RowOrders orders = orders_of(Pord);
  const corvel::Rows rows{P, orders, minL, nullptr, false};
  return corvel::recalibrated_lambda(rows, drop, alpha, corvel::match_family(family),
                                     rules_of(family), delta, Interrupt(), 1,
                                     Calibration::rank_minima);
}

// ---- One node ----

// The context of a node given with its problem's parts: no memo, no
// interrupt check, one thread, orders from the caller, and the registered
// routine's calibration.
static SearchContext node_context(const arma::mat& P, const RowOrders& orders,
                                  const std::vector<double>& minL,
                                  const std::vector<double>& obs, const std::string& family,
                                  int delta, double alpha, const Interrupt& none) {
  return SearchContext{P,       orders,  minL,    obs,  corvel::match_family(family),
                       rules_of(family), delta,   alpha,   nullptr, none,
                       nullptr, 1,       nullptr, Calibration::rank_minima, false};
}

static std::vector<double> sorted_values(const std::vector<int>& set,
                                         const std::vector<double>& obs) {
  std::vector<double> values;
  values.reserve(set.size());
  for (int k : set) values.push_back(obs[k - 1]);
  std::sort(values.begin(), values.end());
  return values;
}

// The node bound of the driver (corvel::driver_bound) for a node given by
// index vectors, which may repeat entries: the repeats of excl count in
// the number of hypotheses left out.
std::vector<double> boundC(const std::vector<int>& /*full*/, const std::vector<int>& S,
                           const std::vector<int>& incl, const std::vector<int>& excl,
                           const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
                           double alpha, const std::string& family, int delta,
                           double lambda) {
  const std::vector<double> obs = corvel::observed_row(P);
  const Interrupt none;
  const RowOrders orders = orders_of(Pord);
  const SearchContext ctx = node_context(P, orders, minL, obs, family, delta, alpha, none);
  if (lambda == -1.0) lambda = corvel::lambda_without(ctx, excl);
  const double excluded = static_cast<double>(corvel::intersection(S, excl).size());
  if (ctx.family != Family::simes) return {excluded, lambda};

  const std::vector<double> inclValues = sorted_values(incl, obs);
  if (corvel::incl_rejects(inclValues, lambda, delta)) return {static_cast<double>(S.size()), lambda};

  const std::vector<int> U = corvel::ordered_union(incl, corvel::set_difference(S, excl));
  return {excluded + corvel::simes_rank_gain(sorted_values(U, obs), lambda, delta), lambda};
}

int heurC(const std::vector<int>& full, const std::vector<int>& S,
          const std::vector<int>& incl, const std::vector<int>& excl,
          const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
          double alpha, const std::string& family, int delta) {
  // A set of interest that is wholly excluded needs no p-value, so P is read
  // only past that check.
  if (corvel::set_difference(S, excl).empty()) return static_cast<int>(S.size());
  const std::vector<double> obs = corvel::observed_row(P);
  const Interrupt none;
  const RowOrders orders = orders_of(Pord);
  const SearchContext ctx = node_context(P, orders, minL, obs, family, delta, alpha, none);
  return corvel::heuristic_value(ctx, full, S, incl, excl);
}

// ---- The registered routine ----

void check_inputs(const arma::mat& P, const std::vector<int>& S, int delta, double alpha) {
  with_r_messages([&]() {
    corvel::check_set(S, static_cast<int>(P.n_cols));
    corvel::check_alpha(alpha);
    corvel::check_delta(delta);
    corvel::check_values(P);
  });
}

// [[Rcpp::export]]
Rcpp::List Corvel(arma::mat& P, const std::vector<int>& S, int& budget,
                  const std::string& family, int delta, double alpha) {
  check_inputs(P, S, delta, alpha);
  corvel::Prepared problem(P.memptr(), P.n_rows, P.n_cols, family, delta, alpha, Interrupt(), 1,
                           Calibration::rank_minima, rules_of(family));
  return search_list(with_r_messages([&]() { return corvel::search(problem, S, budget, Interrupt()); }),
                     S.size());
}
