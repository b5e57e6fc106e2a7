#ifndef CORVEL_SEARCH_CONTEXT_H
#define CORVEL_SEARCH_CONTEXT_H

// Pieces shared by the parts of the search (node bounds, plain and sharper
// heuristics, driver): the context a node function works in, the memo of
// recalibrated lambdas, the simes critical value, the node as flags over
// 1..m, and the node functions that one part defines and another calls.
#include "Corvel.h"
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace corvel {

// The problem's own "beta" quantile, and the calling thread on which it
// must run, for a search whose helper threads compute with Boost's.
struct ExactCritical {
  CallingThread* thread;
  BetaQuantile quantile;
};

// What one node function needs besides the node: the problem's parts, the
// memo of recalibrated lambdas (none for a one-off call) and the interrupt
// check.
struct SearchContext {
  RowStore P;
  const RowOrders& ord;
  const std::vector<double>& minL;
  const std::vector<double>& obs;
  Family family;
  Rules rules;
  int delta;
  double alpha;
  LambdaCache* cache;
  const Interrupt& poll;
  // All hypotheses in ascending order of observed p-value when no two are
  // equal, else null. Without ties every sort by p-value has one result, so
  // a set can be put in order by filtering this one in linear time.
  const std::vector<int>* distinctOrder;
  int threads;
  // Rows in ascending order of minL, when kept by the problem, else null.
  const std::vector<int>* rowsByMinL;
  Calibration calibration;
  // Every row of `ord` lists its columns in ascending order of p-value.
  bool ascending;
  // In a watched search, where the problem's own critical values are made
  // at a close call (see close_call), else null.
  const ExactCritical* exact = nullptr;
};

// The context of a search of `problem`, with its memo and thread count given.
inline SearchContext problem_context(const Prepared& problem, LambdaCache& cache,
                                     const Interrupt& poll, int threads) {
  return SearchContext{problem.P,       problem.orders,
                       problem.minL,    problem.obs,
                       problem.family,  problem.rules,
                       problem.delta,   problem.alpha,
                       &cache,          poll,
                       problem.obsTied ? nullptr : &problem.obsOrder,
                       threads,         &problem.rowsByMinL,
                       problem.calibration, true};
}

// The relative distance under which a critical value and a p-value are a
// close call: Boost's and R's "beta" quantiles, which give the critical
// values, differ by up to 8e-15 relative (measured over 2 x 10^5 arguments,
// m up to 2 x 10^4, lambda from 1e-12 to 1), so any comparison of the two
// farther apart than this has the same answer with either.
static const double kCloseCall = 1e-10;

// Whether, in a watched search, c and v are a close call: a comparison that
// the problem's own quantile might decide otherwise than Boost's. A
// critical value that no quantile gave (the -Inf of the ranks the test
// leaves out) is never one.
inline bool close_call(const SearchContext& ctx, double c, double v) {
  return ctx.exact != nullptr && std::isfinite(c) &&
         std::fabs(c - v) <= kCloseCall * std::max(std::fabs(c), std::fabs(v));
}

// c[b], the "beta" critical value at rank b + 1 of n at lambda, made again
// with the problem's own quantile on the calling thread, the one that may
// call it, by the arithmetic of the critical vector (critical_values_into).
inline void exact_critical_value(const SearchContext& ctx, std::vector<double>& c, std::size_t b,
                                 std::size_t n, double lambda) {
  const ExactCritical& exact = *ctx.exact;
  const double a = static_cast<double>(b + 1), rest = static_cast<double>(n - b);
  exact.thread->run([&]() {
    double q = exact.quantile(lambda, a, rest);
    if (std::isnan(q)) q = exact.quantile(0.0, a, rest);
    c[b] = q;
  });
}

// The members of `set` in ascending order of observed p-value: the result of
// std::sort with that key, which the order of ties (when there are any)
// depends on.
inline std::vector<int> in_observed_order(const SearchContext& ctx, std::vector<int> set) {
  const std::vector<double>& obs = ctx.obs;
  if (ctx.distinctOrder == nullptr) {
    std::sort(set.begin(), set.end(), [&obs](int a, int b) { return obs[a - 1] < obs[b - 1]; });
    return set;
  }
  std::vector<bool> in(obs.size(), false);
  for (int k : set) in[k - 1] = true;
  std::vector<int> ordered;
  ordered.reserve(set.size());
  for (int k : *ctx.distinctOrder)
    if (in[k - 1]) ordered.push_back(k);
  return ordered;
}

// The memory bound of the memo, 16 MiB of keys, and the overhead of one
// entry (its node in the map and its vector) in ints.
static const std::size_t kMemoInts = std::size_t{1} << 22;
static const std::size_t kEntryInts = 20;

// The calibrated lambda of the hypotheses outside `drop`, through the memo
// when there is one. The same sets recur: a child that adds a hypothesis to
// incl keeps its parent's excl, the first pass of the heuristic leaves out
// exactly the node's excl, and nested sets of interest share their nodes.
inline double lambda_without(const SearchContext& ctx, const std::vector<int>& drop) {
  const auto compute = [&]() {
    const bool fromTop = calibrated_from_top(ctx.family, ctx.calibration);
    const Rows rows{ctx.P, ctx.ord, ctx.minL, ctx.rowsByMinL, ctx.ascending};
    return drop.empty() ? calibrated_lambda(ctx.minL, ctx.alpha, static_cast<int>(ctx.P.n_rows),
                                            ctx.calibration, fromTop)
                        : recalibrated_lambda(rows, drop, ctx.alpha, ctx.family, ctx.rules,
                                              ctx.delta, ctx.poll, ctx.threads, ctx.calibration);
  };
  if (ctx.cache == nullptr) return compute();
  std::vector<int> key = drop;
  // The sets left out are mostly built in ascending order already.
  if (!std::is_sorted(key.begin(), key.end())) std::sort(key.begin(), key.end());
  auto& entries = ctx.cache->entries;
  const auto found = entries.find(key);
  if (found != entries.end()) return found->second;
  const double lambda = compute();
  // The memo holds at most kMemoInts ints of keys, an entry's own overhead
  // counted as kEntryInts more; when the next one would not fit, it starts
  // afresh.
  const std::size_t cost = key.size() + kEntryInts;
  if (cost > kMemoInts) return lambda;
  if (ctx.cache->held + cost > kMemoInts) ctx.cache->clear();
  entries.emplace(std::move(key), lambda);
  ctx.cache->held += cost;
  return lambda;
}

// The critical value at 0-based position b of a set of n hypotheses, as
// critical_values_into gives it for "simes".
inline double simes_critical(std::size_t b, std::size_t n, double lambda, double delta) {
  return delta >= static_cast<double>(n) ? 0.0 : (static_cast<double>(b + 1) - delta) * lambda;
}

// ---- Nodes of the driver ----

// The set of interest and the current node as flags over 1..m, with buffers
// that last the whole search, so that a node costs passes over flags rather
// than set operations. The driver's nodes fix hypotheses in observed order:
// incl and excl hold distinct indices of 1..m.
struct NodeSets {
  NodeSets(const std::vector<int>& S_, const std::vector<int>& obsOrder,
           const std::vector<double>& obs)
      : S(S_), inS(obs.size(), 0), inIncl(obs.size(), 0), inExcl(obs.size(), 0),
        inJ(obs.size(), 0) {
    for (int k : S) inS[k - 1] = 1;
    orderedValues.reserve(obsOrder.size());
    for (int k : obsOrder) {
      if (inS[k - 1]) sOrdered.push_back(k);
      orderedValues.push_back(obs[k - 1]);
    }
  }

  // Sets the flags of `node`, whose excl in ascending order is
  // `exclSorted`; leave() clears them again.
  void enter(const Node& node, const std::vector<int>& exclSorted_) {
    mark(node, 1);
    exclSorted = &exclSorted_;
  }
  void leave(const Node& node) {
    mark(node, 0);
    exclSorted = nullptr;
  }

  const std::vector<int>& S;
  std::vector<char> inS;
  std::vector<int> sOrdered;  // the distinct members of S in ascending observed order
  std::vector<double> orderedValues;  // every observed value, in ascending order
  std::vector<char> inIncl, inExcl;
  const std::vector<int>* exclSorted = nullptr;
  // Buffers of the node bound and of the heuristic.
  std::vector<char> inJ;
  std::vector<int> left, dropped, merged;
  std::vector<double> values, q, c;

 private:
  void mark(const Node& node, char on) {
    for (int k : node.incl) inIncl[k - 1] = on;
    for (int k : node.excl) inExcl[k - 1] = on;
  }
};

// ---- Node functions of one part called by another ----

// A node's lower bound and the lambda it was computed at.
struct NodeBound {
  double bound;
  double lambda;
};

// The lower bound of an entered node at `lambda`, a lambda valid for its
// candidate sets (lambda_without its excl, or higher as forced_out finds):
// the members of S in excl, and for "simes" what the ranks of incl and of
// the open members of S add, or |S| when incl alone is rejected.
NodeBound driver_bound(const SearchContext& ctx, NodeSets& sets, const Node& node,
                       double lambda);

// The parts of the "simes" node bound, shared with callers that bound nodes
// given as plain index vectors. simes_rank_gain: the rank argument, the
// part beyond the members of S in excl, from q, the ascending observed
// values of incl and of the members of S outside excl. incl_rejects: whether
// a hypothesis of incl, with `sorted` the ascending values of incl, rejects
// in every candidate set of the node.
int simes_rank_gain(const std::vector<double>& q, double lambda, int delta);
bool incl_rejects(const std::vector<double>& sorted, double lambda, int delta);

// The plain heuristic value of a node given by index vectors: |S| when S
// lies in excl or no candidate set is found, else the members of S outside
// the candidate set that dropping the rejecting hypotheses pass after pass
// leaves.
int heuristic_value(const SearchContext& ctx, const std::vector<int>& full,
                    const std::vector<int>& S, const std::vector<int>& incl,
                    const std::vector<int>& excl);

// heuristic_value of an entered node. With ties it is heuristic_value
// itself. Without them the candidate set J is kept as flags over the
// observed order, whose values ascend: a pass reads J up to the first value
// above every critical value, past which nothing can reject, and the set
// left out, kept sorted, takes in each pass's drops by a merge. Without
// ties, once the members of S left out reach `cutoff` the passes stop and
// that count, at least `cutoff` and at most the value, is returned: a
// caller that only looks for values below the cutoff is spared the
// recalibrations of the remaining passes.
int driver_heuristic(const SearchContext& ctx, const std::vector<int>& full, NodeSets& sets,
                     const Node& node, int cutoff = std::numeric_limits<int>::max());

// A heuristic value of the node built to leave few members of S outside:
// the fewest droppable members of S (smallest p-values first, found by
// doubling and bisection) whose removal, with free removals of other
// hypotheses, leaves a candidate set; then dropped members put back, largest
// p-value first, while the set stays unrejected and leaves more members of
// S outside than `floor`, a lower bound of the closed-testing value: no
// unrejected set leaves fewer, so further trials could only fail. Then
// dropped hypotheses of both kinds go back in as many as fit at the set's
// lambda, by rounds; those outside S that would lower lambda are tried one
// by one; and the members of S are tried again, each with what then rejects
// outside S dropped. Every set it counts has passed the local test at its
// own recalibrated lambda. For "simes" only.
int sharp_heuristic(const SearchContext& ctx, const std::vector<int>& full,
                    const std::vector<int>& S, const std::vector<int>& incl,
                    const std::vector<int>& excl, double floor);

// Every hypothesis that no candidate set of the node can hold, for "simes" at
// offset 0: `out` (ascending, starting as the node's excl) grows by rounds.
// A candidate set J leaves out at least `out`, so its lambda is at least the
// lambda calibrated without `out` (leaving hypotheses out never lowers a
// simes row minimum). An open hypothesis h then sits in J at a rank of at
// least 1 + c, c the members of incl of smaller p-value, where the critical
// value is at least (1 + c) lambda: if its p-value is not above that, every
// J holding it is rejected, so h is out too. `forced` holds those found, in
// observed order. Each round raises lambda, and the rounds stop when no
// hypothesis is added. Returns the final lambda, the one without `out`.
// The node's flags are those of `sets`, entered.
double forced_out(const SearchContext& ctx, const std::vector<int>& obsOrder,
                  const NodeSets& sets, const std::vector<double>& inclValues,
                  const std::vector<int>& exclSorted, std::vector<int>& out,
                  std::vector<int>& forced);

// ---- The sets left out of a candidate set ----

// `outside` made afresh: every hypothesis of 1..m whose flag in `inJ` is clear.
void set_left_out(std::vector<int>& outside, const std::vector<char>& inJ);

// Adds the hypotheses of `dropped`, just taken out of a candidate set whose
// flags over 1..m are `inJ`, to `outside`, the ascending list of those out
// of it. Many drops at once (the free ones of a first pass are in the
// thousands) are cheaper to take in by a pass over the flags than by a sort
// and a merge; both give the same list.
void add_left_out(std::vector<int>& outside, std::vector<int>& dropped,
                  const std::vector<char>& inJ, std::vector<int>& buffer);

}  // namespace corvel

#endif
