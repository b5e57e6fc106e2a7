// Node bound, heuristic value and the branch-and-bound driver, checked on
// hand-made fixtures and against closed testing by brute force.
#include <gtest/gtest.h>

#include "registered.h"
#include "internal.h"
#include "closed_testing.h"
#include "search_result.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

using namespace corvel;

namespace {

const char* const kFamilies[] = {"simes", "aorc", "beta", "higher.criticism", "numerical"};

std::vector<int> full_set(int m) {
  std::vector<int> full(m);
  for (int k = 1; k <= m; ++k) full[k - 1] = k;
  return full;
}

}  // namespace

TEST(NodeBound, RootExampleWithGivenLambda) {
  arma::mat P = {{0.001, 0.004, 0.2}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  const std::vector<double> out =
      boundC(full_set(3), {1, 2, 3}, {}, {}, minL, P, Pord, 0.05, "simes", 0, 0.002);
  EXPECT_EQ(out, (std::vector<double>{1.0, 0.002}));
}

TEST(NodeBound, RejectedInclAndExcludedMembers) {
  // obs 0.001, 0.004, 0.2; lambda 0.002: the critical value of {1} is 0.002.
  arma::mat P = {{0.001, 0.004, 0.2}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  const std::vector<int> full = full_set(3);
  struct Row {
    const char* name;
    std::vector<int> S, incl, excl;
    double bound;
  };
  const std::vector<Row> rows = {
      // {1} is rejected (0.002 >= 0.001): every set of the node is, so |S| with repeats.
      {"incl rejected", {2, 2, 3}, {1}, {3}, 3.0},
      // {3} is not rejected; 2 of S is fixed outside and counts once.
      {"excluded member of S", {1, 2, 3}, {3}, {2}, 1.0 + 1.0},
      // The excluded count runs over excl, repeats of excl included.
      {"repeated S", {2, 2}, {}, {2}, 1.0},
      {"repeated excl", {2}, {}, {2, 2}, 2.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<double> out =
        boundC(full, row.S, row.incl, row.excl, minL, P, Pord, 0.05, "simes", 0, 0.002);
    EXPECT_EQ(out[0], row.bound);
    EXPECT_EQ(out[1], 0.002);
  }
}

TEST(NodeBound, InclOutsideSTakesPartInTheRanks) {
  // With lambda 0.0009, {1} is not rejected; its p-value 0.001 sits below
  // that of hypothesis 2 and pushes 2 to rank 2, where it meets the curve.
  arma::mat P = {{0.001, 0.0015, 0.2}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  const std::vector<int> full = full_set(3);
  EXPECT_EQ(boundC(full, {2}, {}, {}, minL, P, Pord, 0.05, "simes", 0, 0.0009)[0], 0.0);
  EXPECT_EQ(boundC(full, {2}, {1}, {}, minL, P, Pord, 0.05, "simes", 0, 0.0009)[0], 1.0);
}

TEST(NodeBound, LambdaSentinel) {
  // Three rows, alpha 0.5: d = 1, so the calibrated lambda is the second
  // smallest row minimum (0.004, 0.01, 0.02 -> 0.01).
  arma::mat P = {{0.004, 0.5, 0.03}, {0.5, 0.01, 0.5}, {0.5, 0.02, 0.5}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  const std::vector<int> full = full_set(3);
  EXPECT_EQ(boundC(full, {1}, {}, {}, minL, P, Pord, 0.5, "simes", 0, -1.0)[1], 0.01);
  EXPECT_EQ(boundC(full, {1}, {}, {1}, minL, P, Pord, 0.5, "simes", 0, -1.0)[1],
            recalc_lamC(minL, {1}, 0.5, P, Pord, "simes", 0));
  EXPECT_TRUE(std::isnan(boundC(full, {1}, {}, {1}, minL, P, Pord, 0.5, "simes", 0, NAN)[1]));
  // Other families: the bound is the count of S fixed outside, the lambda unchanged.
  const std::vector<double> minA = getminLC(P, Pord, "aorc", 0);
  EXPECT_EQ(boundC(full, {1, 2, 3}, {}, {2}, minA, P, Pord, 0.5, "aorc", 0, 0.3),
            (std::vector<double>{1.0, 0.3}));
}

TEST(NodeBound, NoRowsIsABoundsError) {
  arma::mat P(0, 3);
  arma::mat Pord(0, 3);
  EXPECT_THROW(boundC(full_set(3), {1}, {}, {}, {}, P, Pord, 0.05, "simes", 0, 0.01),
               std::out_of_range);
}

TEST(Heuristic, TwoPassExample) {
  // Pass 1 (lambda 0.01) rejects hypothesis 1 only; with it left out the
  // restricted minima are 0.03, 0.01, 0.02 and the second smallest, 0.02,
  // rejects nothing in {3, 2}. Hypothesis 1 of S lies outside.
  arma::mat P = {{0.004, 0.5, 0.03}, {0.5, 0.01, 0.5}, {0.5, 0.02, 0.5}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  EXPECT_EQ(recalc_lamC(minL, {1}, 0.5, P, Pord, "simes", 0), 0.02);
  EXPECT_EQ(heurC(full_set(3), {1, 3}, {}, {}, minL, P, Pord, 0.5, "simes", 0), 1);
  // Hypothesis 1 forced inside: its rejection cannot be dropped, so |S|.
  EXPECT_EQ(heurC(full_set(3), {1, 3}, {1}, {}, minL, P, Pord, 0.5, "simes", 0), 2);
  // Repeats of S count per occurrence.
  EXPECT_EQ(heurC(full_set(3), {1, 1, 3}, {}, {}, minL, P, Pord, 0.5, "simes", 0), 2);
}

TEST(Heuristic, EarlyReturns) {
  arma::mat empty(0, 3);
  arma::mat emptyOrd(0, 3);
  // S entirely excluded: |S| without touching P.
  EXPECT_EQ(heurC(full_set(3), {1, 2}, {}, {2, 1}, {}, empty, emptyOrd, 0.05, "simes", 0), 2);
  EXPECT_THROW(heurC(full_set(3), {1, 2}, {}, {1}, {}, empty, emptyOrd, 0.05, "simes", 0),
               std::out_of_range);
  // Every p-value rejected at lambda 1: J empties and the result is |S|.
  arma::mat P = {{0.1, 0.2, 0.3}};
  arma::mat Pord = getorder(P);
  EXPECT_EQ(heurC(full_set(3), {3}, {}, {}, {1.0}, P, Pord, 0.0, "simes", 0), 1);
  // No rejection at the root: nothing of S lies outside J = full.
  EXPECT_EQ(heurC(full_set(3), {1, 3}, {}, {}, {1e-6}, P, Pord, 0.0, "simes", 0), 0);
}

TEST(Driver, BudgetCases) {
  std::mt19937 rng(7);
  arma::mat P = signflip_pvalues(rng, 10, 8, 30, 3);
  const std::vector<int> S = {1, 2, 3, 4};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  const std::vector<double> root =
      boundC(full_set(8), S, {}, {}, minL, P, Pord, 0.1, "simes", 0, -1.0);
  const int h0 = heurC(full_set(8), S, {}, {}, minL, P, Pord, 0.1, "simes", 0);

  const SearchResult zero = run_search(P, S, 0, "simes", 0, 0.1);
  EXPECT_EQ(zero.td, static_cast<int>(root[0]));
  EXPECT_EQ(zero.tdHeuristic, h0);
  EXPECT_EQ(zero.tdp, root[0] / 4.0);
  EXPECT_EQ(zero.iter, 0);
  EXPECT_EQ(zero.queue, 0);

  const SearchResult negative = run_search(P, S, -3, "simes", 0, 0.1);
  EXPECT_EQ(negative.iter, 0);
  EXPECT_EQ(negative.queue, 1);
  EXPECT_EQ(negative.td, std::min(static_cast<int>(root[0]), h0));

  const SearchResult one = run_search(P, S, 1, "simes", 0, 0.1);
  EXPECT_EQ(one.iter, 1);
  EXPECT_TRUE(one.queue == 0 || one.queue == 2);
  EXPECT_LE(one.td, one.tdHeuristic);

  int budget = 50;
  const Rcpp::List out = Corvel(P, S, budget, "simes", 0, 0.1);
  EXPECT_EQ(budget, 50);
  const Rcpp::CharacterVector names = out.names();
  EXPECT_EQ(Rcpp::as<std::vector<std::string>>(names),
            (std::vector<std::string>{"TD", "TD_heuristic", "TDP", "iter", "Queue"}));
  const std::vector<int> types = {TYPEOF(out[0]), TYPEOF(out[1]), TYPEOF(out[2]),
                                  TYPEOF(out[3]), TYPEOF(out[4])};
  EXPECT_EQ(types, (std::vector<int>{INTSXP, INTSXP, REALSXP, INTSXP, INTSXP}));
}

TEST(Driver, EmptySetAndFirstSplit) {
  arma::mat P = {{0.3, 0.001, 0.2}, {0.5, 0.4, 0.6}};
  const SearchResult empty = run_search(P, {}, 10, "simes", 0, 0.0);
  EXPECT_EQ(empty.td, 0);
  EXPECT_EQ(empty.tdHeuristic, 0);
  EXPECT_TRUE(std::isnan(empty.tdp));
  // Budget 1: the root (bound 0, heuristic 2) is split on hypothesis 2, the
  // smallest observed p-value, although 2 is not in S. The child with 2
  // excluded bounds at 1 (lambda 0.15 over {1, 3}), the child with 2 included
  // at |S| = 2 ({2} is rejected at lambda 0.001), so TD = 1.
  const SearchResult one = run_search(P, {1, 3}, 1, "simes", 0, 0.0);
  EXPECT_EQ(one.iter, 1);
  EXPECT_EQ(one.queue, 2);
  EXPECT_EQ(one.tdHeuristic, 2);
  EXPECT_EQ(one.td, 1);
  EXPECT_EQ(one.tdp, 0.5);
}

// The guarantee users rely on: TD never claims more than closed testing, and
// equals it whenever the search empties its queue.
TEST(Driver, NeverAboveClosedTesting) {
  std::mt19937 rng(20261216);
  const std::vector<int> budgets = {0, 1, 5, 40, 1 << 20};
  int instances = 0;
  for (int problem = 0; problem < 12; ++problem) {
    const int m = 3 + problem % 5;
    const int B = 10 + 5 * (problem % 4);
    arma::mat P = signflip_pvalues(rng, 8, m, B, 1 + problem % 3);
    std::vector<int> S;
    for (int k = 1; k <= m; ++k)
      if ((k + problem) % 2 == 0 || k == 1) S.push_back(k);
    for (const char* family : kFamilies) {
      for (int delta = 0; delta <= 2; ++delta) {
        for (double alpha : {0.1, 0.4}) {
          const int truth = closed_testing_td(P, S, family, delta, alpha);
          // One prepared problem answers every budget, its memo shared; with
          // R's rules it is the registered routine's problem.
          const std::unique_ptr<Prepared> prepared = prepare(
              P, family, delta, alpha, Interrupt(), 1, Calibration::rank_minima, r_rules());
          const std::unique_ptr<Prepared> twoThreads = prepare(
              P, family, delta, alpha, Interrupt(), 2, Calibration::rank_minima, r_rules());
          for (int budget : budgets) {
            SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family
                                              << " delta " << delta << " alpha " << alpha
                                              << " budget " << budget);
            const SearchResult r = run_search(P, S, budget, family, delta, alpha);
            const SearchOutcome shared = search(*prepared, S, budget, Interrupt());
            EXPECT_EQ(shared.td, r.td);
            EXPECT_EQ(shared.heurBest, r.tdHeuristic);
            EXPECT_EQ(shared.iter, r.iter);
            EXPECT_EQ(shared.queue, r.queue);
            // The sharper search: the same guarantee, and TD equal to its
            // heuristic value proves it exact.
            const SearchOutcome sharp = search(*prepared, S, budget, Interrupt(), true);
            EXPECT_LE(sharp.td, truth);
            EXPECT_GE(sharp.heurBest, truth);
            EXPECT_LE(sharp.heurBest, r.tdHeuristic);
            EXPECT_LE(sharp.iter, std::max(budget, 0));
            if (sharp.td == sharp.heurBest) {
              EXPECT_EQ(sharp.td, truth);
            }
            if (budget != 0 && sharp.queue == 0) {
              EXPECT_EQ(sharp.td, truth);
            }
            const SearchOutcome two = search(*twoThreads, S, budget, Interrupt());
            EXPECT_EQ(two.td, r.td);
            EXPECT_EQ(two.heurBest, r.tdHeuristic);
            EXPECT_EQ(two.iter, r.iter);
            EXPECT_EQ(two.queue, r.queue);
            ++instances;
            EXPECT_LE(r.td, truth);
            EXPECT_GE(r.tdHeuristic, truth);
            EXPECT_LE(r.tdp, 1.0);
            if (budget != 0) {
              EXPECT_LE(r.td, r.tdHeuristic);
            }
            if (budget != 0 && r.queue == 0) {
              EXPECT_EQ(r.td, truth);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(instances, 0);
}

// The calibration of the R functions: TD never above closed testing with
// lambda calibrated on the event the test rejects, exact when called so, on
// every search and thread count; for "simes" and "aorc" the same outcomes as
// the registered routine's calibration at an alpha one row lower. The rows
// and levels include B alpha of exactly 1 and 2 (B = 10 at 0.1, 20 and 40 at
// 0.05) and just above 1 (B = 21 at 0.05), where lambda is the smallest or
// second smallest row value.
TEST(Driver, RejectionCalibrationNeverAboveClosedTesting) {
  std::mt19937 rng(20261217);
  int instances = 0, positive = 0;
  const int kRows[] = {10, 20, 21, 40, 25};
  for (int problem = 0; problem < 10; ++problem) {
    const int m = 3 + problem % 5;
    const int B = kRows[problem % 5];
    arma::mat P = signflip_pvalues(rng, 8, m, B, 1 + problem % 3);
    if (problem % 3 == 2) P = arma::round(P * 20) / 20;  // ties and exact zeros
    std::vector<int> S;
    for (int k = 1; k <= m; ++k)
      if ((k + problem) % 2 == 0 || k == 1) S.push_back(k);
    for (const char* family : kFamilies) {
      for (int delta = 0; delta <= 2; ++delta) {
        for (double alpha : {0.05, 0.1, 0.4}) {
          const int rejected = static_cast<int>(std::floor(B * alpha));
          if (rejected < 1) continue;
          const int truth = rejection_closed_testing_td(P, S, family, delta, alpha);
          positive += truth > 0;
          const std::unique_ptr<Prepared> one =
              prepare(P, family, delta, alpha, Interrupt(), 1, Calibration::rejection);
          const std::unique_ptr<Prepared> two =
              prepare(P, family, delta, alpha, Interrupt(), 2, Calibration::rejection);
          // floor(B * lower) = floor(B * alpha) - 1: the routine's position.
          const double lower = (rejected - 0.5) / B;
          const std::unique_ptr<Prepared> routine = prepare(P, family, delta, lower, Interrupt());
          const bool same = std::string(family) == "simes" || std::string(family) == "aorc";
          for (int budget : {0, 1, 5, 1 << 20}) {
            for (bool sharp : {false, true}) {
              SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family
                                                << " delta " << delta << " alpha " << alpha
                                                << " budget " << budget << " sharp " << sharp);
              const SearchOutcome r = search(*one, S, budget, Interrupt(), sharp);
              const SearchOutcome r2 = search(*two, S, budget, Interrupt(), sharp);
              ++instances;
              EXPECT_LE(r.td, truth);
              EXPECT_GE(r.heurBest, truth);
              if (r.td == r.heurBest || (budget != 0 && r.queue == 0)) {
                EXPECT_EQ(r.td, truth);
              }
              EXPECT_EQ(r2.td, r.td);
              EXPECT_EQ(r2.heurBest, r.heurBest);
              EXPECT_EQ(r2.iter, r.iter);
              EXPECT_EQ(r2.queue, r.queue);
              if (same) {
                const SearchOutcome o = search(*routine, S, budget, Interrupt(), sharp);
                EXPECT_EQ(o.td, r.td);
                EXPECT_EQ(o.heurBest, r.heurBest);
                EXPECT_EQ(o.iter, r.iter);
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(instances, 0);
  EXPECT_GT(positive, 0);
}

// Searches stopped for want of progress, and many sets searched on two
// threads: never above closed testing, exact only when equal, and the
// parallel outcomes those of one search after another.
TEST(Driver, StalledAndParallelSetsNeverAboveClosedTesting) {
  std::mt19937 rng(17122026);
  int stalled = 0;
  for (int problem = 0; problem < 6; ++problem) {
    const int m = 6 + problem % 3;
    arma::mat P = signflip_pvalues(rng, 8, m, 20 + 10 * (problem % 2), 2 + problem % 3);
    std::vector<std::vector<int>> sets;
    for (int first = 1; first <= m; ++first)
      for (int size : {1, 3, m})
        if (first + size - 1 <= m) {
          std::vector<int> S(size);
          for (int k = 0; k < size; ++k) S[k] = first + k;
          sets.push_back(S);
        }
    for (const char* family : {"simes", "aorc", "higher.criticism", "numerical"}) {
      for (int delta : {0, 1}) {
        const double alpha = 0.3;
        const std::unique_ptr<Prepared> serial =
            prepare(P, family, delta, alpha, Interrupt(), 1, Calibration::rejection);
        const std::unique_ptr<Prepared> parallel =
            prepare(P, family, delta, alpha, Interrupt(), 2, Calibration::rejection);
        for (int patience : {1, 3}) {
          for (bool sharp : {false, true}) {
            std::vector<double> seconds;
            const std::vector<SearchOutcome> many =
                search_sets(*parallel, sets, 1 << 20, Interrupt(), sharp, patience, seconds);
            ASSERT_EQ(many.size(), sets.size());
            EXPECT_EQ(seconds.size(), sets.size());
            for (std::size_t i = 0; i < sets.size(); ++i) {
              SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family
                                                << " delta " << delta << " patience "
                                                << patience << " sharp " << sharp << " set "
                                                << i);
              const SearchOutcome one =
                  search(*serial, sets[i], 1 << 20, Interrupt(), sharp, patience);
              EXPECT_EQ(many[i].td, one.td);
              EXPECT_EQ(many[i].heurBest, one.heurBest);
              EXPECT_EQ(many[i].iter, one.iter);
              EXPECT_EQ(many[i].queue, one.queue);
              EXPECT_EQ(many[i].stalled, one.stalled);
              const int truth = rejection_closed_testing_td(P, sets[i], family, delta, alpha);
              EXPECT_LE(one.td, truth);
              EXPECT_GE(one.heurBest, truth);
              if (one.td == one.heurBest || one.queue == 0) {
                EXPECT_EQ(one.td, truth);
              }
              if (one.stalled) {
                ++stalled;
                EXPECT_GT(one.queue, 0);
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(stalled, 0);
}

// The general rule for "simes", an option of the prepared problem: on p-values
// without ties it calibrates the same lambdas as the shortcuts, so the
// plain search runs the same way.
TEST(Driver, GeneralSimesRuleSearchesAsTheShortcuts) {
  std::mt19937 rng(3003);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int problem = 0; problem < 3; ++problem) {
    const int m = 8 + 4 * problem;
    arma::mat P(30, m);
    for (double& p : P) p = unit(rng);
    for (int j = 0; j < m / 2; ++j) P(0, j) *= 1e-3;
    Rules general;
    general.general = true;
    for (int delta : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "problem " << problem << " delta " << delta);
      const std::unique_ptr<Prepared> fast =
          prepare(P, "simes", delta, 0.2, Interrupt(), 1, Calibration::rejection);
      const std::unique_ptr<Prepared> plain =
          prepare(P, "simes", delta, 0.2, Interrupt(), 1, Calibration::rejection, general);
      EXPECT_EQ(fast->minL, plain->minL);
      EXPECT_EQ(fast->lambda, plain->lambda);
      for (const std::vector<int>& S : {std::vector<int>{1, 2, 3}, std::vector<int>{1, m / 2, m}}) {
        const SearchOutcome a = search(*fast, S, 1 << 20, Interrupt());
        const SearchOutcome b = search(*plain, S, 1 << 20, Interrupt());
        EXPECT_EQ(a.td, b.td);
        EXPECT_EQ(a.heurBest, b.heurBest);
        EXPECT_EQ(a.iter, b.iter);
      }
    }
  }
}

// "beta" sets on helper threads: searched there with Boost's quantile, the
// critical values made again with the problem's on the calling thread
// where one came too close to a p-value for the two quantiles to be sure to
// agree. With R's quantile,
// which differs from Boost's in the last bits, the outcomes are those of one
// search after another with R's, on any number of threads; the discrete
// p-values put observed values on the critical values, where the last bits
// decide.
TEST(Driver, BetaSetsOnThreadsAreThoseOfTheProblemsQuantile) {
  // The problems of RejectionCalibrationNeverAboveClosedTesting.
  std::mt19937 rng(20261217);
  const int kRows[] = {10, 20, 21, 40, 25};
  const Rules rRules = r_rules();
  int differs = 0;
  for (int problem = 0; problem < 10; ++problem) {
    const int m = 3 + problem % 5;
    arma::mat P = signflip_pvalues(rng, 8, m, kRows[problem % 5], 1 + problem % 3);
    if (problem % 3 == 2) P = arma::round(P * 20) / 20;
    std::vector<std::vector<int>> sets;
    for (int first = 1; first <= m; ++first)
      for (int size : {1, 3, m})
        if (first + size - 1 <= m) {
          std::vector<int> S(size);
          for (int k = 0; k < size; ++k) S[k] = first + k;
          sets.push_back(S);
        }
    for (int delta : {0, 1}) {
      for (double alpha : {0.05, 0.4}) {
        if (std::floor(P.n_rows * alpha) < 1) continue;
        const std::unique_ptr<Prepared> serial =
            prepare(P, "beta", delta, alpha, Interrupt(), 1, Calibration::rejection, rRules);
        const std::unique_ptr<Prepared> boost =
            prepare(P, "beta", delta, alpha, Interrupt(), 1, Calibration::rejection);
        for (int threads : {1, 3}) {
          const std::unique_ptr<Prepared> parallel =
              prepare(P, "beta", delta, alpha, Interrupt(), threads, Calibration::rejection, rRules);
          for (bool sharp : {false, true}) {
            std::vector<double> seconds;
            const std::vector<SearchOutcome> many =
                search_sets(*parallel, sets, 1 << 20, Interrupt(), sharp, 3, seconds);
            ASSERT_EQ(many.size(), sets.size());
            for (std::size_t i = 0; i < sets.size(); ++i) {
              SCOPED_TRACE(::testing::Message() << "problem " << problem << " delta " << delta
                                                << " alpha " << alpha << " threads " << threads
                                                << " sharp " << sharp << " set " << i);
              const SearchOutcome one = search(*serial, sets[i], 1 << 20, Interrupt(), sharp, 3);
              EXPECT_EQ(many[i].td, one.td);
              EXPECT_EQ(many[i].heurBest, one.heurBest);
              EXPECT_EQ(many[i].iter, one.iter);
              EXPECT_EQ(many[i].queue, one.queue);
              EXPECT_LE(one.td, rejection_closed_testing_td(P, sets[i], "beta", delta, alpha,
                                                            r_beta_quantile));
              const SearchOutcome plain = search(*boost, sets[i], 1 << 20, Interrupt(), sharp, 3);
              if (plain.td != one.td || plain.heurBest != one.heurBest || plain.iter != one.iter)
                ++differs;
            }
          }
        }
      }
    }
  }
  // The fixture reaches the sets where the last bits decide.
  EXPECT_GT(differs, 0);
}


// Found by the fuzz target. With delta >= 2 the ranks below delta have
// critical values (k - delta) * lambda <= 0, which fall as lambda grows, and
// every candidate set of a node has a lambda of its own at least the node's.
// The node bound once let incl reject there (with the critical values of
// incl alone, all 0 when delta >= |incl|, or with a node lambda of 0), so a
// p-value of exactly 0 in incl pruned candidate sets that are not rejected.
//
// obs 0, 0.5, 0.9, delta 2, lambda 0.8: the set {1, 2, 3} is not rejected
// (critical values -0.8, 0, 0.8), so the node that includes 1 holds a
// candidate set leaving nothing of S = {1} out: its bound is 0.
TEST(NodeBound, ZeroPValueInInclBelowTheOffset) {
  arma::mat P = {{0.0, 0.5, 0.9}, {0.6, 0.7, 0.8}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 2);
  EXPECT_EQ(closed_testing_td(P, {1}, "simes", 2, 0.05), 0);
  EXPECT_EQ(boundC(full_set(3), {1}, {1}, {}, minL, P, Pord, 0.05, "simes", 2, 0.8)[0], 0.0);
}

// The fuzz target's input, on the grid of 1/199 it draws p-values from:
// {3, 4, 6} is not rejected, so TD of {4, 6} is 0, but the search prunes
// the node that includes 6 (p = 0) at its first split and reported 1 with
// an empty queue.
TEST(Driver, ZeroPValueWithOffsetTwo) {
  arma::mat P = {{2, 6, 47, 4, 33, 0},
                 {0, 0, 0, 31, 0, 1},
                 {2, 6, 49, 105, 78, 49},
                 {48, 95, 95, 99, 120, 120}};
  P /= 199.0;
  const std::vector<int> S = {4, 6};
  const int truth = closed_testing_td(P, S, "simes", 2, 0.05);
  EXPECT_EQ(truth, 0);
  for (bool sharp : {false, true}) {
    const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 2, 0.05, Interrupt());
    const SearchOutcome out = search(*prepared, S, 1000, Interrupt(), sharp);
    EXPECT_LE(out.td, truth) << (sharp ? "sharp" : "plain");
    EXPECT_EQ(out.queue, 0);
  }
}

// Found by the fuzz target: in the rank argument of the node bound a p-value
// of exactly 0 meets the curve at rank ceil(0 / lambda + delta) = delta,
// which is 0 for delta 0, below the first rank there is; each such member of
// S counted one more than itself, and the root's bound, which a budget of 0
// reports as TD, exceeded |S|.
TEST(NodeBound, ZeroPValuesCountOnce) {
  arma::mat P = {{0.0, 0.0, 0.5}, {0.3, 0.4, 0.6}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 0);
  EXPECT_LE(boundC(full_set(3), {1, 2}, {}, {}, minL, P, Pord, 0.05, "simes", 0, 0.1)[0], 2.0);
  EXPECT_LE(run_search(P, {1, 2}, 0, "simes", 0, 0.05).td, 2);
}

// Found by the fuzz target: the rank argument of the node bound takes the
// rank at which a p-value meets the curve from ceil(p / lambda + delta),
// whose rounding can land on a rank where the test, computing (k - delta) *
// lambda, does not reject. Here lambda = a / 3 and a / lambda rounds to 3
// while 3 * lambda rounds below a: {1, 2, 3} is not rejected, so TD is 0,
// yet the bound claimed 1.
TEST(NodeBound, RankAgreesWithTheTestAtRoundingEdges) {
  const double a = 0.763774618976614;
  ASSERT_LT(3 * (a / 3), a);
  ASSERT_EQ(a / (a / 3), 3.0);
  arma::mat P = {{a, a, a}};
  EXPECT_EQ(closed_testing_td(P, {1, 2, 3}, "simes", 0, 0.0), 0);
  for (bool sharp : {false, true}) {
    const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 0, 0.0, Interrupt());
    for (int budget : {0, 10}) {
      const SearchOutcome out = search(*prepared, {1, 2, 3}, budget, Interrupt(), sharp);
      EXPECT_EQ(out.td, 0) << (sharp ? "sharp" : "plain") << ", budget " << budget;
      EXPECT_EQ(out.heurBest, 0);
    }
  }
}

// Sets searched one after another against one prepared problem give what
// separate calls give, whatever the memo holds from earlier sets, and a
// search abandoned by its interrupt check leaves the problem usable.
TEST(Prepared, ManySetsAndAnAbandonedSearch) {
  std::mt19937 rng(11);
  arma::mat P = signflip_pvalues(rng, 10, 9, 40, 4);
  const arma::mat saved = P;
  const std::vector<std::vector<int>> sets = {{1, 2, 3}, {1, 2, 3, 4, 5}, {2, 7}, {9}, {1, 2, 3}};
  for (const char* family : kFamilies) {
    SCOPED_TRACE(family);
    const std::unique_ptr<Prepared> prepared = prepare(P, family, 0, 0.1, Interrupt());
    // Count the checks of a whole search on a fresh problem, then abandon
    // the same search halfway through its checks.
    int total = 0, polls = 0;
    const std::vector<int> large = {1, 2, 3, 4, 5, 6, 7, 8};
    search(*prepare(P, family, 0, 0.1, Interrupt()), large, 1 << 20, [&total]() { ++total; });
    ASSERT_GE(total, 1);
    const Interrupt halfway = [&polls, total]() {
      if (++polls > total / 2) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(search(*prepared, large, 1 << 20, halfway), std::runtime_error);
    for (const std::vector<int>& S : sets) {
      const SearchResult alone = run_search(P, S, 1000, family, 0, 0.1);
      const SearchOutcome shared = search(*prepared, S, 1000, Interrupt());
      EXPECT_EQ(shared.td, alone.td);
      EXPECT_EQ(shared.heurBest, alone.tdHeuristic);
      EXPECT_EQ(shared.iter, alone.iter);
      EXPECT_EQ(shared.queue, alone.queue);
    }
    EXPECT_THROW(search(*prepared, {1, 10}, 5, Interrupt()), std::invalid_argument);
  }
  EXPECT_TRUE(arma::approx_equal(P, saved, "absdiff", 0.0));
  EXPECT_THROW(prepare(P, "simes", 0, 1.0, Interrupt()), std::invalid_argument);
  EXPECT_THROW(prepare(P, "simes", -1, 0.1, Interrupt()), std::invalid_argument);
}

// Nineteen permutation rows of 0.05 make the local test of J Simes' test at
// level 0.05 (lambda = 0.05 / |J|, as in the R tests' fixtures). Ten
// hypotheses outside S have p = 1e-4, the ten of S p = 0.0105, ..., 0.0195,
// thirty nulls p = 0.9. With everything in J the first twenty ranks reject,
// and the plain heuristic drops all twenty, S with them: 10. Dropping the ten
// outside S first leaves J = S and the nulls, which is not rejected
// (0.0095 + 0.001 j > 0.05 j / 40 for j <= 10): TD is 0, and the sharper
// search proves it at the root.
TEST(SharpSearch, MeetsTheExactValueWherePlainIsFarAbove) {
  arma::mat P(20, 50);
  P.fill(0.05);
  std::vector<int> S;
  for (int j = 1; j <= 50; ++j) {
    double p = 0.9;
    if (j <= 10) p = 1e-4;
    if (j > 10 && j <= 20) p = 0.0095 + 0.001 * (j - 10);
    P(0, j - 1) = p;
    if (j > 10 && j <= 20) S.push_back(j);
  }
  const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 0, 0.05, Interrupt());
  const SearchOutcome plain = search(*prepared, S, 0, Interrupt());
  EXPECT_EQ(plain.heurBest, 10);
  const SearchOutcome sharp = search(*prepared, S, 100, Interrupt(), true);
  EXPECT_EQ(sharp.td, 0);
  EXPECT_EQ(sharp.heurBest, 0);
  EXPECT_EQ(sharp.iter, 0);
  EXPECT_EQ(sharp.queue, 0);
  // The plain search needs iterations to get there.
  const SearchOutcome nodes = search(*prepared, S, 100, Interrupt());
  EXPECT_GT(nodes.iter, 0);
}

// Hypothesis 1 (outside S, p 0.001) is rejected at rank 1 in every set that
// holds it (lambda 0.003 over all four, alpha 0.2 over five rows), so no
// candidate set holds it. Without it rows 1 and 2 lose their small minima
// and lambda rises to 0.006, which rejects hypothesis 2 (in S, p 0.004) at
// rank 1 wherever it stands: TD is 1. The rank argument at the root's lambda
// alone sees 0.004 > 0.003 and bounds at 0; the sharper search's bound
// leaves 1 out first and certifies 1 at the root.
TEST(SharpSearch, HypothesesNoCandidateHoldsRaiseTheBound) {
  arma::mat P(5, 4);
  P.fill(0.9);
  P(0, 0) = 0.001;
  P(0, 1) = 0.004;
  P(0, 2) = 0.5;
  P(1, 0) = 0.002;
  P(2, 0) = 0.003;
  P(3, 2) = 0.005;
  P(4, 2) = 0.006;
  const std::vector<int> S = {2};
  ASSERT_EQ(closed_testing_td(P, S, "simes", 0, 0.2), 1);
  const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 0, 0.2, Interrupt());
  const SearchOutcome plain = search(*prepared, S, 0, Interrupt());
  EXPECT_EQ(plain.td, 0);
  const SearchOutcome sharp = search(*prepared, S, 0, Interrupt(), true);
  EXPECT_EQ(sharp.td, 1);
  EXPECT_EQ(sharp.heurBest, 1);
}

// Hypotheses 1 and 2 are rejected at rank 1 wherever they stand (lambda
// 0.07 over all five, then 0.207 without 1), so no candidate set holds them;
// without both lambda is 0.22 and the root's bound is 1 (hypothesis 1 of S).
// Hypothesis 3 is the first open one in observed order, but row 3 sits below
// lambda only through its first three ranks, held by hypotheses 4, 5 and 3:
// with 4 in the set, 0.33, 0.59 and 0.60 meet 0.66 at rank 3 and one of S
// goes; without it, row 3 rises to 0.29, lambda to 0.3, and 0.60 meets it at
// rank 2. Splitting on 4 bounds both children at 2, the closed-testing
// value, after one iteration; splitting on 3 leaves the child that holds it
// at 1.
TEST(SharpSearch, SplitsOnAHypothesisThatHoldsLambda) {
  arma::mat P = {{0.01, 0.12, 0.33, 0.59, 0.60},
                 {0.03, 0.67, 0.22, 0.88, 0.79},
                 {0.07, 0.62, 0.87, 0.29, 0.53},
                 {0.20, 0.33, 0.58, 0.32, 0.50},
                 {0.07, 0.62, 0.87, 0.29, 0.53}};
  const std::vector<int> S = {1, 3, 5};
  ASSERT_EQ(closed_testing_td(P, S, "simes", 0, 0.4), 2);
  const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 0, 0.4, Interrupt());
  const SearchOutcome root = search(*prepared, S, 0, Interrupt(), true);
  EXPECT_EQ(root.td, 1);
  EXPECT_EQ(root.heurBest, 2);
  const SearchOutcome one = search(*prepared, S, 1, Interrupt(), true);
  EXPECT_EQ(one.iter, 1);
  EXPECT_EQ(one.td, 2);
  EXPECT_EQ(one.heurBest, 2);
}

// The sharper search's bound for "simes" at offset 0 leaves out, node by
// node, what no candidate set can hold, and recalibrates without it. On
// wider problems than the table above, with strong and weak effects mixed,
// it never passes closed testing, and it is higher than the plain bound on
// some of them, so the comparison is not empty. The problems from 16 on have
// four to seven subjects, whose few sign flips give rows held low by a few
// hypotheses, on which the search splits.
TEST(SharpSearch, RaisedBoundNeverAboveClosedTesting) {
  std::mt19937 rng(161226);
  int raised = 0;
  for (int problem = 0; problem < 56; ++problem) {
    const bool held = problem >= 16;
    const int m = held ? 8 + problem % 5 : 8 + problem % 4;
    arma::mat P = held ? signflip_pvalues(rng, 4 + problem % 4, m, 20 + 10 * (problem % 4),
                                          2 + problem % 5)
                       : signflip_pvalues(rng, 6 + problem % 3, m, 20 + 10 * (problem % 3),
                                          2 + problem % 4);
    std::vector<int> S;
    for (int k = 1; k <= m; ++k)
      if (held ? k % 2 != problem % 2 || k % 5 == 0 : k % 3 != problem % 3) S.push_back(k);
    for (double alpha : {0.1, 0.3}) {
      const int truth = closed_testing_td(P, S, "simes", 0, alpha);
      const std::unique_ptr<Prepared> prepared = prepare(P, "simes", 0, alpha, Interrupt());
      const int plainRoot = static_cast<int>(search(*prepared, S, 0, Interrupt()).td);
      for (int budget : {0, 1, 3, 20, 1 << 20}) {
        SCOPED_TRACE(::testing::Message() << "problem " << problem << " alpha " << alpha
                                          << " budget " << budget);
        const SearchOutcome sharp = search(*prepared, S, budget, Interrupt(), true);
        EXPECT_LE(sharp.td, truth);
        EXPECT_GE(sharp.heurBest, truth);
        if (sharp.td == sharp.heurBest || (budget != 0 && sharp.queue == 0)) {
          EXPECT_EQ(sharp.td, truth);
        }
        if (budget == 0) {
          EXPECT_GE(sharp.td, plainRoot);
          raised += sharp.td > plainRoot;
        }
      }
    }
  }
  EXPECT_GT(raised, 0);
}

// The same prepared record, row minima, recalibrated lambdas and search
// outcomes on one, two and three threads, and the same as the single-threaded
// driver Corvel, on problems wide enough for the radix sort, with ties.
TEST(Threads, ResultsDoNotDependOnTheNumberOfThreads) {
  std::mt19937 rng(1313);
  std::bernoulli_distribution coin(0.3);
  for (int problem = 0; problem < 3; ++problem) {
    arma::mat P = signflip_pvalues(rng, 8, 70 + 20 * problem, 60 + 15 * problem, 6);
    P = arma::round(P * 40) / 40;  // ties within every row, and exact zeros
    const int m = static_cast<int>(P.n_cols);
    std::vector<int> S = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 40, 41};
    for (const char* family : kFamilies) {
      for (int delta : {0, 1}) {
        for (double alpha : {0.05, 0.2}) {
          SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family
                                            << " delta " << delta << " alpha " << alpha);
          const std::unique_ptr<Prepared> one = prepare(P, family, delta, alpha, Interrupt(), 1);
          for (int threads : {2, 3}) {
            const std::unique_ptr<Prepared> many =
                prepare(P, family, delta, alpha, Interrupt(), threads);
            EXPECT_TRUE(arma::all(arma::vectorise(many->orders == one->orders)));
            EXPECT_EQ(many->minL, one->minL);
            EXPECT_EQ(many->lambda, one->lambda);
            for (int rep = 0; rep < 3; ++rep) {
              std::vector<int> drop;
              for (int k = 1; k <= m; ++k)
                if (coin(rng)) drop.push_back(k);
              const Rows rows{P, one->orders, one->minL, nullptr, true};
              EXPECT_EQ(recalibrated_lambda(rows, drop, alpha, one->family, one->rules, delta,
                                            Interrupt(), threads, Calibration::rank_minima),
                        recalibrated_lambda(rows, drop, alpha, one->family, one->rules, delta,
                                            Interrupt(), 1, Calibration::rank_minima));
            }
          }
          for (int budget : {0, 25}) {
            const SearchResult driver = run_search(P, S, budget, family, delta, alpha);
            one->threads = 1;
            const SearchOutcome sharpOne = search(*one, S, budget, Interrupt(), true);
            for (int threads : {1, 2, 3}) {
              one->threads = threads;
              const SearchOutcome out = search(*one, S, budget, Interrupt());
              EXPECT_EQ(out.td, driver.td) << threads << " threads, budget " << budget;
              EXPECT_EQ(out.heurBest, driver.tdHeuristic);
              EXPECT_EQ(out.iter, driver.iter);
              EXPECT_EQ(out.queue, driver.queue);
              const SearchOutcome sharp = search(*one, S, budget, Interrupt(), true);
              EXPECT_EQ(sharp.td, sharpOne.td) << threads << " threads, sharp, budget " << budget;
              EXPECT_EQ(sharp.heurBest, sharpOne.heurBest);
              EXPECT_EQ(sharp.iter, sharpOne.iter);
              EXPECT_EQ(sharp.queue, sharpOne.queue);
            }
          }
        }
      }
    }
  }
  const arma::mat small = {{0.1, 0.2}, {0.3, 0.4}};
  EXPECT_THROW(prepare(small, "simes", 0, 0.1, Interrupt(), 0), std::invalid_argument);
  const std::unique_ptr<Prepared> problem = prepare(small, "simes", 0, 0.1, Interrupt());
  problem->threads = 0;
  EXPECT_THROW(search(*problem, {1}, 5, Interrupt()), std::invalid_argument);
}

// Sign-flip p-values of n subjects sharing one factor of weight rho across
// all m hypotheses, none with an effect: strongly dependent nulls, on which
// the sharper heuristic stays well above TD for many iterations.
static arma::mat shared_factor_pvalues(std::mt19937& rng, int n, int m, int B, double rho) {
  std::normal_distribution<double> normal(0.0, 1.0);
  arma::mat X(n, m);
  for (int i = 0; i < n; ++i) {
    const double f = normal(rng);
    for (int j = 0; j < m; ++j)
      X(i, j) = std::sqrt(rho) * f + std::sqrt(1 - rho) * normal(rng);
  }
  return signflip_pvalues_of(rng, X, B);
}

// The sharper search stopped where its gap is out of reach at the pace it
// closes, or at a time limit of 0 seconds, against the same search run to
// the end: TD never above the completed search's (the closed-testing value),
// TD_heuristic never below it, and a search that completes anyway returns
// what the completed one does. The gap's stop fires before `patience`
// iterations, which the stop for unchanged values never does.
TEST(Driver, GapAndTimeStopsNeverAboveTheCompletedSearch) {
  std::mt19937 rng(18122026);
  const int patience = 20;
  int early = 0, timed = 0;
  for (int problem = 0; problem < 22; ++problem) {
    const arma::mat P = shared_factor_pvalues(rng, 12, 40, 100, 0.8);
    const std::unique_ptr<Prepared> prepared =
        prepare(P, "simes", 0, 0.2, Interrupt(), 1, Calibration::rejection);
    std::vector<int> byObserved = full_set(40);
    std::sort(byObserved.begin(), byObserved.end(),
              [&](int a, int b) { return P(0, a - 1) < P(0, b - 1); });
    for (int size : {8, 10}) {
      SCOPED_TRACE(::testing::Message() << "problem " << problem << " |S| " << size);
      std::vector<int> S(byObserved.begin(), byObserved.begin() + size);
      std::sort(S.begin(), S.end());
      const SearchOutcome whole = search(*prepared, S, 1 << 20, Interrupt(), true, 0);
      ASSERT_EQ(whole.queue, 0);
      const SearchOutcome gap = search(*prepared, S, 1 << 20, Interrupt(), true, patience);
      const SearchOutcome now = search(*prepared, S, 1 << 20, Interrupt(), true, 0, 0.0);
      for (const SearchOutcome& o : {gap, now}) {
        EXPECT_LE(o.td, whole.td);
        EXPECT_GE(o.heurBest, whole.td);
        if (o.queue == 0) {
          EXPECT_EQ(o.td, whole.td);
          EXPECT_EQ(o.heurBest, whole.heurBest);
          EXPECT_EQ(o.iter, whole.iter);
        }
      }
      EXPECT_FALSE(gap.timedOut);
      if (gap.stalled && gap.iter < patience) ++early;
      EXPECT_FALSE(now.stalled);
      if (now.timedOut) {
        // Out of time before the first iteration: TD from the root alone.
        ++timed;
        EXPECT_EQ(now.iter, 0);
        EXPECT_GT(now.queue, 0);
      } else {
        EXPECT_EQ(whole.iter, 0);
      }
    }
  }
  EXPECT_GT(early, 0);
  EXPECT_GT(timed, 0);
}
