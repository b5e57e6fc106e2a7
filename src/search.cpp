// Search: the lower bound and the heuristic value of one node, and the
// depth-first branch-and-bound driver over a prepared problem.
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <list>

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
  int threads;
};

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
  std::sort(key.begin(), key.end());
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
  while (true) {
    if (J.empty()) return sizeS;
    const double lambda = lambda_without(ctx, setdiffC(full, J));
    const std::vector<double> c =
        criticalvaluesC(J, lambda, ctx.family, static_cast<double>(ctx.delta));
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
  const Interrupt none;
  const SearchContext<arma::mat> ctx{P, Pord, minL, obs, family, delta, alpha, nullptr, none, 1};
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
  const SearchContext<arma::mat> ctx{P, Pord, minL, obs, family, delta, alpha, nullptr, none, 1};
  return node_heuristic(ctx, full, S, incl, excl);
}

// Iterations between two interrupt checks.
static const int kPollEvery = 4;

SearchOutcome search(Prepared& problem, const std::vector<int>& S, int budget,
                     const Interrupt& poll) {
  check_set(S, static_cast<int>(problem.P.n_cols));
  check_threads(problem.threads);
  const SearchContext<RowOrders> ctx{problem.P,     problem.orders, problem.minL,
                                     problem.obs,   problem.family, problem.delta,
                                     problem.alpha, &problem.cache, poll,
                                     problem.threads};
  const std::vector<int>& full = problem.full;

  std::list<Space> queue(1);
  // The root's lambda is the one calibrated at preparation.
  const std::vector<double> root = node_bound(ctx, S, {}, {}, problem.lambda);
  const int h0 = node_heuristic(ctx, full, S, {}, {});
  if (budget == 0) return {root[0], static_cast<double>(h0), 0, 0};

  int iter = 0;
  double heurBest = static_cast<double>(h0);
  double lamCache = root[1];
  std::vector<int> exclCache;
  while (!queue.empty() && iter < budget) {
    if (poll && iter % kPollEvery == 0) poll();
    ++iter;
    const Space node = queue.front();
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
    const int h = node_heuristic(ctx, full, S, node.incl, node.excl);
    if (static_cast<double>(h) < heurBest) heurBest = static_cast<double>(h);
    const std::vector<int> open = setdiffC(setdiffC(problem.obsOrder, node.incl), node.excl);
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
      if (poll) poll();
      const double b = node_bound(ctx, S, node.incl, node.excl, -1.0)[0];
      if (b < smallest) smallest = b;
    }
    if (smallest < heurBest) td = smallest;
  }
  return {td, heurBest, iter, static_cast<int>(queue.size())};
}
