// The sharper heuristic, for "simes": a candidate set built to leave few
// members of S outside (sharp_heuristic), with the pieces it is made of:
// the simes local test of a candidate set at its recalibrated lambda
// (rejects), the hypotheses that would lower that lambda (lambda_lowering),
// and the hypotheses put back at a fixed lambda (fill_at_lambda, over a
// SlackTree of the members' room to move up a rank).
#include "search_context.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace corvel {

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
static bool rejects(const SearchContext& ctx, const std::vector<int>& base,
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
static bool drop_free_rejecting(const SearchContext& ctx, const std::vector<int>& base,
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
static bool candidate_without(const SearchContext& ctx, const std::vector<int>& base,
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
static std::vector<int> lambda_lowering(const SearchContext& ctx,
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
    // The walk ends at the first value v with v / top >= lambda, past which
    // no rank can bring one below lambda. Only the hypotheses outside J need
    // their value: the members, most of the row, are counted without a read
    // of P, and the end is found at the first hypothesis outside J past it,
    // which leaves the hypotheses found the same.
    for (arma::uword pos = 0; pos < m; ++pos) {
      const arma::uword j = order[pos];
      if (J.inJ[j]) {
        ++before;
        continue;
      }
      const double pv = ctx.P.at(b, pos, j);
      if (!(pv / top < lambda)) break;
      if (open[j] && pv / static_cast<double>(before + 1) < lambda) found[j] = 1;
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
template <typename Wanted>
static std::size_t fill_at_lambda(const SearchContext& ctx, const std::vector<int>& base,
                                  Candidate& J, double lambda, Wanted wanted) {
  const std::size_t n = base.size();
  std::vector<std::size_t> rankBefore(n);  // members of J before each position
  std::size_t members = 0, candidates = 0;
  for (std::size_t q = 0; q < n; ++q) {
    rankBefore[q] = members;
    const int h = base[q];
    if (J.inJ[h - 1]) ++members;
    else if (wanted(h)) ++candidates;
  }
  if (candidates == 0) return 0;
  // Each candidate taken lowers the room of the members after it by one, so
  // a member with room for every candidate never stops one: its room is
  // counted only up to `candidates`, by one product, which spares the exact
  // count for most members (those of large p-value).
  const long long most = static_cast<long long>(candidates);
  std::vector<long long> roomOf(n, 0);
  for (std::size_t q = 0; q < n; ++q) {
    const int h = base[q];
    if (!J.inJ[h - 1]) continue;
    const std::size_t rank = rankBefore[q] + 1;
    const double v = ctx.obs[h - 1];
    roomOf[q] = v > static_cast<double>(rank + candidates) * lambda ? most
                                                                    : rank_room(v, rank, lambda);
  }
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

int sharp_heuristic(const SearchContext& ctx, const std::vector<int>& full,
                    const std::vector<int>& S, const std::vector<int>& incl,
                    const std::vector<int>& excl, double floor) {
  const int sizeS = static_cast<int>(S.size());
  if (set_difference(S, excl).empty()) return sizeS;
  const std::size_t m = full.size();
  std::vector<char> inS(m, 0), inIncl(m, 0);
  for (int h : S) inS[h - 1] = 1;
  for (int h : incl) inIncl[h - 1] = 1;
  const std::vector<int> base = in_observed_order(ctx, set_difference(full, excl));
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

}  // namespace corvel
