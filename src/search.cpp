// Search: the lower bound and the heuristic value of one node, and the
// depth-first branch-and-bound driver over a prepared problem.
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <list>
#include <set>

// What one node function needs besides the node: the problem's parts, the
// memo of recalibrated lambdas (none for the exported functions) and the
// interrupt check.
template <typename Order>
struct SearchContext {
  const arma::mat& P;
  const Order& ord;
  const std::vector<double>& minL;
  const std::vector<double>& obs;
  const std::string& family;
  int delta;
  double alpha;
  LambdaCache* cache;
  const Interrupt& poll;
  // All hypotheses in ascending order of observed p-value when no two are
  // equal, else null. Without ties every sort by p-value has one result, so
  // a set can be put in order by filtering this one in linear time.
  const std::vector<int>* distinctOrder;
  int threads;
};

// The members of `set` in ascending order of observed p-value: the result of
// std::sort with that key, which the order of ties (when there are any)
// depends on.
template <typename Order>
static std::vector<int> in_observed_order(const SearchContext<Order>& ctx,
                                          std::vector<int> set) {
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

static std::vector<double> sorted_values(const std::vector<int>& set,
                                         const std::vector<double>& obs) {
  std::vector<double> values;
  values.reserve(set.size());
  for (int k : set) values.push_back(obs[k - 1]);
  std::sort(values.begin(), values.end());
  return values;
}

// The calibrated lambda of the hypotheses outside `drop`, through the memo
// when there is one. The same sets recur: a child that adds a hypothesis to
// incl keeps its parent's excl, the first pass of the heuristic leaves out
// exactly the node's excl, and nested sets of interest share their nodes.
template <typename Order>
static double lambda_without(const SearchContext<Order>& ctx, const std::vector<int>& drop) {
  const auto compute = [&]() {
    return drop.empty() ? calibrated_lambda(ctx.minL, ctx.alpha, static_cast<int>(ctx.P.n_rows))
                        : recalibrated_lambda(ctx.minL, drop, ctx.alpha, ctx.P, ctx.ord,
                                              ctx.family, ctx.delta, ctx.poll, ctx.threads);
  };
  if (ctx.cache == nullptr) return compute();
  std::vector<int> key = drop;
  // The sets left out are mostly built in ascending order already.
  if (!std::is_sorted(key.begin(), key.end())) std::sort(key.begin(), key.end());
  const auto found = ctx.cache->find(key);
  if (found != ctx.cache->end()) return found->second;
  const double lambda = compute();
  // Each key holds at most m indices: capping the entries bounds the memory.
  const std::size_t capacity =
      std::max<std::size_t>(16, (std::size_t{1} << 22) / (ctx.P.n_cols + 1));
  if (ctx.cache->size() >= capacity) ctx.cache->clear();
  ctx.cache->emplace(std::move(key), lambda);
  return lambda;
}

template <typename Order>
static std::vector<double> node_bound(const SearchContext<Order>& ctx, const std::vector<int>& S,
                               const std::vector<int>& incl, const std::vector<int>& excl,
                               double lambda) {
  if (lambda == -1.0) lambda = lambda_without(ctx, excl);
  const double excluded = static_cast<double>(capC(S, excl).size());

  // The rank argument below is only a valid lower bound for the simes curve,
  // which does not depend on the size of the set tested. The other curves do,
  // so for them the node bound is the part of S that every candidate set of
  // the node leaves out.
  if (match_family(ctx.family) != Family::simes) return {excluded, lambda};

  const std::vector<double> inclValues = sorted_values(incl, ctx.obs);
  const std::vector<double> c =
      criticalvaluesC(incl, lambda, ctx.family, static_cast<double>(ctx.delta));
  for (std::size_t i = 0; i < inclValues.size(); ++i)
    if (c[i] >= inclValues[i]) return {static_cast<double>(S.size()), lambda};

  const std::vector<int> U = uniqueC(incl, setdiffC(S, excl));
  const std::vector<double> q = sorted_values(U, ctx.obs);
  const std::int64_t n = static_cast<std::int64_t>(q.size());
  int l = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double o = rank_of(Family::simes, q[i - 1], lambda, ctx.delta, 0);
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
static int node_heuristic(const SearchContext<Order>& ctx, const std::vector<int>& full,
                   const std::vector<int>& S, const std::vector<int>& incl,
                   const std::vector<int>& excl) {
  const int sizeS = static_cast<int>(S.size());
  if (setdiffC(S, excl).empty()) return sizeS;
  std::vector<int> J = setdiffC(full, excl);
  const std::function<bool(int)> inIncl = member_test(incl);
  const std::vector<double>& obs = ctx.obs;
  bool ordered = false;
  while (true) {
    if (J.empty()) return sizeS;
    const double lambda = lambda_without(ctx, setdiffC(full, J));
    const std::vector<double> c =
        criticalvaluesC(J, lambda, ctx.family, static_cast<double>(ctx.delta));
    // Without ties, J stays in order from one pass to the next.
    if (!ordered) J = in_observed_order(ctx, std::move(J));
    ordered = ctx.distinctOrder != nullptr;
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
  const Interrupt none;
  const SearchContext<arma::mat> ctx{P,     Pord,  minL,    obs,  family,
                                     delta, alpha, nullptr, none, nullptr, 1};
  return node_bound(ctx, S, incl, excl, lambda);
}

int heurC(const std::vector<int>& full, const std::vector<int>& S,
          const std::vector<int>& incl, const std::vector<int>& excl,
          const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
          double alpha, const std::string& family, int delta) {
  // A set of interest that is wholly excluded needs no p-value, so P is read
  // only past that check.
  if (setdiffC(S, excl).empty()) return static_cast<int>(S.size());
  const std::vector<double> obs = observed_row(P);
  const Interrupt none;
  const SearchContext<arma::mat> ctx{P,     Pord,  minL,    obs,  family,
                                     delta, alpha, nullptr, none, nullptr, 1};
  return node_heuristic(ctx, full, S, incl, excl);
}

// ---- The sharper heuristic ----

// Whether the local test, at the lambda calibrated with every hypothesis
// outside J left out, rejects J; `ordered` is J in ascending order of
// observed p-value, `inJ` its flags over 1..m. The positions that reject are
// appended to `rejecting`.
template <typename Order>
static bool rejects(const SearchContext<Order>& ctx, const std::vector<int>& ordered,
                    const std::vector<char>& inJ, std::vector<int>& rejecting) {
  std::vector<int> comp;
  comp.reserve(inJ.size() - ordered.size());
  for (std::size_t k = 1; k <= inJ.size(); ++k)
    if (!inJ[k - 1]) comp.push_back(static_cast<int>(k));
  const double lambda = lambda_without(ctx, comp);
  const std::vector<double> c =
      criticalvaluesC(ordered, lambda, ctx.family, static_cast<double>(ctx.delta));
  rejecting.clear();
  for (std::size_t b = 0; b < ordered.size(); ++b)
    if (c[b] >= ctx.obs[ordered[b] - 1]) rejecting.push_back(ordered[b]);
  return !rejecting.empty();
}

static void drop_from(std::vector<int>& ordered, std::vector<char>& inJ,
                      const std::vector<int>& dropped) {
  for (int k : dropped) inJ[k - 1] = 0;
  ordered.erase(std::remove_if(ordered.begin(), ordered.end(),
                               [&inJ](int k) { return !inJ[k - 1]; }),
                ordered.end());
}

// A candidate set of the node that leaves the first `k` droppable members of
// S out (those of smallest observed p-value), and besides them only
// hypotheses outside S, which cost nothing: while the set is rejected, every
// rejecting hypothesis outside S and outside incl is dropped. Returns false
// when a rejecting position holds only members of S or of incl.
template <typename Order>
static bool candidate_without(const SearchContext<Order>& ctx, const std::vector<int>& base,
                              const std::vector<int>& droppable, std::size_t k,
                              const std::vector<char>& inS, const std::vector<char>& inIncl,
                              std::vector<int>& ordered, std::vector<char>& inJ) {
  ordered = base;
  std::fill(inJ.begin(), inJ.end(), 0);
  for (int h : base) inJ[h - 1] = 1;
  drop_from(ordered, inJ, std::vector<int>(droppable.begin(), droppable.begin() + k));
  std::vector<int> rejecting, free;
  while (rejects(ctx, ordered, inJ, rejecting)) {
    free.clear();
    for (int h : rejecting)
      if (!inS[h - 1] && !inIncl[h - 1]) free.push_back(h);
    if (free.empty()) return false;
    drop_from(ordered, inJ, free);
  }
  return true;
}


static const std::size_t kAddBackTrials = 32;

// A heuristic value of the node built to leave few members of S outside:
// the fewest droppable members of S (smallest p-values first, found by
// doubling and bisection) whose removal, with free removals of other
// hypotheses, leaves a candidate set; then dropped members put back, largest
// p-value first, while the set stays unrejected. Every set it counts has
// passed the local test at its own recalibrated lambda.
template <typename Order>
static int sharp_heuristic(const SearchContext<Order>& ctx, const std::vector<int>& full,
                           const std::vector<int>& S, const std::vector<int>& incl,
                           const std::vector<int>& excl) {
  const int sizeS = static_cast<int>(S.size());
  if (setdiffC(S, excl).empty()) return sizeS;
  const std::size_t m = full.size();
  std::vector<char> inS(m, 0), inIncl(m, 0), inExcl(m, 0);
  for (int h : S) inS[h - 1] = 1;
  for (int h : incl) inIncl[h - 1] = 1;
  for (int h : excl) inExcl[h - 1] = 1;
  const std::vector<int> base = in_observed_order(ctx, setdiffC(full, excl));
  std::vector<int> droppable;
  for (int h : base)
    if (inS[h - 1] && !inIncl[h - 1]) droppable.push_back(h);

  std::vector<int> ordered;
  std::vector<char> inJ(m, 0);
  std::size_t built = 0;  // the k whose set `ordered` and `inJ` hold
  const auto fits = [&](std::size_t k) {
    built = k;
    return candidate_without(ctx, base, droppable, k, inS, inIncl, ordered, inJ);
  };
  // Find some k that fits, doubling from 0, then the smallest by bisection
  // between the last k that did not fit and the first that did.
  std::size_t lo = 0, hi = 0;
  bool found = fits(0);
  if (!found) {
    std::size_t step = 1;
    lo = 0;
    while (true) {
      hi = std::min(droppable.size(), lo + step);
      if (fits(hi)) {
        found = true;
        break;
      }
      if (hi == droppable.size()) break;
      lo = hi;
      step *= 2;
    }
    if (!found) return sizeS;
    while (hi - lo > 1) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (fits(mid)) hi = mid; else lo = mid;
    }
  }
  // The bisection may have ended on a k that did not fit.
  if (built != hi && !fits(hi)) return sizeS;

  // Put dropped members of S back, the largest p-value first. Each trial
  // costs a recalibration; measured, the first few do what all of them do.
  std::vector<int> rejecting;
  const std::size_t trials = std::min<std::size_t>(hi, kAddBackTrials);
  for (std::size_t i = hi; i-- > hi - trials;) {
    const int h = droppable[i];
    if (inJ[h - 1]) continue;
    std::vector<int> tried = ordered;
    tried.insert(std::upper_bound(tried.begin(), tried.end(), h,
                                  [&ctx](int a, int b) { return ctx.obs[a - 1] < ctx.obs[b - 1]; }),
                 h);
    inJ[h - 1] = 1;
    if (rejects(ctx, tried, inJ, rejecting)) {
      inJ[h - 1] = 0;
    } else {
      ordered = std::move(tried);
    }
  }
  int outside = 0;
  for (int h : S) outside += inJ[h - 1] ? 0 : 1;
  return outside;
}

// ---- The driver ----

// Iterations between two interrupt checks.
static const int kPollEvery = 4;

// A queued node with a lower bound known for it before it is bounded: its
// parent's bound, which holds for every candidate set of the parent.
struct Queued {
  Space node;
  double floor;
};

SearchOutcome search(Prepared& problem, const std::vector<int>& S, int budget,
                     const Interrupt& poll, bool sharp) {
  check_set(S, static_cast<int>(problem.P.n_cols));
  check_threads(problem.threads);
  const SearchContext<RowOrders> ctx{problem.P,       problem.orders,
                                     problem.minL,    problem.obs,
                                     problem.family,  problem.delta,
                                     problem.alpha,   &problem.cache,
                                     poll,            problem.obsTied ? nullptr : &problem.obsOrder,
                                     problem.threads};
  const std::vector<int>& full = problem.full;
  // The root's bound, below which no heuristic value can go; its lambda is
  // the one calibrated at preparation.
  const std::vector<double> root = node_bound(ctx, S, {}, {}, problem.lambda);
  const auto heuristic = [&](const Space& node) {
    const int plain = node_heuristic(ctx, full, S, node.incl, node.excl);
    if (static_cast<double>(plain) <= root[0]) return plain;
    // Below the root it costs many recalibrations per node and, measured,
    // lowers the best value no further than the root's run does. For the
    // families other than "simes" a recalibration is a pass over all of P,
    // which makes it cost seconds, while their node bound (the members of S
    // fixed outside) cannot meet a lower best value within any usual budget.
    if (!sharp || !node.incl.empty() || !node.excl.empty() || !is_exact_simes(ctx.family))
      return plain;
    return std::min(plain, sharp_heuristic(ctx, full, S, node.incl, node.excl));
  };

  std::list<Queued> queue(1, Queued{Space(), -kInf});
  // Floors of the queued nodes, for the sharper search's early stop.
  std::multiset<double> floors;
  const int h0 = heuristic(Space());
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
  while (!queue.empty() && iter < budget) {
    if (poll && popped++ % kPollEvery == 0) poll();
    if (sharp) {
      // No queued node can hold a candidate set below its floor: once every
      // floor reaches the best value, nothing can improve it.
      if (*floors.begin() >= heurBest) {
        queue.clear();
        floors.clear();
        break;
      }
      floors.erase(floors.find(queue.front().floor));
      if (queue.front().floor >= heurBest) {
        queue.pop_front();
        continue;
      }
    }
    ++iter;
    const Space node = queue.front().node;
    const double nodeFloor = queue.front().floor;
    queue.pop_front();
    std::vector<double> nodeBound;
    if (node.excl == exclCache) {
      nodeBound = node_bound(ctx, S, node.incl, node.excl, lamCache);
    } else {
      nodeBound = node_bound(ctx, S, node.incl, node.excl, -1.0);
      lamCache = nodeBound[1];
      exclCache = node.excl;
    }
    if (nodeBound[0] >= heurBest) continue;
    const int h = heuristic(node);
    if (static_cast<double>(h) < heurBest) heurBest = static_cast<double>(h);
    // The fixed hypotheses are the first ones of obsOrder, so the next one
    // there is the open hypothesis with the smallest observed p-value.
    const std::size_t fixed = node.incl.size() + node.excl.size();
    if (fixed >= problem.obsOrder.size()) continue;
    const int j = problem.obsOrder[fixed];
    Space inside = node, outside = node;
    inside.incl.push_back(j);
    outside.excl.push_back(j);
    // Both children inherit the node's bound, or its own floor if higher.
    const double floor =
        sharp && !std::isnan(nodeBound[0]) ? std::max(nodeBound[0], nodeFloor) : -kInf;
    queue.push_front(Queued{std::move(inside), floor});
    queue.push_front(Queued{std::move(outside), floor});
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
      const double b = node_bound(ctx, S, queued.node.incl, queued.node.excl, -1.0)[0];
      // Both the fresh bound and the inherited floor hold for the node.
      const double lower = std::max(b, queued.floor);
      if (lower < smallest) smallest = lower;
    }
    if (smallest < heurBest) td = smallest;
  }
  return {td, heurBest, iter, static_cast<int>(queue.size())};
}
