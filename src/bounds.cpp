// Node bounds: the lower bound of one node of the driver (driver_bound), the
// hypotheses no candidate set of a node can hold (forced_out), and the one
// lambda and bound for every set of a problem (quick_lambda, quick_rank,
// quick_bound).
#include "search_context.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvel {

// The rank argument of the simes node bound, the part of the bound beyond
// the members of S in excl, from q: the observed values, in ascending order,
// of the hypotheses of incl and of the members of S outside excl.
int simes_rank_gain(const std::vector<double>& q, double lambda, int delta) {
  const std::int64_t n = static_cast<std::int64_t>(q.size());
  int l = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double o = rank_of(Family::simes, q[i - 1], lambda, delta, 0);
    if (!std::isfinite(o)) continue;
    // Ranks start at 1: a p-value of 0 at offset 0 is rejected at rank 1,
    // not at a rank 0 that would count it twice.
    double k = std::max(1.0, std::ceil(o));
    // The rank must reject by the test's own arithmetic, (k - delta) *
    // lambda >= p: o is rounded, and may land one rank too low.
    const double d = static_cast<double>(delta);
    if (!((k - d) * lambda >= q[i - 1])) {
      k += 1;
      if (!((k - d) * lambda >= q[i - 1])) break;  // l stays as it is: safe
    }
    int t;
    if (!as_int_rank(static_cast<double>(i) - k + 1, t)) continue;
    const std::int64_t room = n - (i - t + 1) + 1;  // n - k + 1, exact in 64 bits
    if (room >= 0 && l >= room) break;
    l = std::max(l, t);
  }
  return l;
}

// Whether a hypothesis of incl, with `sorted` the ascending values of incl,
// rejects in every candidate set of the node, which is then fully rejected.
// Its rank there is at least its rank r in incl, and the set's lambda at
// least the node's (leaving hypotheses out never lowers a simes row
// minimum). From rank delta on, the critical values grow with both, so a
// rejection in incl carries over. Below rank delta they are at most 0 and
// fall as lambda grows: those ranks prove nothing.
bool incl_rejects(const std::vector<double>& sorted, double lambda, int delta) {
  const double d = static_cast<double>(delta);
  for (std::size_t b = 0; b < sorted.size(); ++b)
    if (static_cast<double>(b + 1) >= d && simes_critical(b, sorted.size(), lambda, d) >= sorted[b])
      return true;
  return false;
}

NodeBound driver_bound(const SearchContext& ctx, NodeSets& sets, const Node& node,
                       double lambda) {
  double excluded = 0;
  for (int k : node.excl) excluded += sets.inS[k - 1];
  if (ctx.family != Family::simes) return {excluded, lambda};

  std::vector<double>& inclValues = sets.values;
  inclValues.clear();
  for (int k : node.incl) inclValues.push_back(ctx.obs[k - 1]);
  if (!std::is_sorted(inclValues.begin(), inclValues.end()))
    std::sort(inclValues.begin(), inclValues.end());
  if (incl_rejects(inclValues, lambda, ctx.delta))
    return {static_cast<double>(sets.S.size()), lambda};

  // The values of incl merged with those of the members of S in neither
  // incl nor excl: the ascending values of their union.
  std::vector<double>& q = sets.q;
  q.clear();
  std::size_t i = 0;
  for (int k : sets.sOrdered) {
    if (sets.inIncl[k - 1] || sets.inExcl[k - 1]) continue;
    const double v = ctx.obs[k - 1];
    while (i < inclValues.size() && inclValues[i] < v) q.push_back(inclValues[i++]);
    q.push_back(v);
  }
  q.insert(q.end(), inclValues.begin() + static_cast<std::ptrdiff_t>(i), inclValues.end());
  return {excluded + simes_rank_gain(q, lambda, ctx.delta), lambda};
}

// ---- The tightened node bound of the sharper search ----

double forced_out(const SearchContext& ctx, const std::vector<int>& obsOrder,
                  const NodeSets& sets, const std::vector<double>& inclValues,
                  const std::vector<int>& exclSorted, std::vector<int>& out,
                  std::vector<int>& forced) {
  out = exclSorted;
  forced.clear();
  double lambda = lambda_without(ctx, out);
  std::vector<int> now;
  while (true) {
    // As lambda only rises, each round finds the hypotheses of the last one
    // again: the rounds end when the count stays the same.
    now.clear();
    const double reach = static_cast<double>(inclValues.size() + 1) * lambda;
    for (int h : obsOrder) {
      const double v = ctx.obs[h - 1];
      if (!(v <= reach)) break;  // values ascend along obsOrder
      if (sets.inIncl[h - 1] || sets.inExcl[h - 1]) continue;
      const std::size_t below = static_cast<std::size_t>(
          std::lower_bound(inclValues.begin(), inclValues.end(), v) - inclValues.begin());
      if (v <= static_cast<double>(below + 1) * lambda) now.push_back(h);
    }
    if (now.size() == forced.size()) return lambda;
    forced.swap(now);
    std::vector<int> added = forced;
    std::sort(added.begin(), added.end());
    out.resize(exclSorted.size() + added.size());
    std::merge(exclSorted.begin(), exclSorted.end(), added.begin(), added.end(), out.begin());
    lambda = lambda_without(ctx, out);
  }
}

// ---- One lambda for every set of the problem ----

double quick_lambda(Prepared& problem, LambdaCache& cache) {
  if (problem.family != Family::simes) return std::numeric_limits<double>::quiet_NaN();
  if (problem.delta > 0) return problem.lambda;
  const Interrupt none;
  const SearchContext ctx = problem_context(problem, cache, none, problem.threads);
  // The root of the search, whose incl and excl are empty: what no
  // candidate set can hold is then the same for every set of interest.
  const std::vector<int> empty;
  NodeSets sets(empty, problem.obsOrder, problem.obs);
  const Node root;
  sets.enter(root, empty);
  std::vector<int> out, forced;
  const double lambda = forced_out(ctx, problem.obsOrder, sets, {}, empty, out, forced);
  sets.leave(root);
  return lambda;
}

int quick_rank(double p, double lambda, int m) {
  const int never = m + 1;
  if (!(lambda > 0)) return p <= 0 ? 1 : never;
  const double guess = std::ceil(p / lambda);
  if (!(guess < static_cast<double>(never))) return never;
  int k = std::max(1, static_cast<int>(guess));
  // p / lambda is rounded: settle the rank by the test's own arithmetic.
  while (k > 1 && static_cast<double>(k - 1) * lambda >= p) --k;
  while (k < never && !(static_cast<double>(k) * lambda >= p)) ++k;
  return k;
}

int quick_bound(const std::vector<double>& values, double lambda, int delta, int m) {
  if (std::isnan(lambda)) return 0;
  int best = 0;
  for (std::size_t r = 1; r <= values.size(); ++r) {
    const std::int64_t gain = static_cast<std::int64_t>(r) - quick_rank(values[r - 1], lambda, m) +
                              1 - delta;
    if (gain > best) best = static_cast<int>(gain);
  }
  return best;
}

}  // namespace corvel
