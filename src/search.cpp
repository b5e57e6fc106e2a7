// Search: the depth-first branch-and-bound driver over a prepared problem,
// and the choice of the hypothesis it branches on. The node bounds are in
// bounds.cpp, the heuristics in heuristics.cpp and sharp_heuristic.cpp.
#include "search_context.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <set>

// ---- Branching on the hypotheses that hold lambda ----

// Ranks walked in a row for its holders. A row held at a higher rank only
// has many holders, and leaving one of them out seldom lifts it.
static const std::size_t kHolderRanks = 32;
// Holders scored at a node, those of smallest observed p-value.
static const std::size_t kHolderTrials = 64;

// The hypotheses that hold row `row` of P at or below `lambda` for "simes"
// at offset 0, among those not flagged in `out` (by column): the row's
// first kept hypotheses, in its ascending order, up to the first rank k
// whose value p / k is at most lambda. A candidate set without one of them
// may see the row rise above lambda. Empty when no rank up to kHolderRanks
// reaches lambda.
template <typename Order>
static void row_holders(const SearchContext<Order>& ctx, arma::uword row,
                        const std::vector<char>& out, double lambda, std::vector<int>& holders) {
  holders.clear();
  const auto order = order_row(ctx.ord, row);
  for (arma::uword pos = 0; pos < ctx.P.n_cols && holders.size() < kHolderRanks; ++pos) {
    const arma::uword j = order[pos];
    if (out[j]) continue;
    holders.push_back(static_cast<int>(j) + 1);
    const int k = static_cast<int>(holders.size());
    if (lambda_of(Family::simes, ctx.P.at(row, j), k, 0, 0) <= lambda) return;
  }
  holders.clear();
}

// ---- The driver ----

// Iterations between two interrupt checks.
static const int kPollEvery = 4;

// A queued node with a lower bound known for it before it is bounded: its
// parent's bound, which holds for every candidate set of the parent.
struct Queued {
  Space node;
  double floor;
  std::vector<int> exclSorted;  // node.excl in ascending order
};

// Whether the sharper search's gap, its best value less its running lower
// bound, is out of reach: `gap` is left after `iter` iterations, `closed` of
// it has closed since the start. At the pace shown, iter / (closed + 2)
// iterations a unit (credited with two units more than closed, so that a gap
// that has not moved yet is not given up at once), closing it would take
// more than `patience` iterations. A narrow gap keeps the search going long
// after its values last moved; a wide one that closes slowly does not.
static bool beyond_reach(double gap, double closed, int iter, int patience) {
  if (!std::isfinite(gap) || !std::isfinite(closed)) return false;
  return gap * static_cast<double>(iter) > static_cast<double>(patience) * (closed + 2);
}

// Whether `maxSeconds` have passed since `started`.
static bool out_of_time(std::chrono::steady_clock::time_point started, double maxSeconds) {
  if (!(maxSeconds < kInf)) return false;
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
  return spent.count() >= maxSeconds;
}

SearchOutcome search(Prepared& problem, const std::vector<int>& S, int budget,
                     const Interrupt& poll, bool sharp, int patience, double maxSeconds) {
  return search_with(problem, problem.cache, problem.threads, S, budget, poll, sharp, patience,
                     maxSeconds);
}

SearchOutcome search_with(Prepared& problem, LambdaCache& cache, int threads,
                          const std::vector<int>& S, int budget, const Interrupt& poll,
                          bool sharp, int patience, double maxSeconds) {
  const auto started = std::chrono::steady_clock::now();
  check_set(S, static_cast<int>(problem.P.n_cols));
  check_threads(threads);
  const SearchContext<RowOrders> ctx = problem_context(problem, cache, poll, threads);
  const std::vector<int>& full = problem.full;
  NodeSets sets(S, problem.obsOrder, problem.obs);
  // The bound of an entered node; lambda -1 recalibrates.
  const auto bound = [&](const Space& node, const std::vector<int>& exclSorted, double lambda) {
    sets.enter(node, exclSorted);
    std::vector<double> b = driver_bound(ctx, sets, node, lambda);
    sets.leave(node);
    return b;
  };
  // The root's bound, below which no heuristic value can go; its lambda is
  // the one calibrated at preparation.
  // The sharper search bounds a node with the hypotheses that no candidate
  // set of it can hold added to its excl (forced_out), for "simes" at offset
  // 0. Its bound and the plain one are both valid; this one is higher.
  const bool tighten = sharp && is_exact_simes(ctx.family) && ctx.delta == 0;
  // Every unrejected candidate set of a node leaves the hypotheses no
  // candidate set can hold out, so the node holds the same unrejected sets
  // with them in excl: widen() puts them there, in node.excl and in its
  // ascending copy, and returns the lambda calibrated without the new excl.
  std::vector<int> widenedSorted, forced;
  std::vector<double> inclValues;
  const auto widen = [&](Space& node, std::vector<int>& exclSorted) {
    inclValues.clear();
    for (int k : node.incl) inclValues.push_back(problem.obs[k - 1]);
    std::sort(inclValues.begin(), inclValues.end());
    sets.enter(node, exclSorted);
    const double lambda =
        forced_out(ctx, problem.obsOrder, sets, inclValues, exclSorted, widenedSorted, forced);
    sets.leave(node);
    if (!forced.empty()) {
      node.excl.insert(node.excl.end(), forced.begin(), forced.end());
      exclSorted.swap(widenedSorted);
    }
    return lambda;
  };
  const auto tight_bound = [&](Space node, std::vector<int> exclSorted) {
    const double lambda = widen(node, exclSorted);
    return bound(node, exclSorted, lambda);
  };
  const std::vector<int> none;
  std::vector<double> root =
      tighten ? tight_bound(Space(), none) : bound(Space(), none, problem.lambda);
  // The sharper search starts, for "simes", from the bound that the root's
  // lambda gives through the ranks of S alone (quick_bound); a set it
  // already bounds by |S| needs no heuristic.
  if (sharp && match_family(ctx.family) == Family::simes) {
    std::vector<double> values;
    values.reserve(sets.sOrdered.size());
    for (int k : sets.sOrdered) values.push_back(problem.obs[k - 1]);
    const double quick = quick_bound(values, root[1], ctx.delta, static_cast<int>(full.size()));
    root[0] = std::max(root[0], quick);
    if (root[0] >= static_cast<double>(S.size())) return {root[0], root[0], 0, 0};
  }
  // A node's heuristic matters only below `cutoff`, the best value so far.
  const auto heuristic = [&](const Space& node, const std::vector<int>& exclSorted,
                             int cutoff) {
    sets.enter(node, exclSorted);
    const int plain = driver_heuristic(ctx, full, sets, node, cutoff);
    sets.leave(node);
    if (static_cast<double>(plain) <= root[0]) return plain;
    // Below the root it costs many recalibrations per node and, measured,
    // lowers the best value no further than the root's run does. For the
    // families other than "simes" a recalibration is a pass over all of P,
    // which makes it cost seconds, while their node bound (the members of S
    // fixed outside) cannot meet a lower best value within any usual budget.
    if (!sharp || !node.incl.empty() || !node.excl.empty() || !is_exact_simes(ctx.family))
      return plain;
    return std::min(plain, sharp_heuristic(ctx, full, S, node.incl, node.excl, root[0]));
  };

  // The open hypothesis of smallest observed p-value, 0 when none is open.
  const auto first_open = [&](const Space& node, const std::vector<int>& exclSorted) {
    sets.enter(node, exclSorted);
    int open = 0;
    for (int h : problem.obsOrder)
      if (!sets.inIncl[h - 1] && !sets.inExcl[h - 1]) {
        open = h;
        break;
      }
    sets.leave(node);
    return open;
  };
  // The sharper search branches, where it can, on a hypothesis that holds
  // one of the rows of P at or below the node's lambda. Without it, the
  // row's minimum may rise, and with enough rows risen lambda does, and the
  // bound with it; with it, the hypothesis takes a rank in every candidate
  // set, which the bound counts. Of the open holders that reach a critical
  // value, the one whose inclusion raises the bound most (at the node's
  // lambda, a lower bound of the child's) is taken, ties to the smaller
  // observed p-value, then index; 0 when none raises it. The observed row
  // is skipped: in an unrejected set its minimum is not below the set's
  // lambda.
  std::vector<int> holders, candidates;
  std::vector<char> seen(full.size(), 0);
  const auto holder_to_branch = [&](const Space& node, const std::vector<int>& exclSorted,
                                    double lambda, double nodeBound) {
    sets.enter(node, exclSorted);
    const double reach = static_cast<double>(full.size() - node.excl.size()) * lambda;
    candidates.clear();
    for (int row : problem.rowsByMinL) {
      if (!(problem.minL[static_cast<std::size_t>(row)] <= lambda)) break;
      if (row == 0) continue;
      row_holders(ctx, static_cast<arma::uword>(row), sets.inExcl, lambda, holders);
      for (int h : holders)
        if (!sets.inIncl[h - 1] && !seen[h - 1] && problem.obs[h - 1] <= reach) {
          seen[h - 1] = 1;
          candidates.push_back(h);
        }
    }
    sets.leave(node);
    for (int h : candidates) seen[h - 1] = 0;
    // The smallest observed p-values take the lowest ranks, where a
    // hypothesis costs most: those are scored.
    std::sort(candidates.begin(), candidates.end(), [&](int a, int b) {
      return problem.obs[a - 1] < problem.obs[b - 1] ||
             (problem.obs[a - 1] == problem.obs[b - 1] && a < b);
    });
    if (candidates.size() > kHolderTrials) candidates.resize(kHolderTrials);
    int best = 0;
    double bestBound = nodeBound;
    Space with = node;
    with.incl.push_back(0);
    for (int h : candidates) {
      with.incl.back() = h;
      const double b = bound(with, exclSorted, lambda)[0];
      if (b > bestBound) {
        best = h;
        bestBound = b;
      }
    }
    return best;
  };

  std::list<Queued> queue(1, Queued{Space(), -kInf, {}});
  // Floors of the queued nodes, for the sharper search's early stop.
  std::multiset<double> floors;
  const int h0 = heuristic(Space(), none, std::numeric_limits<int>::max());
  if (budget == 0) return {root[0], static_cast<double>(h0), 0, 0};

  int iter = 0;
  double heurBest = static_cast<double>(h0);
  double lamCache = root[1];
  std::vector<int> exclCache;
  if (sharp) {
    // The root's bound holds for every node.
    queue.front().floor = root[0];
    floors.insert(root[0]);
  }
  int popped = 0;
  // The iteration at which the best value or the running lower bound last
  // changed, and their values then.
  int lastChange = 0;
  double seenBest = heurBest, seenLower = sharp ? std::min(heurBest, root[0]) : heurBest;
  const double firstGap = heurBest - seenLower;
  bool stalled = false, timedOut = false;
  while (!queue.empty() && iter < budget) {
    if (poll && popped++ % kPollEvery == 0) poll();
    // No queued node can hold a candidate set below its floor: once every
    // floor reaches the best value, nothing can improve it.
    if (sharp && *floors.begin() >= heurBest) {
      queue.clear();
      floors.clear();
      break;
    }
    if (patience > 0) {
      const double lower = sharp ? std::min(heurBest, *floors.begin()) : heurBest;
      if (heurBest != seenBest || lower != seenLower) {
        seenBest = heurBest;
        seenLower = lower;
        lastChange = iter;
      } else if (static_cast<std::int64_t>(iter) - lastChange >=
                 static_cast<std::int64_t>(lastChange) + patience) {
        stalled = true;
        break;
      }
      if (sharp && beyond_reach(heurBest - lower, firstGap - (heurBest - lower), iter, patience)) {
        stalled = true;
        break;
      }
    }
    if (out_of_time(started, maxSeconds)) {
      timedOut = true;
      break;
    }
    if (sharp) {
      floors.erase(floors.find(queue.front().floor));
      if (queue.front().floor >= heurBest) {
        queue.pop_front();
        continue;
      }
    }
    ++iter;
    Space node = std::move(queue.front().node);
    const double nodeFloor = queue.front().floor;
    std::vector<int> exclSorted = std::move(queue.front().exclSorted);
    queue.pop_front();
    std::vector<double> nodeBound;
    if (tighten) {
      // The search goes on from the widened node rather than spend an
      // iteration on each hypothesis no candidate set holds.
      const double lambda = widen(node, exclSorted);
      nodeBound = bound(node, exclSorted, lambda);
    } else if (node.excl == exclCache) {
      nodeBound = bound(node, exclSorted, lamCache);
    } else {
      nodeBound = bound(node, exclSorted, -1.0);
      lamCache = nodeBound[1];
      exclCache = node.excl;
    }
    if (nodeBound[0] >= heurBest) continue;
    const int h = heuristic(node, exclSorted, static_cast<int>(heurBest));
    if (static_cast<double>(h) < heurBest) heurBest = static_cast<double>(h);
    int j;
    if (tighten) {
      j = holder_to_branch(node, exclSorted, nodeBound[1], nodeBound[0]);
      if (j == 0) j = first_open(node, exclSorted);
      if (j == 0) continue;
    } else {
      // The fixed hypotheses are the first ones of obsOrder, so the next one
      // there is the open hypothesis with the smallest observed p-value.
      const std::size_t fixed = node.incl.size() + node.excl.size();
      if (fixed >= problem.obsOrder.size()) continue;
      j = problem.obsOrder[fixed];
    }
    Space inside = node, outside = node;
    inside.incl.push_back(j);
    outside.excl.push_back(j);
    // Both children inherit the node's bound, or its own floor if higher.
    const double floor =
        sharp && !std::isnan(nodeBound[0]) ? std::max(nodeBound[0], nodeFloor) : -kInf;
    std::vector<int> outsideSorted = exclSorted;
    outsideSorted.insert(std::upper_bound(outsideSorted.begin(), outsideSorted.end(), j), j);
    queue.push_front(Queued{std::move(inside), floor, exclSorted});
    queue.push_front(Queued{std::move(outside), floor, std::move(outsideSorted)});
    if (sharp) {
      floors.insert(floor);
      floors.insert(floor);
    }
  }

  double td = heurBest;
  if (!queue.empty()) {
    double smallest = kInf;
    for (const Queued& queued : queue) {
      if (poll) poll();
      const double b = tighten ? tight_bound(queued.node, queued.exclSorted)[0]
                               : bound(queued.node, queued.exclSorted, -1.0)[0];
      // Both the fresh bound and the inherited floor hold for the node.
      const double lower = std::max(b, queued.floor);
      if (lower < smallest) smallest = lower;
    }
    if (smallest < heurBest) td = smallest;
  }
  return {td, heurBest, iter, static_cast<int>(queue.size()), stalled, timedOut};
}
