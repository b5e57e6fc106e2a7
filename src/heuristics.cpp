// The plain heuristic: the candidate set of a node, found by dropping the
// rejecting hypotheses pass after pass (heuristic_candidate), and the node's
// heuristic value from it (driver_heuristic for the driver's entered nodes,
// heuristic_value for a node given by index vectors, which the driver takes
// when observed p-values are tied); the same candidate set at the root of
// every search (fit_candidate).
#include "search_context.h"

#include <algorithm>
#include <cstddef>

namespace corvel {

// The candidate set of the heuristic of a node: from every hypothesis
// outside excl, the rejecting ones are dropped, pass after pass at the lambda
// recalibrated without what is out, until the local test rejects nothing;
// a rejecting hypothesis of incl stays. Returns false, with J as it stood,
// when a pass rejects only members of incl (no candidate set is found); J
// ends in ascending observed order, or empty.
static bool heuristic_candidate(const SearchContext& ctx, const std::vector<int>& full,
                                const std::vector<int>& incl, const std::vector<int>& excl,
                                std::vector<int>& J) {
  J = set_difference(full, excl);
  const std::function<bool(int)> inIncl = member_test(incl);
  const std::vector<double>& obs = ctx.obs;
  bool ordered = false;
  while (true) {
    if (J.empty()) return true;
    const double lambda = lambda_without(ctx, set_difference(full, J));
    std::vector<double> c;
    test_critical_values_into(c, static_cast<int>(J.size()), lambda, ctx.family, ctx.delta,
                              ctx.calibration, ctx.rules.betaQuantile);
    // Without ties, J stays in order from one pass to the next.
    if (!ordered) J = in_observed_order(ctx, std::move(J));
    ordered = ctx.distinctOrder != nullptr;
    std::vector<int> kept;
    bool rejected = false;
    for (std::size_t b = 0; b < J.size(); ++b) {
      const int k = J[b];
      if (close_call(ctx, c[b], obs[k - 1])) exact_critical_value(ctx, c, b, J.size(), lambda);
      if (c[b] >= obs[k - 1]) {
        rejected = true;
        if (inIncl(k)) kept.push_back(k);
      } else {
        kept.push_back(k);
      }
    }
    if (!rejected) return true;
    if (kept.size() == J.size()) return false;
    J = kept;
  }
}

int heuristic_value(const SearchContext& ctx, const std::vector<int>& full,
                    const std::vector<int>& S, const std::vector<int>& incl,
                    const std::vector<int>& excl) {
  const int sizeS = static_cast<int>(S.size());
  if (set_difference(S, excl).empty()) return sizeS;
  std::vector<int> J;
  if (!heuristic_candidate(ctx, full, incl, excl, J) || J.empty()) return sizeS;
  return static_cast<int>(set_difference(S, J).size());
}

void set_left_out(std::vector<int>& outside, const std::vector<char>& inJ) {
  outside.clear();
  for (std::size_t h = 1; h <= inJ.size(); ++h)
    if (!inJ[h - 1]) outside.push_back(static_cast<int>(h));
}

void add_left_out(std::vector<int>& outside, std::vector<int>& dropped,
                  const std::vector<char>& inJ, std::vector<int>& buffer) {
  if (dropped.size() * 16 >= inJ.size()) {
    set_left_out(outside, inJ);
    return;
  }
  std::sort(dropped.begin(), dropped.end());
  buffer.resize(outside.size() + dropped.size());
  std::merge(outside.begin(), outside.end(), dropped.begin(), dropped.end(), buffer.begin());
  outside.swap(buffer);
}

int driver_heuristic(const SearchContext& ctx, const std::vector<int>& full, NodeSets& sets,
                     const Node& node, int cutoff) {
  if (ctx.distinctOrder == nullptr)
    return heuristic_value(ctx, full, sets.S, node.incl, node.excl);
  const int sizeS = static_cast<int>(sets.S.size());
  bool open = false;
  for (int k : sets.S) open = open || !sets.inExcl[k - 1];
  if (!open) return sizeS;
  // Members of S outside J: J only shrinks, so once they reach the cutoff
  // so does the value.
  int outsideS = 0;
  for (int k : node.excl) outsideS += sets.inS[k - 1];
  const std::size_t m = ctx.obs.size();
  const Family family = ctx.family;
  const double delta = static_cast<double>(ctx.delta);
  const std::vector<int>& order = *ctx.distinctOrder;
  const std::vector<double>& ordered = sets.orderedValues;
  char* const inJ = sets.inJ.data();
  const char* const inExcl = sets.inExcl.data();
  for (std::size_t k = 0; k < m; ++k) inJ[k] = !inExcl[k];
  std::vector<int>& left = sets.left;  // 1..m outside J, ascending
  left = *sets.exclSorted;
  std::vector<int>& dropped = sets.dropped;
  std::vector<int>& merged = sets.merged;
  std::size_t n = m - node.excl.size();
  while (true) {
    if (n == 0) return sizeS;
    const double lambda = lambda_without(ctx, left);
    const bool simes = family == Family::simes;
    double top;  // the largest critical value
    if (simes) {
      top = std::max(simes_critical(0, n, lambda, delta), simes_critical(n - 1, n, lambda, delta));
    } else {
      test_critical_values_into(sets.c, static_cast<int>(n), lambda, family, ctx.delta,
                                ctx.calibration, ctx.rules.betaQuantile);
      top = *std::max_element(sets.c.begin(), sets.c.end());
    }
    dropped.clear();
    bool rejected = false;
    // The beta critical values rise with the rank, so the largest is the
    // last; made again once at most when a close call needs it.
    bool topExact = simes;
    std::size_t b = 0;  // position in J
    for (std::size_t i = 0; i < m && b < n; ++i) {
      const int k = order[i];
      if (!inJ[k - 1]) continue;
      const double v = ordered[i];
      if (!topExact && close_call(ctx, top, v)) {
        const std::size_t last = static_cast<std::size_t>(
            std::max_element(sets.c.begin(), sets.c.end()) - sets.c.begin());
        exact_critical_value(ctx, sets.c, last, n, lambda);
        top = *std::max_element(sets.c.begin(), sets.c.end());
        topExact = true;
      }
      if (v > top) break;
      if (!simes && close_call(ctx, sets.c[b], v)) exact_critical_value(ctx, sets.c, b, n, lambda);
      const double c = simes ? simes_critical(b, n, lambda, delta) : sets.c[b];
      if (c >= v) {
        rejected = true;
        // A rejecting hypothesis leaves the set unless incl holds it.
        if (!sets.inIncl[k - 1]) dropped.push_back(k);
      }
      ++b;
    }
    if (!rejected) {
      int outside = 0;
      for (int k : sets.S) outside += inJ[k - 1] ? 0 : 1;
      return outside;
    }
    if (dropped.empty()) return sizeS;
    for (int k : dropped) {
      inJ[k - 1] = 0;
      outsideS += sets.inS[k - 1];
    }
    if (outsideS >= cutoff) return outsideS;
    n -= dropped.size();
    add_left_out(left, dropped, sets.inJ, merged);
  }
}

std::vector<char> fit_candidate(Prepared& problem, LambdaCache& cache) {
  const Interrupt none;
  const SearchContext ctx = problem_context(problem, cache, none, problem.threads);
  std::vector<int> J;
  const std::vector<int> empty;
  std::vector<char> in(problem.full.size(), 0);
  // At the root no hypothesis is held in, so a pass that rejects drops one.
  heuristic_candidate(ctx, problem.full, empty, empty, J);
  for (int h : J) in[h - 1] = 1;
  return in;
}

}  // namespace corvel
