// Search: the lower bound and the heuristic value of one node, and the
// depth-first branch-and-bound driver over a prepared problem.
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <limits>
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
  // Rows in ascending order of minL, when kept by the problem, else null.
  const std::vector<int>* rowsByMinL;
  Calibration calibration;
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

// The memory bound of the memo, 16 MiB of keys, and the overhead of one
// entry (its node in the map and its vector) in ints.
static const std::size_t kMemoInts = std::size_t{1} << 22;
static const std::size_t kEntryInts = 20;

// The calibrated lambda of the hypotheses outside `drop`, through the memo
// when there is one. The same sets recur: a child that adds a hypothesis to
// incl keeps its parent's excl, the first pass of the heuristic leaves out
// exactly the node's excl, and nested sets of interest share their nodes.
template <typename Order>
static double lambda_without(const SearchContext<Order>& ctx, const std::vector<int>& drop) {
  const auto compute = [&]() {
    const bool fromTop = calibrated_from_top(match_family(ctx.family), ctx.calibration);
    return drop.empty() ? calibrated_lambda(ctx.minL, ctx.alpha, static_cast<int>(ctx.P.n_rows),
                                            fromTop)
                        : recalibrated_lambda(ctx.minL, drop, ctx.alpha, ctx.P, ctx.ord,
                                              ctx.family, ctx.delta, ctx.poll, ctx.threads,
                                              ctx.rowsByMinL, ctx.calibration);
  };
  if (ctx.cache == nullptr) return compute();
  std::vector<int> key = drop;
  // The sets left out are mostly built in ascending order already.
  if (!std::is_sorted(key.begin(), key.end())) std::sort(key.begin(), key.end());
  std::map<std::vector<int>, double>& entries = ctx.cache->entries;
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

// The rank argument of the simes node bound, the part of the bound beyond
// the members of S in excl, from q: the observed values, in ascending order,
// of the hypotheses of incl and of the members of S outside excl.
static int simes_rank_gain(const std::vector<double>& q, double lambda, int delta) {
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

// The critical value at 0-based position b of a set of n hypotheses, as
// critical_values_into gives it for "simes".
static inline double simes_critical(std::size_t b, std::size_t n, double lambda, double delta) {
  return delta >= static_cast<double>(n) ? 0.0 : (static_cast<double>(b + 1) - delta) * lambda;
}

// Whether a hypothesis of incl, with `sorted` the ascending values of incl,
// rejects in every candidate set of the node, which is then fully rejected.
// Its rank there is at least its rank r in incl, and the set's lambda at
// least the node's (leaving hypotheses out never lowers a simes row
// minimum). From rank delta on, the critical values grow with both, so a
// rejection in incl carries over. Below rank delta they are at most 0 and
// fall as lambda grows: those ranks prove nothing.
static bool incl_rejects(const std::vector<double>& sorted, double lambda, int delta) {
  const double d = static_cast<double>(delta);
  for (std::size_t b = 0; b < sorted.size(); ++b)
    if (static_cast<double>(b + 1) >= d && simes_critical(b, sorted.size(), lambda, d) >= sorted[b])
      return true;
  return false;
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
  if (incl_rejects(inclValues, lambda, ctx.delta)) return {static_cast<double>(S.size()), lambda};

  const std::vector<int> U = uniqueC(incl, setdiffC(S, excl));
  return {excluded + simes_rank_gain(sorted_values(U, ctx.obs), lambda, ctx.delta), lambda};
}

// The candidate set of the heuristic of a node: from every hypothesis
// outside excl, the rejecting ones are dropped, pass after pass at the lambda
// recalibrated without what is out, until the local test rejects nothing;
// a rejecting hypothesis of incl stays. Returns false, with J as it stood,
// when a pass rejects only members of incl (no candidate set is found); J
// ends in ascending observed order, or empty.
template <typename Order>
static bool heuristic_candidate(const SearchContext<Order>& ctx, const std::vector<int>& full,
                                const std::vector<int>& incl, const std::vector<int>& excl,
                                std::vector<int>& J) {
  J = setdiffC(full, excl);
  const std::function<bool(int)> inIncl = member_test(incl);
  const std::vector<double>& obs = ctx.obs;
  bool ordered = false;
  while (true) {
    if (J.empty()) return true;
    const double lambda = lambda_without(ctx, setdiffC(full, J));
    std::vector<double> c;
    test_critical_values_into(c, static_cast<int>(J.size()), lambda, match_family(ctx.family),
                              ctx.delta, ctx.calibration);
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
    if (!rejected) return true;
    if (kept.size() == J.size()) return false;
    J = kept;
  }
}

template <typename Order>
static int node_heuristic(const SearchContext<Order>& ctx, const std::vector<int>& full,
                   const std::vector<int>& S, const std::vector<int>& incl,
                   const std::vector<int>& excl) {
  const int sizeS = static_cast<int>(S.size());
  if (setdiffC(S, excl).empty()) return sizeS;
  std::vector<int> J;
  if (!heuristic_candidate(ctx, full, incl, excl, J) || J.empty()) return sizeS;
  return static_cast<int>(setdiffC(S, J).size());
}

std::vector<double> boundC(const std::vector<int>& /*full*/, const std::vector<int>& S,
                           const std::vector<int>& incl, const std::vector<int>& excl,
                           const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
                           double alpha, const std::string& family, int delta,
                           double lambda) {
  const std::vector<double> obs = observed_row(P);
  const Interrupt none;
  const SearchContext<arma::mat> ctx{P,       Pord, minL,    obs, family,
                                     delta,   alpha, nullptr, none, nullptr,
                                     1,       nullptr, Calibration::rank_minima};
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
  const SearchContext<arma::mat> ctx{P,       Pord, minL,    obs, family,
                                     delta,   alpha, nullptr, none, nullptr,
                                     1,       nullptr, Calibration::rank_minima};
  return node_heuristic(ctx, full, S, incl, excl);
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
  void enter(const Space& node, const std::vector<int>& exclSorted_) {
    mark(node, 1);
    exclSorted = &exclSorted_;
  }
  void leave(const Space& node) {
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
  void mark(const Space& node, char on) {
    for (int k : node.incl) inIncl[k - 1] = on;
    for (int k : node.excl) inExcl[k - 1] = on;
  }
};

// node_bound of an entered node, with the same value: sorted value lists are
// merged from S in observed order instead of sorted afresh.
template <typename Order>
static std::vector<double> driver_bound(const SearchContext<Order>& ctx, NodeSets& sets,
                                        const Space& node, double lambda) {
  if (lambda == -1.0) lambda = lambda_without(ctx, *sets.exclSorted);
  double excluded = 0;
  for (int k : node.excl) excluded += sets.inS[k - 1];
  if (match_family(ctx.family) != Family::simes) return {excluded, lambda};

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

// Adds the hypotheses of `dropped`, just taken out of a candidate set whose
// flags over 1..m are `inJ`, to `outside`, the ascending list of those out
// of it. Many drops at once (the free ones of a first pass are in the
// thousands) are cheaper to take in by a pass over the flags than by a sort
// and a merge; both give the same list.
// `outside` made afresh: every hypothesis of 1..m whose flag in `inJ` is clear.
static void set_left_out(std::vector<int>& outside, const std::vector<char>& inJ) {
  outside.clear();
  for (std::size_t h = 1; h <= inJ.size(); ++h)
    if (!inJ[h - 1]) outside.push_back(static_cast<int>(h));
}

static void add_left_out(std::vector<int>& outside, std::vector<int>& dropped,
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

// node_heuristic of an entered node, with the same value. With ties it is
// node_heuristic itself. Without them the candidate set J is kept as flags
// over the observed order, whose values ascend: a pass reads J up to the
// first value above every critical value, past which nothing can reject,
// and the set left out, kept sorted, takes in each pass's drops by a merge.
template <typename Order>
static int driver_heuristic(const SearchContext<Order>& ctx, const std::vector<int>& full,
                            NodeSets& sets, const Space& node) {
  if (ctx.distinctOrder == nullptr)
    return node_heuristic(ctx, full, sets.S, node.incl, node.excl);
  const int sizeS = static_cast<int>(sets.S.size());
  bool open = false;
  for (int k : sets.S) open = open || !sets.inExcl[k - 1];
  if (!open) return sizeS;
  const std::size_t m = ctx.obs.size();
  const Family family = match_family(ctx.family);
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
                                ctx.calibration);
      top = *std::max_element(sets.c.begin(), sets.c.end());
    }
    dropped.clear();
    bool rejected = false;
    std::size_t b = 0;  // position in J
    for (std::size_t i = 0; i < m && b < n; ++i) {
      const int k = order[i];
      if (!inJ[k - 1]) continue;
      const double v = ordered[i];
      if (v > top) break;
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
    for (int k : dropped) inJ[k - 1] = 0;
    n -= dropped.size();
    add_left_out(left, dropped, sets.inJ, merged);
  }
}

// ---- The sharper heuristic ----

// A candidate set J of the sharper heuristic, always a subsequence of the
// node's open hypotheses in ascending observed order (`base`): its flags
// over 1..m, its size, and the hypotheses outside it in ascending index
// order, the set its lambda is calibrated without.
struct Candidate {
  std::vector<char> inJ;
  std::size_t n = 0;
  std::vector<int> outside;
};

// Whether the simes local test, at the lambda calibrated with every
// hypothesis outside J left out, rejects J. The hypotheses that reject are
// put in `rejecting`, in observed order, when it is given; otherwise the
// answer comes at the first one. Values ascend along base, so the walk ends
// at the first value above every critical value.
template <typename Order>
static bool rejects(const SearchContext<Order>& ctx, const std::vector<int>& base,
                    const Candidate& J, std::vector<int>* rejecting) {
  const double lambda = lambda_without(ctx, J.outside);
  if (rejecting != nullptr) rejecting->clear();
  if (J.n == 0) return false;
  const double delta = static_cast<double>(ctx.delta);
  const double top =
      std::max(simes_critical(0, J.n, lambda, delta), simes_critical(J.n - 1, J.n, lambda, delta));
  bool any = false;
  std::size_t b = 0;  // position in J
  for (int h : base) {
    if (!J.inJ[h - 1]) continue;
    const double v = ctx.obs[h - 1];
    if (v > top) break;
    if (simes_critical(b, J.n, lambda, delta) >= v) {
      if (rejecting == nullptr) return true;
      any = true;
      rejecting->push_back(h);
    }
    ++b;
  }
  return any;
}

// Takes the distinct members of J in `dropped` out of it.
static void leave_out(Candidate& J, std::vector<int> dropped) {
  for (int h : dropped) J.inJ[h - 1] = 0;
  J.n -= dropped.size();
  std::vector<int> buffer;
  add_left_out(J.outside, dropped, J.inJ, buffer);
}

// While J is rejected, drops every rejecting hypothesis outside S and
// outside incl, which costs nothing. Returns whether J ends unrejected:
// false when a rejecting position holds only members of S or of incl.
template <typename Order>
static bool drop_free_rejecting(const SearchContext<Order>& ctx, const std::vector<int>& base,
                                const std::vector<char>& inS, const std::vector<char>& inIncl,
                                Candidate& J) {
  std::vector<int> rejecting, free;
  while (rejects(ctx, base, J, &rejecting)) {
    free.clear();
    for (int h : rejecting)
      if (!inS[h - 1] && !inIncl[h - 1]) free.push_back(h);
    if (free.empty()) return false;
    leave_out(J, free);
  }
  return true;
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
                              Candidate& J) {
  std::fill(J.inJ.begin(), J.inJ.end(), 0);
  for (int h : base) J.inJ[h - 1] = 1;
  for (std::size_t i = 0; i < k; ++i) J.inJ[droppable[i] - 1] = 0;
  J.n = base.size() - k;
  set_left_out(J.outside, J.inJ);
  return drop_free_rejecting(ctx, base, inS, inIncl, J);
}


static const std::size_t kAddBackTrials = 128;

// The hypotheses outside J and outside S that sit, in some row whose
// unrestricted minimum is below J's lambda, below that lambda at the rank
// they would take in J: each would lower that row's minimum. Largest
// p-value first.
template <typename Order>
static std::vector<int> lambda_lowering(const SearchContext<Order>& ctx,
                                        const std::vector<int>& base, const Candidate& J,
                                        const std::vector<char>& inS) {
  const double lambda = lambda_without(ctx, J.outside);
  const arma::uword m = ctx.P.n_cols, B = ctx.P.n_rows;
  std::vector<char> open(m, 0), found(m, 0);
  for (int h : base)
    if (!J.inJ[h - 1] && !inS[h - 1]) open[h - 1] = 1;
  const double top = static_cast<double>(J.n + 1);
  for (arma::uword b = 0; b < B; ++b) {
    if (!(ctx.minL[b] < lambda)) continue;
    const auto order = order_row(ctx.ord, b);
    std::size_t before = 0;
    for (arma::uword pos = 0; pos < m; ++pos) {
      const arma::uword j = order[pos];
      const double pv = ctx.P.at(b, j);
      if (!(pv / top < lambda)) break;
      if (J.inJ[j]) {
        ++before;
      } else if (open[j] && pv / static_cast<double>(before + 1) < lambda) {
        found[j] = 1;
      }
    }
  }
  std::vector<int> lowering;
  for (std::size_t i = base.size(); i-- > 0;)
    if (found[base[i] - 1]) lowering.push_back(base[i]);
  return lowering;
}

// Rounds of fill_at_lambda in the sharper heuristic, and the failures in a
// row that end its trials of hypotheses that would lower lambda.
static const int kFillRounds = 8;
static const std::size_t kLoweringMisses = 16;

// Larger than any room a tree holds.
static const long long kUnbounded = std::numeric_limits<long long>::max() / 4;

// Range add and range minimum over positions 0..n-1, all starting at
// kUnbounded.
class SlackTree {
 public:
  explicit SlackTree(std::size_t n) : n_(std::max<std::size_t>(n, 1)), min_(4 * n_, kUnbounded), add_(4 * n_, 0) {}
  void set(std::size_t at, long long value) { set(1, 0, n_ - 1, at, value); }
  void add(std::size_t from, std::size_t to, long long value) {
    if (from <= to) add(1, 0, n_ - 1, from, to, value);
  }
  long long min(std::size_t from, std::size_t to) const {
    return from <= to ? min(1, 0, n_ - 1, from, to) : kUnbounded;
  }

 private:
  void set(std::size_t node, std::size_t lo, std::size_t hi, std::size_t at, long long value) {
    if (lo == hi) {
      min_[node] = value - add_[node];
      return;
    }
    const std::size_t mid = (lo + hi) / 2;
    // The adds on the path apply to the leaf: store it net of them.
    if (at <= mid) set(2 * node, lo, mid, at, value - add_[node]);
    else set(2 * node + 1, mid + 1, hi, at, value - add_[node]);
    min_[node] = std::min(min_[2 * node], min_[2 * node + 1]) + add_[node];
  }
  void add(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
           long long value) {
    if (to < lo || hi < from) return;
    if (from <= lo && hi <= to) {
      add_[node] += value;
      min_[node] += value;
      return;
    }
    const std::size_t mid = (lo + hi) / 2;
    add(2 * node, lo, mid, from, to, value);
    add(2 * node + 1, mid + 1, hi, from, to, value);
    min_[node] = std::min(min_[2 * node], min_[2 * node + 1]) + add_[node];
  }
  long long min(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from,
                std::size_t to) const {
    if (to < lo || hi < from) return kUnbounded;
    if (from <= lo && hi <= to) return min_[node];
    const std::size_t mid = (lo + hi) / 2;
    return std::min(min(2 * node, lo, mid, from, to), min(2 * node + 1, mid + 1, hi, from, to)) +
           add_[node];
  }
  std::size_t n_;
  std::vector<long long> min_, add_;
};

// The most ranks a hypothesis of p-value v at rank r can move up and stay
// above the simes critical value at lambda (offset 0), -1 if it is not
// above it now. Room beyond kAmpleRoom, far more than any set has ranks, is
// given as kAmpleRoom: with a lambda near the smallest doubles the exact
// count would not fit, nor could it be counted to.
static const long long kAmpleRoom = 1000000000000000LL;

static long long rank_room(double v, std::size_t r, double lambda) {
  if (!(v > static_cast<double>(r) * lambda)) return -1;
  if (!(lambda > 0)) return kAmpleRoom;
  const double guess = std::floor(v / lambda) - static_cast<double>(r);
  if (!(guess < static_cast<double>(kAmpleRoom))) return kAmpleRoom;
  // v / lambda is rounded: settle the count by the test's own arithmetic.
  long long s = std::max(0LL, static_cast<long long>(guess));
  while (s > 0 && !(v > static_cast<double>(r + static_cast<std::size_t>(s)) * lambda)) --s;
  while (s < kAmpleRoom && v > static_cast<double>(r + static_cast<std::size_t>(s) + 1) * lambda) ++s;
  return s;
}

// Puts into J, at its current lambda, as many of the hypotheses outside it
// that `wanted` accepts as fit: those of larger p-value first, each taken
// when it sits above its critical value and every member of J after it can
// move one rank up and stay so. Adding hypotheses never raises a simes row
// minimum, so J's lambda recalibrated afterwards is no higher and J stays
// unrejected (the caller checks it). `base` is in ascending observed
// order. Returns the number added, flagged in J.inJ.
template <typename Order, typename Wanted>
static std::size_t fill_at_lambda(const SearchContext<Order>& ctx, const std::vector<int>& base,
                                  Candidate& J, double lambda, Wanted wanted) {
  const std::size_t n = base.size();
  std::vector<std::size_t> rankBefore(n);  // members of J before each position
  std::vector<long long> roomOf(n, 0);
  std::size_t members = 0, candidates = 0;
  for (std::size_t q = 0; q < n; ++q) {
    rankBefore[q] = members;
    const int h = base[q];
    if (J.inJ[h - 1]) {
      ++members;
      roomOf[q] = rank_room(ctx.obs[h - 1], members, lambda);
    } else if (wanted(h)) {
      ++candidates;
    }
  }
  if (candidates == 0) return 0;
  // A member with room for every candidate never stops one: the tree ends
  // after the last candidate and the last member with less room.
  std::size_t end = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const int h = base[q];
    if (J.inJ[h - 1] ? roomOf[q] < static_cast<long long>(candidates) : wanted(h)) end = q + 1;
  }
  SlackTree room(end);
  for (std::size_t q = 0; q < end; ++q)
    if (J.inJ[base[q] - 1]) room.set(q, roomOf[q]);
  // A candidate sees those added before it, all at larger p-values, only
  // through the room of the members after it.
  std::size_t added = 0;
  for (std::size_t q = end; q-- > 0;) {
    const int h = base[q];
    if (J.inJ[h - 1] || !wanted(h)) continue;
    // Its rank: the members before it (none was added before it yet).
    const std::size_t rank = rankBefore[q] + 1;
    const long long own = rank_room(ctx.obs[h - 1], rank, lambda);
    if (own < 0 || room.min(q + 1, end - 1) < 1) continue;
    room.add(q + 1, end - 1, -1);
    room.set(q, own);
    J.inJ[h - 1] = 1;
    ++added;
  }
  if (added == 0) return 0;
  J.n += added;
  J.outside.erase(std::remove_if(J.outside.begin(), J.outside.end(),
                                 [&](int h) { return J.inJ[h - 1] != 0; }),
                  J.outside.end());
  return added;
}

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
template <typename Order>
static int sharp_heuristic(const SearchContext<Order>& ctx, const std::vector<int>& full,
                           const std::vector<int>& S, const std::vector<int>& incl,
                           const std::vector<int>& excl, double floor) {
  const int sizeS = static_cast<int>(S.size());
  if (setdiffC(S, excl).empty()) return sizeS;
  const std::size_t m = full.size();
  std::vector<char> inS(m, 0), inIncl(m, 0);
  for (int h : S) inS[h - 1] = 1;
  for (int h : incl) inIncl[h - 1] = 1;
  const std::vector<int> base = in_observed_order(ctx, setdiffC(full, excl));
  std::vector<int> droppable;
  for (int h : base)
    if (inS[h - 1] && !inIncl[h - 1]) droppable.push_back(h);

  Candidate J;
  J.inJ.assign(m, 0);
  std::size_t built = 0;  // the k whose set J holds
  const auto fits = [&](std::size_t k) {
    built = k;
    return candidate_without(ctx, base, droppable, k, inS, inIncl, J);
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
  // costs a recalibration. Measured at m = 2 x 10^4 on 1000 hypotheses,
  // half with an effect: 32 trials leave 7 more outside than the bound,
  // 128 trials 2, as many as trying every dropped member.
  const auto outside_count = [&]() {
    int outside = 0;
    for (int h : S) outside += J.inJ[h - 1] ? 0 : 1;
    return outside;
  };
  // Takes h, outside J, into it; returns where it stood in J.outside.
  const auto take_in = [&](int h) {
    const auto at = std::lower_bound(J.outside.begin(), J.outside.end(), h);
    const std::ptrdiff_t pos = at - J.outside.begin();
    J.outside.erase(at);
    J.inJ[h - 1] = 1;
    ++J.n;
    return pos;
  };
  // Puts h back into J if J stays unrejected; returns whether it did.
  const auto put_back = [&](int h) {
    const std::ptrdiff_t pos = take_in(h);
    if (!rejects(ctx, base, J, nullptr)) return true;
    J.inJ[h - 1] = 0;
    --J.n;
    J.outside.insert(J.outside.begin() + pos, h);
    return false;
  };
  int outside = outside_count();
  const std::size_t trials = std::min<std::size_t>(hi, kAddBackTrials);
  for (std::size_t i = hi; i-- > hi - trials && static_cast<double>(outside) > floor;) {
    const int h = droppable[i];
    if (J.inJ[h - 1]) continue;
    if (put_back(h)) outside = outside_count();
  }
  if (static_cast<double>(outside) <= floor) return outside;

  // Then, by rounds, the dropped members of S and after them the dropped
  // hypotheses outside S go back in as many as fit at J's lambda
  // (fill_at_lambda). The hypotheses outside S were dropped while the set
  // still held more of S, at other ranks and lambda; back in, they raise
  // the ranks above them but lower lambda, and a lower lambda lets more
  // back in at the next round. A round whose set would be rejected (by a
  // rounding of the arithmetic above) is undone, and ends the rounds.
  const auto dropped_S = [&](int h) { return inS[h - 1] != 0 && !inIncl[h - 1]; };
  const auto dropped_other = [&](int h) { return inS[h - 1] == 0; };
  Candidate saved;
  std::size_t returned = 0;
  for (int round = 0; round < kFillRounds && static_cast<double>(outside) > floor; ++round) {
    saved = J;
    const double lambda = lambda_without(ctx, J.outside);
    std::size_t added = fill_at_lambda(ctx, base, J, lambda, dropped_S);
    added += fill_at_lambda(ctx, base, J, lambda, dropped_other);
    if (added == 0) break;
    if (rejects(ctx, base, J, nullptr)) {
      J = saved;
      break;
    }
    returned += added;
    outside = outside_count();
  }

  // What fits at a fixed lambda is in by now. A hypothesis outside S can
  // still fit at the lambda it brings itself, when it sits below that
  // lambda at its rank in a row: back in, that row's minimum falls. These
  // are tried one at a time, largest p-value first, then the members of S
  // again, each with the hypotheses outside S that then reject dropped.
  // Measured on sign-flip data, B = 1000: with these steps the set meets
  // the root's bound on 1000 hypotheses, half with an effect, at
  // m = 2 x 10^4 (172) and 2 x 10^5 (33), and on the 1000 smallest p-values
  // at m = 2 x 10^5 (995), where putting back members of S alone stops at
  // 174, 39 and 996.
  if (static_cast<double>(outside) <= floor) return outside;
  // The ones that fit come first in the list, measured: the trials end
  // after kLoweringMisses failures in a row.
  std::size_t tried = 0, misses = 0;
  for (int h : lambda_lowering(ctx, base, J, inS)) {
    if (tried++ == kAddBackTrials || misses == kLoweringMisses) break;
    if (put_back(h)) {
      ++returned;
      misses = 0;
    } else {
      ++misses;
    }
  }
  // With nothing put back since the first trials of S, these would repeat
  // them.
  if (returned == 0) return outside;
  tried = 0;
  for (std::size_t i = hi; i-- > 0 && tried < kAddBackTrials && static_cast<double>(outside) > floor;) {
    const int h = droppable[i];
    if (J.inJ[h - 1]) continue;
    ++tried;
    saved = J;
    take_in(h);
    if (drop_free_rejecting(ctx, base, inS, inIncl, J)) {
      outside = outside_count();
    } else {
      J = saved;
    }
  }
  return outside;
}

// ---- The tightened node bound of the sharper search ----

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
template <typename Order>
static double forced_out(const SearchContext<Order>& ctx, const std::vector<int>& obsOrder,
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
  if (match_family(problem.family) != Family::simes) return std::numeric_limits<double>::quiet_NaN();
  if (problem.delta > 0) return problem.lambda;
  const Interrupt none;
  const SearchContext<RowOrders> ctx{problem.P,       problem.orders,
                                     problem.minL,    problem.obs,
                                     problem.family,  problem.delta,
                                     problem.alpha,   &cache,
                                     none,            problem.obsTied ? nullptr : &problem.obsOrder,
                                     problem.threads, &problem.rowsByMinL,
                                     problem.calibration};
  // The root of the search, whose incl and excl are empty: what no
  // candidate set can hold is then the same for every set of interest.
  const std::vector<int> empty;
  NodeSets sets(empty, problem.obsOrder, problem.obs);
  const Space root;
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

std::vector<char> fit_candidate(Prepared& problem, LambdaCache& cache) {
  const Interrupt none;
  const SearchContext<RowOrders> ctx{problem.P,       problem.orders,
                                     problem.minL,    problem.obs,
                                     problem.family,  problem.delta,
                                     problem.alpha,   &cache,
                                     none,            problem.obsTied ? nullptr : &problem.obsOrder,
                                     problem.threads, &problem.rowsByMinL,
                                     problem.calibration};
  std::vector<int> J;
  const std::vector<int> empty;
  std::vector<char> in(problem.full.size(), 0);
  // At the root no hypothesis is held in, so a pass that rejects drops one.
  heuristic_candidate(ctx, problem.full, empty, empty, J);
  for (int h : J) in[h - 1] = 1;
  return in;
}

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

SearchOutcome search(Prepared& problem, const std::vector<int>& S, int budget,
                     const Interrupt& poll, bool sharp, int patience) {
  return search_with(problem, problem.cache, problem.threads, S, budget, poll, sharp, patience);
}

SearchOutcome search_with(Prepared& problem, LambdaCache& cache, int threads,
                          const std::vector<int>& S, int budget, const Interrupt& poll,
                          bool sharp, int patience) {
  check_set(S, static_cast<int>(problem.P.n_cols));
  check_threads(threads);
  const SearchContext<RowOrders> ctx{problem.P,       problem.orders,
                                     problem.minL,    problem.obs,
                                     problem.family,  problem.delta,
                                     problem.alpha,   &cache,
                                     poll,            problem.obsTied ? nullptr : &problem.obsOrder,
                                     threads,         &problem.rowsByMinL,
                                     problem.calibration};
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
  const auto heuristic = [&](const Space& node, const std::vector<int>& exclSorted) {
    sets.enter(node, exclSorted);
    const int plain = driver_heuristic(ctx, full, sets, node);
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
  const int h0 = heuristic(Space(), none);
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
  bool stalled = false;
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
    const int h = heuristic(node, exclSorted);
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
  return {td, heurBest, iter, static_cast<int>(queue.size()), stalled};
}
