#ifndef CORVEL_H
#define CORVEL_H

// The core: a prepared problem (one P, family, delta and alpha), its
// calibration, and the branch-and-bound searches of sets of interest over
// it. Plain C++ over Armadillo and Boost: the R entry points are in
// interface.cpp, and the registered routine Corvel with its exported
// functions in registered.cpp.
#include "corvel_arma.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvel {

// One node of the branch-and-bound search: every candidate set of the node
// contains all of `incl` and none of `excl` (1-based hypothesis indices, in
// the order in which they were fixed).
struct Node {
  std::vector<int> incl;
  std::vector<int> excl;
};

// Critical-value families, matched once from their names (see match_family).
enum class Family { simes, aorc, beta, higher_criticism, numerical, unknown };

// The family of a name, matched without regard to case; Family::unknown for
// a name that is not registered.
Family match_family(const std::string& family);

// The inverse of the "beta" family's curve at rank k of m: the lambda
// quantile of Beta(k, m - k + 1). The core's is Boost's (beta_quantile); a
// caller may give another, which must be safe to call from any thread.
using BetaQuantile = double (*)(double lambda, double a, double b);
double beta_quantile(double lambda, double a, double b);

// A check of an argument that failed: what() is the message, with the value
// as plain C++ writes it; `argument` names it, `expected` is the message up
// to the value, and the value is kept so that a caller can write it its own
// way (R writes the int INT_MIN, and a NaN with R's payload, as NA).
struct InvalidArgument : std::invalid_argument {
  InvalidArgument(const std::string& expected_, double value_, bool integer_);
  std::string expected;
  double value;
  bool integer;
};

// ---- A prepared problem: one P, family, delta and alpha, any number of sets ----

// Called now and then by long computations, on the calling thread (and
// every hundredth of a second while helper threads do the work); it
// may throw to abandon the computation. An empty function checks nothing.
using Interrupt = std::function<void()>;

// The row orders as the search keeps them: an m x B matrix of column
// numbers, column b holding row b of P in ascending order of p-value, ties
// in ascending column order (a row walk reads along memory).
using RowOrders = arma::Mat<arma::uword>;

// A hash of a sorted set of hypotheses, FNV-1a over the members: keys that
// share a long prefix, as the sets left out by one search do, are told apart
// by one pass instead of the long comparisons of an ordered map's descent.
struct SetHash {
  std::size_t operator()(const std::vector<int>& set) const {
    std::uint64_t h = 14695981039346656037ULL;
    for (int k : set) {
      h ^= static_cast<std::uint32_t>(k);
      h *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(h);
  }
};

// Calibrated lambdas of left-out sets, keyed by the sorted set. Recalibration
// depends on the set left out and on the problem only, so the memo serves
// every search of one problem. `held` counts what the entries hold, in ints
// (see lambda_without).
struct LambdaCache {
  std::unordered_map<std::vector<int>, double, SetHash> entries;
  std::size_t held = 0;
  void clear() {
    entries.clear();
    held = 0;
  }
};

// How lambda is calibrated on the rows of P.
//  - `rank_minima`: for every family, the order statistic at floor(B alpha)
//    of the rows' minimal lambdas over the ranks above delta, as the
//    registered routine Corvel calibrates.
//  - `rejection`: on the event that the local test rejects, at the order
//    statistic at floor(B alpha) - 1, so that it is a permutation test of
//    level floor(B alpha) / B <= alpha for every family (and a problem
//    with B alpha < 1, which could reject nothing, is refused). A
//    row of "higher.criticism", whose critical values fall as lambda grows,
//    is rejected for every lambda up to its largest standardised count, so
//    lambda is that row value's order statistic counted from the top. For
//    "beta" and "higher.criticism", whose curves ignore delta, the ranks up
//    to delta get no critical value in the test, as they get none in the
//    row values. "simes" and "aorc" calibrate as with `rank_minima`.
enum class Calibration { rank_minima, rejection };

// How a prepared problem computes what its family defines.
//  - `general`: "simes" by the rule every family follows (row minima over
//    every rank, recalibration over every row, no tightened node bound and
//    no sharper heuristic) in place of its shortcuts. Both give the same
//    lambdas; the plain rule is there to be compared with the shortcuts.
//  - `betaQuantile`: the inverse of the "beta" curve.
struct Rules {
  bool general = false;
  BetaQuantile betaQuantile = beta_quantile;
};

// Whether the problem takes the "simes" shortcuts.
inline bool simes_shortcuts(Family family, const Rules& rules) {
  return family == Family::simes && !rules.general;
}

// ---- The rows of P as the calibration and the searches read them ----

// Every read of P by the calibration and the searches is of the value at
// position pos of row b's ascending order, whose column j the row orders
// give. Two stores answer it:
//  - P in place (B x m doubles, column-major), read at (b, j);
//  - the compact store: the rows stored sorted in single precision (m x B
//    floats, column b holding row b in ascending order, each value rounded
//    by round_up_to_float), read at (pos, b) beside orders of their own.
// The caller keeps the memory alive and unchanged for the life of the store.
// A matrix converts to the first kind, so that callers holding P as a
// matrix (the registered routine's functions among them) read it as before.
struct RowStore {
  RowStore(const arma::mat& P)  // NOLINT: implicit on purpose, see above
      : values(P.memptr()), sorted(nullptr), n_rows(P.n_rows), n_cols(P.n_cols) {}
  RowStore(const double* values_, const float* sorted_, arma::uword B, arma::uword m)
      : values(values_), sorted(sorted_), n_rows(B), n_cols(m) {}

  double at(arma::uword b, arma::uword pos, arma::uword j) const {
    if (sorted != nullptr) return sorted[static_cast<std::size_t>(b) * n_cols + pos];
    return values[static_cast<std::size_t>(j) * n_rows + b];
  }
  bool compact() const { return sorted != nullptr; }

  const double* values;
  const float* sorted;
  arma::uword n_rows, n_cols;  // B and m
};

// The value a p-value p in [0, 1] takes in the compact store: the smallest
// float at least p, with the values in (0, FLT_MIN), which floats hold with
// less precision, raised to FLT_MIN; 0 and 1 stay. Rounding every row of P
// alike, the observed row with the copies, keeps the rows exchangeable, so
// the bounds of the rounded P keep their guarantee; and a p-value never
// moves down, so no hypothesis looks more significant than it is.
float round_up_to_float(double p);

// Rows first .. first + count - 1 of the compact store, from the first
// `count` rows of `block` (m columns), those rows of P: each row rounded by
// round_up_to_float, its rounded values in ascending order, ties in
// ascending column order, into columns first .. of `sorted` and `orders`
// (m x B each, column-major), on `threads` threads. Rejects NaN and values
// outside [0, 1] with the messages of check_values, before anything is
// written; the rows of `block` past `count` are not read.
void compact_rows(const arma::mat& block, arma::uword count, arma::uword first, float* sorted,
                  arma::uword* orders, int threads, const Interrupt& poll);

// Checks a compact store that comes from elsewhere (a file): every column of
// `orders` lists 0..m-1 once, and every column of `sorted` ascends in [0, 1],
// ties in ascending column order, as compact_rows writes them.
void check_compact(const float* sorted, const arma::uword* orders, arma::uword B, arma::uword m,
                   int threads, const Interrupt& poll);

// Everything about one P, family, delta and alpha that does not depend on
// the set of interest. P is read in place, or from its compact store: the
// caller keeps that memory alive and unchanged for the life of the record.
//
// The per-row work (orders, row minima, recalibrations) is shared among
// `threads` threads; the results are the same for any number. The count may
// be changed between searches.
struct Prepared {
  Prepared(const double* values, arma::uword B, arma::uword m, const std::string& family,
          int delta, double alpha, const Interrupt& poll, int threads = 1,
          Calibration calibration = Calibration::rank_minima, const Rules& rules = Rules());
  // The record of a compact store: `orders` are its own, read in place too;
  // only the row minima are computed.
  Prepared(const float* sorted, const arma::uword* orders, arma::uword B, arma::uword m,
           const std::string& family, int delta, double alpha, const Interrupt& poll,
           int threads = 1, Calibration calibration = Calibration::rank_minima,
           const Rules& rules = Rules());
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const RowStore P;
  const Family family;  // matched once from the name given
  const Rules rules;
  const int delta;
  const double alpha;
  const Calibration calibration;
  const RowOrders orders;
  // Each row's value: its minimal lambda, or with the `rejection`
  // calibration of "higher.criticism" its largest standardised count.
  const std::vector<double> minL;
  const std::vector<int> rowsByMinL;  // rows 0..B-1 in ascending order of minL
  const std::vector<double> obs;
  const std::vector<int> full;      // 1..m
  const std::vector<int> obsOrder;  // full in ascending order of observed p-value
  const bool obsTied;               // some observed p-values are equal
  const double lambda;              // calibrated with nothing left out
  LambdaCache cache;                // bounded: see lambda_without
  // The memos of the threads of search_sets past the first, kept from one
  // call to the next (each bounded as `cache` is).
  std::vector<LambdaCache> threadCaches;
  int threads;                      // at least 1
};

// Checks the thread count, alpha, delta and P (check_threads, check_alpha,
// check_delta, check_values), then prepares the problem. A family name that
// is not registered fails in the row minima, as lambda_of does.
std::unique_ptr<Prepared> prepare(const arma::mat& P, const std::string& family, int delta,
                                 double alpha, const Interrupt& poll, int threads = 1,
                                 Calibration calibration = Calibration::rank_minima,
                                 const Rules& rules = Rules());

// The same for a compact store (see compact_rows), checked first by
// check_compact unless `checked` says it was just written.
std::unique_ptr<Prepared> prepare_compact(const float* sorted, const arma::uword* orders,
                                          arma::uword B, arma::uword m, const std::string& family,
                                          int delta, double alpha, const Interrupt& poll,
                                          int threads, bool checked,
                                          Calibration calibration = Calibration::rank_minima,
                                          const Rules& rules = Rules());

// The bytes the record holds beyond P itself (beyond the compact store, its
// orders included, for a record of one).
std::size_t problem_bytes(const Prepared& problem);

// Entry checks, with the errors of InvalidArgument: a thread count in
// 1..max_threads(), entries of a set of interest in 1..m, alpha in [0, 1)
// and a delta of at least 0.
int max_threads();
void check_threads(int threads);
void check_set(const std::vector<int>& S, int m);
void check_alpha(double alpha);
void check_delta(int delta);
// Rejects NaN and values outside [0, 1] in P, in one pass shared among
// `threads` threads.
void check_values(const arma::mat& P, int threads = 1, const Interrupt& poll = Interrupt());

struct SearchOutcome {
  double td;        // the bound, a whole number
  double heurBest;  // the best heuristic value
  int iter;
  int queue;
  bool stalled = false;   // stopped by `patience` before the budget
  bool timedOut = false;  // stopped by `maxSeconds` before the budget
};

// The search for one set of interest, whose entries must lie in 1..m
// (checked), on problem.threads threads. The plain search is the one Corvel runs. The sharper one
// (`sharp`) also tries, for "simes", a heuristic built to leave few members
// of S outside,
// keeps for every queued node its parent's bound, and stops as soon as no
// queued node can improve on the best value: the queue is then empty.
//
// With `patience` > 0 the search also stops, stalled, once neither its best
// value nor its running lower bound (the best value, or in the sharper
// search the smallest bound inherited by a queued node if lower) has
// changed for `patience` iterations more than it had run up to their last
// change: a search whose values last moved at iteration c stops at
// 2c + patience. The sharper search also stops, stalled, once the gap
// between the two, at the pace it has closed so far, is out of reach: after
// i iterations with a gap g left of the g0 at the start, when
// g i > patience (g0 - g + 2). Its TD is then taken from the nodes left, as
// at the budget.
//
// With `maxSeconds` finite the search also stops, timed out, once that many
// seconds have passed since it began; its TD is taken from the nodes left in
// the same way. Unlike the other stops it depends on the machine.
SearchOutcome search(Prepared& problem, const std::vector<int>& S, int budget,
                     const Interrupt& poll, bool sharp = false, int patience = 0,
                     double maxSeconds = std::numeric_limits<double>::infinity());

// The same search with the memo and thread count given, in place of the
// problem's own.
SearchOutcome search_with(Prepared& problem, LambdaCache& cache, int threads,
                          const std::vector<int>& S, int budget, const Interrupt& poll,
                          bool sharp, int patience,
                          double maxSeconds = std::numeric_limits<double>::infinity());

// Work that only the calling thread may do, handed to it by helper threads
// (internal.h).
class CallingThread;

// search_with on one thread, with Boost's "beta" quantile in place of the
// problem's, for a helper thread: at a comparison of a critical value with
// a p-value so close to it that the two quantiles might decide differently,
// the critical values are made again with the problem's quantile on the
// calling thread (`caller`). The outcome is the one search_with gives with
// the problem's quantile.
SearchOutcome search_watched(Prepared& problem, LambdaCache& cache, const std::vector<int>& S,
                             int budget, const Interrupt& poll, bool sharp, int patience,
                             CallingThread& caller,
                             double maxSeconds = std::numeric_limits<double>::infinity());

// One lambda for the bounds of every set of the problem, for "simes": the
// lambda calibrated without the hypotheses that no candidate set can hold
// (at offset 0; with delta > 0 none is known, and it is problem.lambda).
// Leaving hypotheses out never lowers a simes row minimum, so every
// candidate set that the local test leaves unrejected has a lambda at least
// this one, and is unrejected by the test at this lambda too. NaN for the
// other families, whose critical values depend on the size of the set.
// Recalibrations go through `cache`.
double quick_lambda(Prepared& problem, LambdaCache& cache);

// The smallest rank k >= 1 whose simes critical value at offset 0,
// k * lambda, reaches p, by the test's own arithmetic; m + 1 when there is
// none up to m (no set of the problem has more ranks).
int quick_rank(double p, double lambda, int m);

// The bound that one lambda valid for every unrejected candidate set gives a
// set S whose observed p-values, ascending, are `values`: an unrejected set
// holds at most r - 1 + delta members of S at or below the critical value of
// rank r + delta, so TD(S) >= max over members of (their rank in S -
// quick_rank - delta + 1), and 0 if none is positive. 0 for a NaN lambda.
// m is the number of hypotheses of the problem.
int quick_bound(const std::vector<double>& values, double lambda, int delta, int m);

// A set of hypotheses that the local test, at its own recalibrated lambda,
// does not reject, as flags over 1..m: every hypothesis, less those that
// reject, pass after pass (the plain heuristic at the root of every
// search). For every set S and every family, TD(S) <= the members of S
// outside it. Recalibrations go through `cache`.
std::vector<char> fit_candidate(Prepared& problem, LambdaCache& cache);

// The searches of many sets of one problem, each exactly what search()
// gives it, with the wall-clock seconds of each in `seconds`. On more than
// one thread the sets are shared among problem.threads threads, a set per
// thread at a time, each thread with a memo of its own (the first thread's
// is the problem's, the others' are kept in problem.threadCaches); the
// searches then run on helper threads while `poll` runs on the calling
// thread every hundredth of a second, and stop soon after it throws,
// whose exception is rethrown. Each search stops once it has run
// maxSeconds, as search() stops.
//
// A "beta" problem whose quantile is not Boost's (R's, which may only be
// called on the calling thread) has every set searched by search_watched
// on the helper threads, whatever their number, the calling thread making
// the critical values of their close calls. Every outcome is then the one
// search() gives, for any number of threads.
std::vector<SearchOutcome> search_sets(Prepared& problem, const std::vector<std::vector<int>>& sets,
                                       int budget, const Interrupt& poll, bool sharp,
                                       int patience, std::vector<double>& seconds,
                                       double maxSeconds = std::numeric_limits<double>::infinity());

}  // namespace corvel

#endif
