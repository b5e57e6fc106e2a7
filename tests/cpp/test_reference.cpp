// The search, written a second time in the plainest form the algorithms
// allow (linear searches, full copies, a sort where the core renumbers), and
// run side by side with the core on random problems: whatever the core does
// to go faster, its five results and the values of its node functions must
// stay the same to the last bit.
//
// The reference calls the core only for the pieces that other test files
// pin down on their own: the critical vectors, lamC, idxC, getorder and
// getminLC.
#include "registered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <queue>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvel;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

using Index = std::vector<int>;

// Which branches of the reference a test run went through, so that a test
// can insist that its problems actually reach every one of them.
struct Coverage {
  long lowered_offset = 0;  // simes with no admissible rank at the given offset
  long lazy_selection = 0;  // simes, rows taken in ascending order of minL
  long reduced_copy = 0;    // every other family name
  long incl_rejected = 0;   // node bound returned |S| early
  long queue_emptied = 0;   // search ended with an empty queue
  long budget_ran_out = 0;  // search ended with nodes still queued
};
Coverage coverage;

// ---- Index sets ----

bool ref_contains(const Index& v, int e) {
  for (int x : v)
    if (x == e) return true;
  return false;
}

Index ref_setdiff(const Index& x, const Index& y) {
  Index out;
  for (int e : x)
    if (!ref_contains(y, e)) out.push_back(e);
  return out;
}

// Elements of x, then of y, each value at its first occurrence only.
Index ref_union(const Index& x, const Index& y) {
  Index out;
  for (const Index* part : {&x, &y})
    for (int e : *part)
      if (!ref_contains(out, e)) out.push_back(e);
  return out;
}

// ---- Small helpers ----

bool ref_names_simes(const std::string& family) {
  std::string lower;
  for (char ch : family)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  return lower == "simes";
}

std::vector<double> ref_observed(const arma::mat& P) {
  std::vector<double> obs(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) obs[j] = P(0, j);
  return obs;
}

int ref_position(int B, double alpha) {
  return static_cast<int>(std::floor(static_cast<double>(B) * alpha));
}

double ref_lambda_all(const std::vector<double>& minL, double alpha, int B) {
  std::vector<double> sorted = minL;
  std::sort(sorted.begin(), sorted.end());
  return sorted[ref_position(B, alpha)];
}

std::vector<double> ref_sorted_pvalues(const Index& set, const std::vector<double>& obs) {
  std::vector<double> values;
  for (int k : set) values.push_back(obs[k - 1]);
  std::sort(values.begin(), values.end());
  return values;
}

bool ref_fits_int(double x) {
  return std::isfinite(x) && x >= static_cast<double>(INT_MIN) && x <= static_cast<double>(INT_MAX);
}

// ---- Calibration ----

// Minimal lambda of one row over the hypotheses outside `drop`, ranked among
// themselves, with the jump over ranks that cannot lower it and the stop at
// the unrestricted minimum.
double ref_restricted_min(int row, double target, const arma::mat& P, const arma::mat& Pord,
                          const Index& drop, const std::string& family, int delta) {
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  if (R <= delta) return 0.0;
  std::vector<bool> dropped(m, false);
  for (int s : drop) dropped[s - 1] = true;
  std::vector<double> p(m), ord(m);
  for (int j = 0; j < m; ++j) {
    p[j] = P(row, j);
    ord[j] = Pord(row, j);
  }
  double L = kInf;
  std::int64_t want = static_cast<std::int64_t>(delta) + 1;
  std::int64_t seen = 0;
  for (int pos = 0; pos < m; ++pos) {
    const int j = static_cast<int>(ord[pos]);
    if (dropped[j]) continue;
    if (seen + 1 != want) {
      ++seen;
      continue;
    }
    const std::int64_t k = want;
    const double lambda = lamC(p[j], static_cast<int>(k), family, delta, 0);
    std::int64_t next;
    if (L >= lambda) {
      L = lambda;
      next = k + 1;
    } else {
      const double whole = std::floor(idxC(p[j], L, family, delta, 0));
      if (!ref_fits_int(whole)) break;
      next = static_cast<std::int64_t>(whole) + 1;
    }
    if (L == target || next > R) break;
    seen = k;
    want = next;
  }
  return L;
}

// The (d+1)-th smallest restricted minimum of the rows of P with `drop` left out.
double ref_recalc_lambda(const std::vector<double>& minL, const Index& drop, double alpha,
                         const arma::mat& P, const arma::mat& Pord, const std::string& family,
                         int delta) {
  const int B = static_cast<int>(P.n_rows);
  const int m = static_cast<int>(P.n_cols);
  const int R = m - static_cast<int>(drop.size());
  const int d = ref_position(B, alpha);

  if (family == "simes" && delta >= R) {
    ++coverage.lowered_offset;
    std::vector<double> h(B);
    for (int r = 0; r < B; ++r) h[r] = ref_restricted_min(r, minL[r], P, Pord, drop, family, R - 1);
    std::sort(h.begin(), h.end());
    return h[d];
  }

  if (family == "simes") {
    ++coverage.lazy_selection;
    if (B > 0) {
      std::vector<int> order(B);
      for (int r = 0; r < B; ++r) order[r] = r;
      std::sort(order.begin(), order.end(), [&minL](int a, int b) { return minL[a] < minL[b]; });
      std::priority_queue<double, std::vector<double>, std::greater<double>> heap;
      int popped = 0;
      for (int j = 0; j < B; ++j) {
        const int r = order[j];
        const double g = minL[r];
        heap.push(ref_restricted_min(r, g, P, Pord, drop, family, delta));
        while (popped < d + 1 && !heap.empty()) {
          const double l = heap.top();
          if (j != B - 1 && !(g >= l)) break;
          heap.pop();
          ++popped;
          if (popped == d + 1) return l;
        }
      }
    }
    throw std::runtime_error("Failed to find new lambda");
  }

  ++coverage.reduced_copy;
  arma::mat reduced = P;
  arma::uvec columns(drop.size());
  for (std::size_t i = 0; i < drop.size(); ++i) columns[i] = static_cast<arma::uword>(drop[i] - 1);
  reduced.shed_cols(columns);
  const arma::mat reducedOrder = getorder(reduced);
  std::vector<double> minima = getminLC(reduced, reducedOrder, family, delta);
  std::sort(minima.begin(), minima.end());
  return minima[d];
}

// The same order statistic without the lazy selection: every row recomputed.
double ref_recalc_lambda_all_rows(const std::vector<double>& minL, const Index& drop, double alpha,
                                  const arma::mat& P, const arma::mat& Pord, int delta) {
  const int B = static_cast<int>(P.n_rows);
  std::vector<double> h(B);
  for (int r = 0; r < B; ++r) h[r] = ref_restricted_min(r, minL[r], P, Pord, drop, "simes", delta);
  std::sort(h.begin(), h.end());
  return h[ref_position(B, alpha)];
}

// ---- Node bound and heuristic ----

std::vector<double> ref_bound(const Index& S, const Index& incl, const Index& excl,
                              const std::vector<double>& minL, const arma::mat& P,
                              const arma::mat& Pord, double alpha, const std::string& family,
                              int delta, double lambda) {
  const std::vector<double> obs = ref_observed(P);
  if (lambda == -1.0)
    lambda = excl.empty() ? ref_lambda_all(minL, alpha, static_cast<int>(P.n_rows))
                          : ref_recalc_lambda(minL, excl, alpha, P, Pord, family, delta);
  int excluded = 0;
  for (int e : excl)
    if (ref_contains(S, e)) ++excluded;
  // Only the simes curve supports the rank argument; the others are bounded
  // by the members of S that the node leaves out.
  if (!ref_names_simes(family)) return {static_cast<double>(excluded), lambda};

  const std::vector<double> p = ref_sorted_pvalues(incl, obs);
  const std::vector<double> c = criticalvaluesC(incl, lambda, family, static_cast<double>(delta));
  // A rejection in incl at a rank below delta does not carry over to the
  // larger sets of the node, whose lambda may be larger.
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (static_cast<int>(i) + 1 >= delta && c[i] >= p[i]) {
      ++coverage.incl_rejected;
      return {static_cast<double>(S.size()), lambda};
    }
  }

  const Index U = ref_union(incl, ref_setdiff(S, excl));
  const std::vector<double> q = ref_sorted_pvalues(U, obs);
  const std::int64_t n = static_cast<std::int64_t>(q.size());
  int l = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double o = idxC(q[i - 1], lambda, family, delta, 0);
    if (!std::isfinite(o)) continue;
    double k = std::max(1.0, std::ceil(o));  // ranks start at 1
    // The rank must reject as the test computes it.
    if (!((k - delta) * lambda >= q[i - 1])) {
      k += 1;
      if (!((k - delta) * lambda >= q[i - 1])) break;
    }
    const double t = static_cast<double>(i) - k + 1;
    if (!ref_fits_int(t)) continue;
    const std::int64_t rest = n - static_cast<std::int64_t>(k) + 1;
    if (rest >= 0 && l >= rest) break;
    l = std::max(l, static_cast<int>(t));
  }
  return {static_cast<double>(excluded + l), lambda};
}

int ref_heuristic(const Index& full, const Index& S, const Index& incl, const Index& excl,
                  const std::vector<double>& minL, const arma::mat& P, const arma::mat& Pord,
                  double alpha, const std::string& family, int delta) {
  const int sizeS = static_cast<int>(S.size());
  if (ref_setdiff(S, excl).empty()) return sizeS;
  Index J = ref_setdiff(full, excl);
  const std::vector<double> obs = ref_observed(P);
  while (true) {
    if (J.empty()) return sizeS;
    const Index comp = ref_setdiff(full, J);
    const double lambda = comp.empty()
                              ? ref_lambda_all(minL, alpha, static_cast<int>(P.n_rows))
                              : ref_recalc_lambda(minL, comp, alpha, P, Pord, family, delta);
    const std::vector<double> c = criticalvaluesC(J, lambda, family, static_cast<double>(delta));
    std::sort(J.begin(), J.end(), [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
    Index kept;
    bool rejected = false;
    for (std::size_t b = 0; b < J.size(); ++b) {
      const int k = J[b];
      if (c[b] >= obs[k - 1]) {
        rejected = true;
        if (ref_contains(incl, k)) kept.push_back(k);
      } else {
        kept.push_back(k);
      }
    }
    if (!rejected) {
      int outside = 0;
      for (int s : S)
        if (!ref_contains(J, s)) ++outside;
      return outside;
    }
    if (kept.size() == J.size()) return sizeS;
    J = kept;
  }
}

// ---- Driver ----

struct Outputs {
  int td, tdHeuristic;
  double tdp;
  int iter, queue;
};

Index ref_full(int m) {
  Index full;
  for (int k = 1; k <= m; ++k) full.push_back(k);
  return full;
}

Index ref_branch_order(const arma::mat& P) {
  const std::vector<double> obs = ref_observed(P);
  Index order = ref_full(static_cast<int>(P.n_cols));
  std::sort(order.begin(), order.end(), [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
  return order;
}

// Depth-first search over a std::list used as a stack; every node taken from
// it is appended to `visited` when that is given.
Outputs ref_driver(const arma::mat& P, const Index& S, int budget, const std::string& family,
                   int delta, double alpha, std::vector<Space>* visited = nullptr) {
  const arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, family, delta);
  const Index full = ref_full(static_cast<int>(P.n_cols));
  const Index obsOrder = ref_branch_order(P);
  const double sizeS = static_cast<double>(static_cast<int>(S.size()));

  std::list<Space> queue;
  queue.push_back(Space());
  const std::vector<double> root = ref_bound(S, {}, {}, minL, P, Pord, alpha, family, delta, -1.0);
  const int h0 = ref_heuristic(full, S, {}, {}, minL, P, Pord, alpha, family, delta);
  if (budget == 0) return {static_cast<int>(root[0]), h0, root[0] / sizeS, 0, 0};

  int iter = 0;
  double heurBest = h0;
  double lamCache = root[1];
  Index exclCache;
  while (!queue.empty() && iter < budget) {
    ++iter;
    const Space node = queue.front();
    queue.pop_front();
    if (visited) visited->push_back(node);
    std::vector<double> bound;
    if (node.excl == exclCache) {
      bound = ref_bound(S, node.incl, node.excl, minL, P, Pord, alpha, family, delta, lamCache);
    } else {
      bound = ref_bound(S, node.incl, node.excl, minL, P, Pord, alpha, family, delta, -1.0);
      lamCache = bound[1];
      exclCache = node.excl;
    }
    if (bound[0] >= heurBest) continue;
    const int h = ref_heuristic(full, S, node.incl, node.excl, minL, P, Pord, alpha, family, delta);
    if (h < heurBest) heurBest = h;
    const Index open = ref_setdiff(ref_setdiff(obsOrder, node.incl), node.excl);
    if (open.empty()) continue;
    Space inside = node, outside = node;
    inside.incl.push_back(open[0]);
    outside.excl.push_back(open[0]);
    queue.push_front(inside);
    queue.push_front(outside);
  }

  double td = heurBest;
  if (queue.empty()) {
    ++coverage.queue_emptied;
  } else {
    ++coverage.budget_ran_out;
    double smallest = kInf;
    for (const Space& node : queue)
      smallest = std::min(smallest, ref_bound(S, node.incl, node.excl, minL, P, Pord, alpha, family,
                                              delta, -1.0)[0]);
    if (smallest < heurBest) td = smallest;
  }
  return {static_cast<int>(td), static_cast<int>(heurBest), td / sizeS, iter,
          static_cast<int>(queue.size())};
}

Outputs core_driver(arma::mat P, const Index& S, int budget, const std::string& family, int delta,
                    double alpha) {
  const Rcpp::List out = Corvel(P, S, budget, family, delta, alpha);
  return {Rcpp::as<int>(out["TD"]), Rcpp::as<int>(out["TD_heuristic"]),
          Rcpp::as<double>(out["TDP"]), Rcpp::as<int>(out["iter"]), Rcpp::as<int>(out["Queue"])};
}

// ---- Problems ----

struct Problem {
  int id;
  arma::mat P;
  Index S;
};

std::string describe(const Index& v) {
  std::ostringstream out;
  out << "{";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
  out << "}";
  return out.str();
}

std::string describe(const Problem& problem) {
  std::ostringstream out;
  out.precision(17);
  out << "problem " << problem.id << " (m " << problem.P.n_cols << ", B " << problem.P.n_rows
      << ", S " << describe(problem.S) << ", observed row";
  for (arma::uword j = 0; j < problem.P.n_cols; ++j) out << " " << problem.P(0, j);
  out << ")";
  return out.str();
}

// Sign-flipped one-sample z statistics of n subjects, the first `effects`
// hypotheses shifted by `shift`; row 0 is the observed data. ties 1 rounds about a third
// of the p-values to two decimals, ties 2 all of them (exact 0 and 1 included),
// so that rows, and the observed row with the permuted ones, share values.
arma::mat random_pvalues(std::mt19937& rng, int n, int m, int B, int effects, double shift,
                         int ties) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::bernoulli_distribution coin(0.5), third(1.0 / 3.0);
  arma::mat X(n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < m; ++j) X(i, j) = normal(rng) + (j < effects ? shift : 0.0);
  arma::mat P(B, m);
  for (int b = 0; b < B; ++b) {
    std::vector<double> sign(n, 1.0);
    if (b > 0)
      for (int i = 0; i < n; ++i) sign[i] = coin(rng) ? 1.0 : -1.0;
    for (int j = 0; j < m; ++j) {
      double z = 0.0;
      for (int i = 0; i < n; ++i) z += sign[i] * X(i, j);
      z /= std::sqrt(static_cast<double>(n));
      double p = std::erfc(std::fabs(z) / std::sqrt(2.0));
      if (ties == 2 || (ties == 1 && third(rng))) p = std::round(p * 100.0) / 100.0;
      P(b, j) = p;
    }
  }
  return P;
}

// S cycles through: the smallest observed p-values (as users choose it), a
// random subset, all hypotheses, one hypothesis, a set with repeats, and now
// and then the empty set.
Index random_S(std::mt19937& rng, const arma::mat& P, int kind) {
  const int m = static_cast<int>(P.n_cols);
  std::uniform_int_distribution<int> pick(1, m);
  Index S;
  switch (kind % 6) {
    case 0: {
      const Index order = ref_branch_order(P);
      S.assign(order.begin(), order.begin() + (m + 1) / 2);
      break;
    }
    case 1:
      for (int k = 1; k <= m; ++k)
        if (std::bernoulli_distribution(0.5)(rng)) S.push_back(k);
      if (S.empty()) S.push_back(pick(rng));
      break;
    case 2:
      S = ref_full(m);
      break;
    case 3:
      S.push_back(pick(rng));
      break;
    case 4: {
      const int a = pick(rng), b = pick(rng);
      S = {a, b, a, pick(rng), a};
      break;
    }
    case 5:
      if (kind % 12 == 11) {
        const Index order = ref_branch_order(P);
        S.assign(order.begin(), order.begin() + 2);
      }
      break;
  }
  return S;
}

struct FamilyPlan {
  const char* family;
  int count, mMin, mMax, BMax;
  int ties;   // -1: problems cycle through the three tie levels
  int large;  // the budget that stands for "unlimited"
};

std::vector<Problem> make_problems(std::uint32_t seed, const FamilyPlan& plan) {
  std::mt19937 rng(seed);
  std::vector<Problem> problems;
  for (int id = 0; id < plan.count; ++id) {
    const int m = std::uniform_int_distribution<int>(plan.mMin, plan.mMax)(rng);
    const int B = std::uniform_int_distribution<int>(5, plan.BMax)(rng);
    const int n = std::uniform_int_distribution<int>(6, 12)(rng);
    const int effects = std::uniform_int_distribution<int>(0, (m + 1) / 2)(rng);
    const double shift = std::uniform_real_distribution<double>(0.8, 2.0)(rng);
    Problem problem;
    problem.id = id;
    problem.P = random_pvalues(rng, n, m, B, effects, shift, plan.ties < 0 ? id % 3 : plan.ties);
    problem.S = random_S(rng, problem.P, id);
    problems.push_back(problem);
  }
  return problems;
}

// Problem sets per family. "beta" evaluates a distribution function for
// every rank of every row of every recalibration, and "numerical" and
// "higher.criticism" search nearly the whole tree, so they get fewer or
// smaller problems. The wide simes problems, every value tied, are past the
// size up to which the standard sort leaves equal keys in input order, so
// they test that the search follows the same order among ties; their trees
// are huge, so a budget of 100 stands in for "unlimited". "Simes" is simes
// under another spelling: the node bound treats it as simes, the
// recalibration takes the reduced-copy path.
const FamilyPlan kPlans[] = {
    {"simes", 40, 3, 12, 40, -1, 1 << 20},   {"simes", 4, 17, 22, 15, 2, 100},
    {"aorc", 12, 3, 8, 30, -1, 1 << 20},     {"higher.criticism", 8, 3, 7, 30, -1, 1 << 20},
    {"numerical", 6, 3, 7, 30, -1, 1 << 20}, {"beta", 8, 3, 6, 15, -1, 1 << 20},
    {"Simes", 6, 3, 7, 20, -1, 1 << 20},
};

const double kAlphas[] = {0.0, 0.05, 0.3};

// ---- Comparisons ----

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

::testing::AssertionResult same_outputs(const Outputs& core, const Outputs& ref, bool emptyS) {
  const bool tdpSame = emptyS ? (std::isnan(core.tdp) && std::isnan(ref.tdp)) : core.tdp == ref.tdp;
  if (core.td == ref.td && core.tdHeuristic == ref.tdHeuristic && tdpSame &&
      core.iter == ref.iter && core.queue == ref.queue)
    return ::testing::AssertionSuccess();
  std::ostringstream out;
  out.precision(17);
  for (const Outputs* o : {&core, &ref})
    out << (o == &core ? "core" : " reference") << " TD " << o->td << " TD_heuristic "
        << o->tdHeuristic << " TDP " << o->tdp << " iter " << o->iter << " Queue " << o->queue;
  return ::testing::AssertionFailure() << out.str();
}

::testing::AssertionResult same_pair(const std::vector<double>& core,
                                     const std::vector<double>& ref) {
  if (core.size() == 2 && same_value(core[0], ref[0]) && same_value(core[1], ref[1]))
    return ::testing::AssertionSuccess();
  std::ostringstream out;
  out.precision(17);
  out << "core {";
  for (double v : core) out << " " << v;
  out << " } reference { " << ref[0] << " " << ref[1] << " }";
  return ::testing::AssertionFailure() << out.str();
}

// Every node function of the core against the reference on one node.
void compare_node(const Problem& problem, const Index& S, const Index& incl, const Index& excl,
                  const std::string& family, int delta, double alpha) {
  SCOPED_TRACE(::testing::Message() << "node incl " << describe(incl) << " excl " << describe(excl)
                                    << " S " << describe(S));
  arma::mat P = problem.P;
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, family, delta);
  const Index full = ref_full(static_cast<int>(P.n_cols));

  const std::vector<double> fresh =
      ref_bound(S, incl, excl, minL, P, Pord, alpha, family, delta, -1.0);
  EXPECT_TRUE(
      same_pair(boundC(full, S, incl, excl, minL, P, Pord, alpha, family, delta, -1.0), fresh));
  // A kept lambda from elsewhere in the search is used as given.
  const double given = ref_lambda_all(minL, alpha, static_cast<int>(P.n_rows));
  EXPECT_TRUE(same_pair(boundC(full, S, incl, excl, minL, P, Pord, alpha, family, delta, given),
                        ref_bound(S, incl, excl, minL, P, Pord, alpha, family, delta, given)));

  EXPECT_EQ(heurC(full, S, incl, excl, minL, P, Pord, alpha, family, delta),
            ref_heuristic(full, S, incl, excl, minL, P, Pord, alpha, family, delta));

  if (!excl.empty()) {
    const double lambda = ref_recalc_lambda(minL, excl, alpha, P, Pord, family, delta);
    EXPECT_TRUE(same_value(recalc_lamC(minL, excl, alpha, P, Pord, family, delta), lambda))
        << "recalc_lamC, reference " << lambda;
    if (family == "simes" && delta < static_cast<int>(P.n_cols - excl.size())) {
      // The lazy selection reaches the same order statistic as recomputing every row.
      EXPECT_EQ(lambda, ref_recalc_lambda_all_rows(minL, excl, alpha, P, Pord, delta));
    }
  }
  if (family == "simes") {
    for (int r = 0; r < static_cast<int>(P.n_rows); ++r) {
      EXPECT_EQ(recalc_minL2C(r, minL[r], P, Pord, excl, family, delta),
                ref_restricted_min(r, minL[r], P, Pord, excl, family, delta))
          << "row " << r;
    }
  }

  const Index order = ref_branch_order(P);
  EXPECT_EQ(setdiffC(setdiffC(order, incl), excl), ref_setdiff(ref_setdiff(order, incl), excl));
  EXPECT_EQ(setdiffC(S, excl), ref_setdiff(S, excl));
  EXPECT_EQ(setdiffC(full, excl), ref_setdiff(full, excl));
}

}  // namespace

// Vectors with repeats, values outside 1..m, and now and then values far
// apart (a membership table over their range would be huge).
TEST(ReferenceSets, SetOperationsOnRandomVectors) {
  std::mt19937 rng(31);
  std::uniform_int_distribution<int> near(-2, 9);
  std::uniform_int_distribution<int> far(INT_MIN, INT_MAX);
  for (int trial = 0; trial < 400; ++trial) {
    const bool wide = trial % 4 == 3;
    Index x(std::uniform_int_distribution<int>(0, 12)(rng));
    Index y(std::uniform_int_distribution<int>(0, 12)(rng));
    for (Index* v : {&x, &y})
      for (int& e : *v) e = wide && std::bernoulli_distribution(0.3)(rng) ? far(rng) : near(rng);
    if (wide && !x.empty() && !y.empty()) {
      x.front() = INT_MIN;
      y.back() = INT_MAX;
      y.front() = x.back();
    }
    SCOPED_TRACE(::testing::Message() << "x " << describe(x) << " y " << describe(y));
    EXPECT_EQ(setdiffC(x, y), ref_setdiff(x, y));
    EXPECT_EQ(uniqueC(x, y), ref_union(x, y));
    Index cap;
    for (int e : y)
      if (ref_contains(x, e)) cap.push_back(e);
    EXPECT_EQ(capC(x, y), cap);
  }
}

// The five results of the core and of the reference on every problem, family,
// offset, level and budget.
TEST(ReferenceSearch, DriverMatchesOnRandomProblems) {
  coverage = Coverage();
  std::uint32_t seed = 20260601;
  for (const FamilyPlan& plan : kPlans) {
    for (const Problem& problem : make_problems(seed++, plan)) {
      for (int delta = 0; delta <= 2; ++delta) {
        for (double alpha : kAlphas) {
          for (int budget : {0, 1, 10, -1, plan.large}) {
            const Outputs core =
                core_driver(problem.P, problem.S, budget, plan.family, delta, alpha);
            const Outputs ref = ref_driver(problem.P, problem.S, budget, plan.family, delta, alpha);
            EXPECT_TRUE(same_outputs(core, ref, problem.S.empty()))
                << plan.family << " delta " << delta << " alpha " << alpha << " budget " << budget
                << " " << describe(problem);
          }
        }
      }
    }
  }
  // The problems must reach every branch of the search and of the calibration.
  EXPECT_GT(coverage.lowered_offset, 0);
  EXPECT_GT(coverage.lazy_selection, 0);
  EXPECT_GT(coverage.reduced_copy, 0);
  EXPECT_GT(coverage.incl_rejected, 0);
  EXPECT_GT(coverage.queue_emptied, 0);
  EXPECT_GT(coverage.budget_ran_out, 0);
}

// The node functions on the nodes a complete search takes from its queue.
TEST(ReferenceSearch, NodeFunctionsMatchOnVisitedNodes) {
  std::uint32_t seed = 20260701;
  for (const FamilyPlan& plan : kPlans) {
    FamilyPlan fewer = plan;
    fewer.count = std::max(2, plan.count / 3);
    for (const Problem& problem : make_problems(seed++, fewer)) {
      for (int delta = 0; delta <= 2; ++delta) {
        const double alpha = kAlphas[(problem.id + delta) % 3];
        SCOPED_TRACE(::testing::Message() << plan.family << " delta " << delta << " alpha " << alpha
                                          << " " << describe(problem));
        std::vector<Space> visited;
        ref_driver(problem.P, problem.S, plan.large, plan.family, delta, alpha, &visited);
        // At most a dozen nodes per search, spread over the whole of it.
        const std::size_t step = std::max<std::size_t>(1, visited.size() / 12);
        for (std::size_t i = 0; i < visited.size(); i += step)
          compare_node(problem, problem.S, visited[i].incl, visited[i].excl, plan.family, delta,
                       alpha);
      }
    }
  }
}

// Nodes the search would never form: incl and excl in any order, excl up to
// every hypothesis, so every recalibration path and its edges are reached.
TEST(ReferenceSearch, NodeFunctionsMatchOnRandomNodes) {
  std::mt19937 rng(97);
  std::uint32_t seed = 20260801;
  for (const FamilyPlan& plan : kPlans) {
    FamilyPlan fewer = plan;
    fewer.count = std::max(2, plan.count / 3);
    for (const Problem& problem : make_problems(seed++, fewer)) {
      const int m = static_cast<int>(problem.P.n_cols);
      for (int trial = 0; trial < 6; ++trial) {
        const int delta = trial % 3;
        const double alpha = kAlphas[(trial + problem.id) % 3];
        Index shuffled = ref_full(m);
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        // Sizes of excl run up to m, so that no hypothesis may remain.
        const int nExcl = trial == 5 ? m : std::uniform_int_distribution<int>(0, m)(rng);
        const int nIncl = std::uniform_int_distribution<int>(0, std::min(3, m - nExcl))(rng);
        const Index excl(shuffled.begin(), shuffled.begin() + nExcl);
        const Index incl(shuffled.begin() + nExcl, shuffled.begin() + nExcl + nIncl);
        const Index S = random_S(rng, problem.P, trial + problem.id);
        SCOPED_TRACE(::testing::Message() << plan.family << " delta " << delta << " alpha " << alpha
                                          << " " << describe(problem));
        compare_node(problem, S, incl, excl, plan.family, delta, alpha);
      }
    }
  }
}
