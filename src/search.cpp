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

namespace corvel {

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
static void row_holders(const SearchContext& ctx, arma::uword row,
                        const std::vector<char>& out, double lambda, std::vector<int>& holders) {
  holders.clear();
  const auto order = order_row(ctx.ord, row);
  for (arma::uword pos = 0; pos < ctx.P.n_cols && holders.size() < kHolderRanks; ++pos) {
    const arma::uword j = order[pos];
    if (out[j]) continue;
    holders.push_back(static_cast<int>(j) + 1);
    const int k = static_cast<int>(holders.size());
    if (lambda_of(Family::simes, ctx.P.at(row, pos, j), k, 0, 0) <= lambda) return;
  }
  holders.clear();
}

// ---- The driver ----

namespace {

// Iterations between two interrupt checks.
static const int kPollEvery = 4;

// A queued node with a lower bound known for it before it is bounded: its
// parent's bound, which holds for every candidate set of the parent.
struct Queued {
  Node node;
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

// The depth-first search of one set of interest: its nodes, their bounds
// and heuristic values, and the rules by which it stops. run() is the loop;
// the other members are its steps, each on a node entered into `sets` for
// as long as the step needs its flags.
class Driver {
 public:
  Driver(Prepared& problem, const SearchContext& ctx, const std::vector<int>& S,
         const Interrupt& poll, bool sharp, int patience, double maxSeconds)
      : problem_(problem),
        ctx_(ctx),
        S_(S),
        poll_(poll),
        sharp_(sharp),
        patience_(patience),
        maxSeconds_(maxSeconds),
        // The sharper search bounds a node with the hypotheses that no
        // candidate set of it can hold added to its excl (forced_out), for
        // "simes" at offset 0. Its bound and the plain one are both valid;
        // this one is higher.
        tighten_(sharp && simes_shortcuts(problem.family, problem.rules) && problem.delta == 0),
        sets_(S, problem.obsOrder, problem.obs),
        seen_(problem.full.size(), 0) {}

  SearchOutcome run(int budget, std::chrono::steady_clock::time_point started);

 private:
  // The bound of a node at `lambda`.
  NodeBound bound_at(const Node& node, const std::vector<int>& exclSorted, double lambda) {
    sets_.enter(node, exclSorted);
    const NodeBound b = driver_bound(ctx_, sets_, node, lambda);
    sets_.leave(node);
    return b;
  }

  // The bound of a node at the lambda calibrated without its excl.
  NodeBound recalibrated_bound(const Node& node, const std::vector<int>& exclSorted) {
    return bound_at(node, exclSorted, lambda_without(ctx_, exclSorted));
  }

  // Every unrejected candidate set of a node leaves the hypotheses no
  // candidate set can hold out, so the node holds the same unrejected sets
  // with them in excl: widen() puts them there, in node.excl and in its
  // ascending copy, and returns the lambda calibrated without the new excl.
  double widen(Node& node, std::vector<int>& exclSorted) {
    inclValues_.clear();
    for (int k : node.incl) inclValues_.push_back(problem_.obs[k - 1]);
    std::sort(inclValues_.begin(), inclValues_.end());
    sets_.enter(node, exclSorted);
    const double lambda = forced_out(ctx_, problem_.obsOrder, sets_, inclValues_, exclSorted,
                                     widenedSorted_, forced_);
    sets_.leave(node);
    if (!forced_.empty()) {
      node.excl.insert(node.excl.end(), forced_.begin(), forced_.end());
      exclSorted.swap(widenedSorted_);
    }
    return lambda;
  }

  NodeBound tight_bound(Node node, std::vector<int> exclSorted) {
    const double lambda = widen(node, exclSorted);
    return bound_at(node, exclSorted, lambda);
  }

  // The root's bound, below which no heuristic value can go; its lambda is
  // the one calibrated at preparation.
  NodeBound root_bound() {
    const std::vector<int> none;
    NodeBound root = tighten_ ? tight_bound(Node(), none) : bound_at(Node(), none, problem_.lambda);
    // The sharper search starts, for "simes", from the bound that the root's
    // lambda gives through the ranks of S alone (quick_bound).
    if (sharp_ && problem_.family == Family::simes) {
      std::vector<double> values;
      values.reserve(sets_.sOrdered.size());
      for (int k : sets_.sOrdered) values.push_back(problem_.obs[k - 1]);
      const double quick =
          quick_bound(values, root.lambda, problem_.delta, static_cast<int>(problem_.full.size()));
      root.bound = std::max(root.bound, quick);
    }
    return root;
  }

  // A node's heuristic value; it matters only below `cutoff`, the best
  // value so far.
  int heuristic(const Node& node, const std::vector<int>& exclSorted, int cutoff) {
    sets_.enter(node, exclSorted);
    const int plain = driver_heuristic(ctx_, problem_.full, sets_, node, cutoff);
    sets_.leave(node);
    if (static_cast<double>(plain) <= rootBound_) return plain;
    // Below the root it costs many recalibrations per node and, measured,
    // lowers the best value no further than the root's run does. For the
    // families other than "simes" a recalibration is a pass over all of P,
    // which makes it cost seconds, while their node bound (the members of S
    // fixed outside) cannot meet a lower best value within any usual budget.
    if (!sharp_ || !node.incl.empty() || !node.excl.empty() ||
        !simes_shortcuts(problem_.family, problem_.rules))
      return plain;
    return std::min(plain,
                    sharp_heuristic(ctx_, problem_.full, S_, node.incl, node.excl, rootBound_));
  }

  // The open hypothesis of smallest observed p-value, 0 when none is open.
  int first_open(const Node& node, const std::vector<int>& exclSorted) {
    sets_.enter(node, exclSorted);
    int open = 0;
    for (int h : problem_.obsOrder)
      if (!sets_.inIncl[h - 1] && !sets_.inExcl[h - 1]) {
        open = h;
        break;
      }
    sets_.leave(node);
    return open;
  }

  int holder_to_branch(const Node& node, const std::vector<int>& exclSorted,
                       const NodeBound& nodeBound);

  // The hypothesis a node branches on, 0 for a leaf.
  int branch_on(const Node& node, const std::vector<int>& exclSorted,
                const NodeBound& nodeBound) {
    if (tighten_) {
      const int j = holder_to_branch(node, exclSorted, nodeBound);
      return j != 0 ? j : first_open(node, exclSorted);
    }
    // The fixed hypotheses are the first ones of obsOrder, so the next one
    // there is the open hypothesis with the smallest observed p-value.
    const std::size_t fixed = node.incl.size() + node.excl.size();
    return fixed < problem_.obsOrder.size() ? problem_.obsOrder[fixed] : 0;
  }

  // TD once the loop has stopped: the best value, or the smallest bound of
  // a node left in the queue if lower.
  double bound_of_queue(const std::list<Queued>& queue, double heurBest) {
    double td = heurBest;
    if (queue.empty()) return td;
    double smallest = kInf;
    for (const Queued& queued : queue) {
      if (poll_) poll_();
      const double b = tighten_ ? tight_bound(queued.node, queued.exclSorted).bound
                                : recalibrated_bound(queued.node, queued.exclSorted).bound;
      // Both the fresh bound and the inherited floor hold for the node.
      const double lower = std::max(b, queued.floor);
      if (lower < smallest) smallest = lower;
    }
    if (smallest < heurBest) td = smallest;
    return td;
  }

  Prepared& problem_;
  const SearchContext ctx_;
  const std::vector<int>& S_;
  const Interrupt& poll_;
  const bool sharp_;
  const int patience_;
  const double maxSeconds_;
  const bool tighten_;
  NodeSets sets_;
  double rootBound_ = 0;
  // Buffers that last the whole search.
  std::vector<int> widenedSorted_, forced_;
  std::vector<double> inclValues_;
  std::vector<int> holders_, candidates_;
  std::vector<char> seen_;
};

// The sharper search branches, where it can, on a hypothesis that holds one
// of the rows of P at or below the node's lambda. Without it, the row's
// minimum may rise, and with enough rows risen lambda does, and the bound
// with it; with it, the hypothesis takes a rank in every candidate set,
// which the bound counts. Of the open holders that reach a critical value,
// the one whose inclusion raises the bound most (at the node's lambda, a
// lower bound of the child's) is taken, ties to the smaller observed
// p-value, then index; 0 when none raises it. The observed row is skipped:
// in an unrejected set its minimum is not below the set's lambda.
int Driver::holder_to_branch(const Node& node, const std::vector<int>& exclSorted,
                             const NodeBound& nodeBound) {
  const double lambda = nodeBound.lambda;
  const std::vector<double>& obs = problem_.obs;
  sets_.enter(node, exclSorted);
  const double reach = static_cast<double>(problem_.full.size() - node.excl.size()) * lambda;
  candidates_.clear();
  for (int row : problem_.rowsByMinL) {
    if (!(problem_.minL[static_cast<std::size_t>(row)] <= lambda)) break;
    if (row == 0) continue;
    row_holders(ctx_, static_cast<arma::uword>(row), sets_.inExcl, lambda, holders_);
    for (int h : holders_)
      if (!sets_.inIncl[h - 1] && !seen_[h - 1] && obs[h - 1] <= reach) {
        seen_[h - 1] = 1;
        candidates_.push_back(h);
      }
  }
  sets_.leave(node);
  for (int h : candidates_) seen_[h - 1] = 0;
  // The smallest observed p-values take the lowest ranks, where a
  // hypothesis costs most: those are scored.
  std::sort(candidates_.begin(), candidates_.end(), [&obs](int a, int b) {
    return obs[a - 1] < obs[b - 1] || (obs[a - 1] == obs[b - 1] && a < b);
  });
  if (candidates_.size() > kHolderTrials) candidates_.resize(kHolderTrials);
  int best = 0;
  double bestBound = nodeBound.bound;
  Node with = node;
  with.incl.push_back(0);
  for (int h : candidates_) {
    with.incl.back() = h;
    const double b = bound_at(with, exclSorted, lambda).bound;
    if (b > bestBound) {
      best = h;
      bestBound = b;
    }
  }
  return best;
}

SearchOutcome Driver::run(int budget, std::chrono::steady_clock::time_point started) {
  const NodeBound root = root_bound();
  rootBound_ = root.bound;
  // A set the root already bounds by |S| needs no heuristic.
  if (sharp_ && problem_.family == Family::simes &&
      root.bound >= static_cast<double>(S_.size()))
    return {root.bound, root.bound, 0, 0};

  std::list<Queued> queue(1, Queued{Node(), -kInf, {}});
  // Floors of the queued nodes, for the sharper search's early stop.
  std::multiset<double> floors;
  const int h0 = heuristic(Node(), {}, std::numeric_limits<int>::max());
  if (budget == 0) return {root.bound, static_cast<double>(h0), 0, 0};

  int iter = 0;
  double heurBest = static_cast<double>(h0);
  // The lambda of the last node bounded afresh, and its excl: a child that
  // adds to incl has its parent's excl, and so its lambda.
  double lamCache = root.lambda;
  std::vector<int> exclCache;
  if (sharp_) {
    // The root's bound holds for every node.
    queue.front().floor = root.bound;
    floors.insert(root.bound);
  }
  int popped = 0;
  // The iteration at which the best value or the running lower bound last
  // changed, and their values then.
  int lastChange = 0;
  double seenBest = heurBest, seenLower = sharp_ ? std::min(heurBest, root.bound) : heurBest;
  const double firstGap = heurBest - seenLower;
  bool stalled = false, timedOut = false;
  while (!queue.empty() && iter < budget) {
    if (poll_ && popped++ % kPollEvery == 0) poll_();
    // No queued node can hold a candidate set below its floor: once every
    // floor reaches the best value, nothing can improve it.
    if (sharp_ && *floors.begin() >= heurBest) {
      queue.clear();
      floors.clear();
      break;
    }
    if (patience_ > 0) {
      const double lower = sharp_ ? std::min(heurBest, *floors.begin()) : heurBest;
      if (heurBest != seenBest || lower != seenLower) {
        seenBest = heurBest;
        seenLower = lower;
        lastChange = iter;
      } else if (static_cast<std::int64_t>(iter) - lastChange >=
                 static_cast<std::int64_t>(lastChange) + patience_) {
        stalled = true;
        break;
      }
      if (sharp_ &&
          beyond_reach(heurBest - lower, firstGap - (heurBest - lower), iter, patience_)) {
        stalled = true;
        break;
      }
    }
    if (out_of_time(started, maxSeconds_)) {
      timedOut = true;
      break;
    }
    if (sharp_) {
      floors.erase(floors.find(queue.front().floor));
      if (queue.front().floor >= heurBest) {
        queue.pop_front();
        continue;
      }
    }
    ++iter;
    Node node = std::move(queue.front().node);
    const double nodeFloor = queue.front().floor;
    std::vector<int> exclSorted = std::move(queue.front().exclSorted);
    queue.pop_front();
    NodeBound nodeBound;
    if (tighten_) {
      // The search goes on from the widened node rather than spend an
      // iteration on each hypothesis no candidate set holds.
      const double lambda = widen(node, exclSorted);
      nodeBound = bound_at(node, exclSorted, lambda);
    } else if (node.excl == exclCache) {
      nodeBound = bound_at(node, exclSorted, lamCache);
    } else {
      nodeBound = recalibrated_bound(node, exclSorted);
      lamCache = nodeBound.lambda;
      exclCache = node.excl;
    }
    if (nodeBound.bound >= heurBest) continue;
    const int h = heuristic(node, exclSorted, static_cast<int>(heurBest));
    if (static_cast<double>(h) < heurBest) heurBest = static_cast<double>(h);
    const int j = branch_on(node, exclSorted, nodeBound);
    if (j == 0) continue;
    Node inside = node, outside = node;
    inside.incl.push_back(j);
    outside.excl.push_back(j);
    // Both children inherit the node's bound, or its own floor if higher.
    const double floor = sharp_ && !std::isnan(nodeBound.bound)
                             ? std::max(nodeBound.bound, nodeFloor)
                             : -kInf;
    std::vector<int> outsideSorted = exclSorted;
    outsideSorted.insert(std::upper_bound(outsideSorted.begin(), outsideSorted.end(), j), j);
    queue.push_front(Queued{std::move(inside), floor, exclSorted});
    queue.push_front(Queued{std::move(outside), floor, std::move(outsideSorted)});
    if (sharp_) {
      floors.insert(floor);
      floors.insert(floor);
    }
  }
  const double td = bound_of_queue(queue, heurBest);
  return {td, heurBest, iter, static_cast<int>(queue.size()), stalled, timedOut};
}

}  // namespace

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
  Driver driver(problem, problem_context(problem, cache, poll, threads), S, poll, sharp, patience,
                maxSeconds);
  return driver.run(budget, started);
}

SearchOutcome search_watched(Prepared& problem, LambdaCache& cache, const std::vector<int>& S,
                             int budget, const Interrupt& poll, bool sharp, int patience,
                             CallingThread& caller, double maxSeconds) {
  const auto started = std::chrono::steady_clock::now();
  check_set(S, static_cast<int>(problem.P.n_cols));
  SearchContext ctx = problem_context(problem, cache, poll, 1);
  const ExactCritical exact{&caller, problem.rules.betaQuantile};
  ctx.rules.betaQuantile = beta_quantile;
  ctx.exact = &exact;
  Driver driver(problem, ctx, S, poll, sharp, patience, maxSeconds);
  return driver.run(budget, started);
}

}  // namespace corvel
