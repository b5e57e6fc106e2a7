// Ordering of the p-value matrix, the minimal lambda of each row, and the
// recalibration of lambda when hypotheses are left out.
#include "registered.h"
#include "internal.h"

#include <gtest/gtest.h>
#include <boost/math/special_functions/beta.hpp>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvel;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

const std::vector<std::string> kFamilies = {"simes", "aorc", "beta", "higher.criticism",
                                            "numerical"};

// Families that recalc_lamC handles by recomputing every row on a reduced
// copy of P; "Simes" is there because only the exact name "simes" takes the
// lazy path.
const std::vector<std::string> kReducedCopyFamilies = {"aorc", "beta", "higher.criticism",
                                                       "numerical", "Simes"};

// The general rule for "simes", as a prepared problem's option selects it.
Rules general_rule() {
  Rules rules;
  rules.general = true;
  return rules;
}

std::vector<double> general_simes_minima(const arma::mat& P, int delta) {
  return row_minima(P, row_orders(P, 1, Interrupt()), Family::simes, general_rule(), delta,
                    Interrupt(), 1, Calibration::rank_minima);
}

std::string describe(const std::vector<int>& v) {
  std::ostringstream out;
  out << "{";
  for (std::size_t i = 0; i < v.size(); ++i) out << (i ? ", " : "") << v[i];
  out << "}";
  return out.str();
}

bool identical(const arma::mat& a, const arma::mat& b) {
  return a.n_rows == b.n_rows && a.n_cols == b.n_cols &&
         std::equal(a.begin(), a.end(), b.begin());
}

// Rows of continuous p-values; every other row is skewed towards 0 so that
// minima often sit at low ranks and the simes walks have ranks to jump over.
arma::mat continuous_matrix(std::mt19937& gen, int B, int m) {
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  arma::mat P(B, m);
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < m; ++j) {
      double u = unif(gen);
      if (u == 0.0) u = 0.5;
      P(b, j) = (b % 2 == 0) ? u : std::pow(u, 4.0);
    }
  return P;
}

// Rows drawn from a small grid strictly inside (0, 1), so rows hold ties.
arma::mat tied_matrix(std::mt19937& gen, int B, int m, int levels) {
  std::uniform_int_distribution<int> level(1, levels);
  arma::mat P(B, m);
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < m; ++j) P(b, j) = static_cast<double>(level(gen)) / (levels + 1);
  return P;
}

bool row_has_ties(const arma::mat& P, arma::uword b) {
  std::vector<double> v(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) v[j] = P(b, j);
  std::sort(v.begin(), v.end());
  return std::adjacent_find(v.begin(), v.end()) != v.end();
}

// A random set of distinct hypotheses in random order (the search hands over
// excluded sets in the order they were fixed, not sorted).
std::vector<int> random_drop(std::mt19937& gen, int m) {
  std::vector<int> all(m);
  std::iota(all.begin(), all.end(), 1);
  std::shuffle(all.begin(), all.end(), gen);
  std::uniform_int_distribution<int> size(0, m);
  all.resize(size(gen));
  return all;
}

// Minimal lambda of one row over the hypotheses not in `drop`, ranked among
// themselves: sort the remaining p-values and take the smallest lamC over the
// admissible ranks, with the number of remaining hypotheses as m.
double reference_min(const arma::mat& P, arma::uword row, const std::vector<int>& drop,
                     const std::string& family, int delta) {
  std::vector<double> v;
  for (arma::uword j = 0; j < P.n_cols; ++j)
    if (std::find(drop.begin(), drop.end(), static_cast<int>(j) + 1) == drop.end())
      v.push_back(P(row, j));
  std::sort(v.begin(), v.end());
  const int R = static_cast<int>(v.size());
  double L = kInf;
  for (int k = std::max(delta + 1, 1); k <= R; ++k) {
    const double lambda = lamC(v[k - 1], k, family, delta, R);
    if (lambda < L) L = lambda;
  }
  return L;
}

double order_statistic(std::vector<double> values, double alpha) {
  std::sort(values.begin(), values.end());
  const int d = static_cast<int>(std::floor(static_cast<double>(values.size()) * alpha));
  return values[d];
}

// Same value, or (when `rel` > 0) values within a relative distance `rel`.
::testing::AssertionResult close(double expected, double actual, double rel) {
  if (expected == actual) return ::testing::AssertionSuccess();
  if (rel > 0 && std::isfinite(expected) &&
      std::fabs(actual - expected) <= rel * std::fabs(expected))
    return ::testing::AssertionSuccess();
  std::ostringstream out;
  out.precision(17);
  out << "expected " << expected << ", got " << actual;
  return ::testing::AssertionFailure() << out.str();
}

template <class E>
void expect_throw_message(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception; expected \"" << message << "\"";
  } catch (const E& e) {
    EXPECT_EQ(message, e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "exception of another type: " << e.what();
  }
}

// ---- getorder ----

TEST(Getorder, ListsColumnsOfEachRowByAscendingPValue) {
  struct Case {
    arma::mat P;
    arma::mat expected;
  };
  const std::vector<Case> cases = {
      {arma::mat({{0.30, 0.01, 0.20}}), arma::mat({{1, 2, 0}})},
      {arma::mat({{0.1, 0.2}, {0.2, 0.1}}), arma::mat({{0, 1}, {1, 0}})},
      {arma::mat(arma::colvec({0.7, 0.2, 0.9})), arma::mat(3, 1, arma::fill::zeros)},
      {arma::mat(0, 4), arma::mat(0, 4)},
      {arma::mat(3, 0), arma::mat(3, 0)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const arma::mat Pord = getorder(cases[c].P);
    EXPECT_TRUE(identical(cases[c].expected, Pord)) << "case " << c << ":\n" << Pord;
  }
}

TEST(Getorder, RowsWithTiesArePermutationsInNonDecreasingOrder) {
  std::mt19937 gen(3101);
  const arma::mat P = tied_matrix(gen, 25, 40, 6);
  const arma::mat Pord = getorder(P);
  ASSERT_EQ(P.n_rows, Pord.n_rows);
  ASSERT_EQ(P.n_cols, Pord.n_cols);
  for (arma::uword b = 0; b < P.n_rows; ++b) {
    std::vector<double> columns(Pord.begin_row(b), Pord.end_row(b));
    std::vector<double> sortedColumns = columns;
    std::sort(sortedColumns.begin(), sortedColumns.end());
    std::vector<double> identity(P.n_cols);
    std::iota(identity.begin(), identity.end(), 0.0);
    EXPECT_EQ(identity, sortedColumns) << "row " << b << " is not a permutation";
    for (arma::uword k = 1; k < P.n_cols; ++k)
      EXPECT_LE(P(b, static_cast<arma::uword>(Pord(b, k - 1))),
                P(b, static_cast<arma::uword>(Pord(b, k))))
          << "row " << b << ", position " << k;
  }
}

// Ties keep the order that sorting the column numbers 0..m-1 by their
// p-values gives, with rows of more than one block of eight.
TEST(Getorder, TiesFollowTheSortOfColumnNumbers) {
  std::mt19937 gen(3102);
  const arma::mat P = tied_matrix(gen, 19, 300, 4);
  const arma::mat Pord = getorder(P);
  for (arma::uword b = 0; b < P.n_rows; ++b) {
    const arma::rowvec x = P.row(b);
    std::vector<double> columns(P.n_cols);
    std::iota(columns.begin(), columns.end(), 0.0);
    std::sort(columns.begin(), columns.end(), [&x](double a, double c) {
      return x[static_cast<arma::uword>(a)] < x[static_cast<arma::uword>(c)];
    });
    EXPECT_EQ(columns, std::vector<double>(Pord.begin_row(b), Pord.end_row(b))) << "row " << b;
  }
}

// ---- getminLC ----

TEST(MinimalLambda, ConcreteRows) {
  struct Case {
    std::string family;
    int delta;
    arma::mat P;
    std::vector<double> expected;
  };
  const arma::mat row = {{0.04, 0.01, 0.03}};
  std::vector<Case> cases = {
      {"simes", 0, row, {0.01}},  // lambdas 0.01, 0.015, 0.0133...
      {"simes", 1, row, {0.02}},  // ranks 2 and 3: 0.03 / 1, 0.04 / 2
      {"simes", 2, row, {0.04}},  // delta = m - 1: the largest p-value alone
      {"simes", 1, arma::mat({{0.5, 0.2}, {0.1, 0.3}}), {0.5, 0.3}},  // delta = m - 1, per row
  };
  for (const std::string& family : kFamilies)
    for (int delta : {3, 4, 1000}) cases.push_back({family, delta, row, {kInf}});
  for (const std::string& family : kFamilies) cases.push_back({family, 0, arma::mat(0, 3), {}});

  for (const Case& c : cases) {
    const arma::mat Pord = getorder(c.P);
    // The walk ("simes") and the general rule (any other spelling) must agree.
    std::vector<std::string> names = {c.family};
    if (c.family == "simes") names.push_back("Simes");
    for (const std::string& name : names) {
      const std::vector<double> minL = getminLC(c.P, Pord, name, c.delta);
      ASSERT_EQ(c.expected.size(), minL.size()) << name << ", delta " << c.delta;
      for (std::size_t b = 0; b < minL.size(); ++b)
        EXPECT_DOUBLE_EQ(c.expected[b], minL[b]) << name << ", delta " << c.delta << ", row " << b;
    }
  }
}

TEST(MinimalLambda, EveryFamilyMatchesRowByRowMinimum) {
  std::mt19937 gen(3102);
  const arma::mat P = continuous_matrix(gen, 30, 9);
  const arma::mat Pord = getorder(P);
  for (const std::string& family : kFamilies)
    for (int delta : {0, 1, 4, 8, 9}) {
      const std::vector<double> minL = getminLC(P, Pord, family, delta);
      ASSERT_EQ(P.n_rows, minL.size());
      for (arma::uword b = 0; b < P.n_rows; ++b)
        EXPECT_TRUE(close(reference_min(P, b, {}, family, delta), minL[b], 0.0))
            << family << ", delta " << delta << ", row " << b;
    }
}

TEST(MinimalLambda, SimesWalkEqualsGeneralRule) {
  // Exact on rows without ties; on rows with ties floor(p / L) may round up
  // and skip a rank whose lambda is one unit in the last place smaller.
  struct Case {
    const char* name;
    arma::mat P;
    double rel;
  };
  std::mt19937 gen(3103);
  const std::vector<Case> cases = {
      {"continuous", continuous_matrix(gen, 200, 30), 0.0},
      {"continuous, few columns", continuous_matrix(gen, 200, 3), 0.0},
      {"ties", tied_matrix(gen, 200, 30, 7), 1e-15},
      {"heavy ties", tied_matrix(gen, 200, 30, 2), 1e-15},
  };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.P.n_cols);
    if (c.rel == 0.0) {
      for (arma::uword b = 0; b < c.P.n_rows; ++b)
        ASSERT_FALSE(row_has_ties(c.P, b)) << c.name << ": row " << b << " has ties";
    }
    const arma::mat Pord = getorder(c.P);
    for (int delta : {0, 1, 2, m / 2, m - 1, m}) {
      const std::vector<double> walk = getminLC(c.P, Pord, "simes", delta);
      const std::vector<double> general = general_simes_minima(c.P, delta);
      ASSERT_EQ(general.size(), walk.size());
      for (std::size_t b = 0; b < walk.size(); ++b)
        EXPECT_TRUE(close(general[b], walk[b], c.rel))
            << c.name << ", delta " << delta << ", row " << b;
    }
  }
}

// ---- recalc_minL2C ----

TEST(RestrictedMinimum, ConcreteRows) {
  struct Case {
    std::vector<int> drop;
    int delta;
    double target;
    double expected;
  };
  // Hypotheses 1, 2, 3 hold 0.01, 0.03, 0.04; unrestricted minimum 0.01.
  const arma::mat P = {{0.01, 0.03, 0.04}};
  const arma::mat Pord = getorder(P);
  const std::vector<Case> cases = {
      {{}, 0, 0.01, 0.01},
      {{1}, 0, 0.01, 0.02},        // 0.03 / 1, 0.04 / 2
      {{3}, 0, 0.01, 0.01},        // first remaining rank reaches the target
      {{2}, 1, 0.02, 0.04},        // only rank 2 of {0.01, 0.04} is admissible
      {{1, 2, 3}, 0, 0.01, 0.0},   // nothing remains: R <= delta
      {{1, 2}, 1, 0.02, 0.0},      // R = delta
      {{3, 1, 2}, -1, 0.01, kInf}, // offset lowered to R - 1 = -1: no rank evaluated
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(c.expected, recalc_minL2C(0, c.target, P, Pord, c.drop, "simes", c.delta))
        << "drop " << describe(c.drop) << ", delta " << c.delta;
}

TEST(RestrictedMinimum, MatchesRowByRowMinimumAndNeverLowersTheRowMinimum) {
  struct Case {
    const char* name;
    arma::mat P;
    double rel;
  };
  std::mt19937 gen(3104);
  const std::vector<Case> cases = {
      {"continuous", continuous_matrix(gen, 120, 14), 0.0},
      {"ties", tied_matrix(gen, 120, 14, 5), 1e-15},
  };
  for (const Case& c : cases) {
    const int m = static_cast<int>(c.P.n_cols);
    const arma::mat Pord = getorder(c.P);
    for (int delta : {0, 1, 3}) {
      const std::vector<double> minL = getminLC(c.P, Pord, "simes", delta);
      for (arma::uword b = 0; b < c.P.n_rows; ++b) {
        const std::vector<int> drop = random_drop(gen, m);
        if (m - static_cast<int>(drop.size()) <= delta) continue;
        const double restricted =
            recalc_minL2C(static_cast<int>(b), minL[b], c.P, Pord, drop, "simes", delta);
        EXPECT_TRUE(close(reference_min(c.P, b, drop, "simes", delta), restricted, c.rel))
            << c.name << ", delta " << delta << ", row " << b << ", drop " << describe(drop);
        EXPECT_GE(restricted, minL[b])
            << c.name << ", delta " << delta << ", row " << b << ", drop " << describe(drop);
      }
    }
  }
}

// ---- recalc_lamC ----

TEST(Recalibration, ConcreteCases) {
  struct Case {
    const char* what;
    arma::mat P;
    std::vector<int> drop;
    std::string family;
    int delta;
    double alpha;
    double expected;
  };
  const arma::mat two = {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}};
  const arma::mat one = {{0.04, 0.01, 0.03}};
  std::vector<Case> cases = {
      // minL = (0.01, 0.02); restricted minima 0.02 and 0.03; d = 1.
      {"two rows", two, {1}, "simes", 0, 0.5, 0.03},
      {"two rows, d = 0", two, {1}, "simes", 0, 0.0, 0.02},
      {"nothing dropped, d = 0", two, {}, "simes", 0, 0.0, 0.01},
      {"nothing dropped, d = 1", two, {}, "simes", 0, 0.5, 0.02},
      // delta >= R > 0: the largest remaining p-value of each row.
      {"delta = R", two, {1}, "simes", 2, 0.0, 0.04},
      {"delta = R, d = 1", two, {1}, "simes", 2, 0.5, 0.06},
      {"delta > R", two, {3, 1}, "simes", 5, 0.5, 0.05},
      {"B = 1, alpha 0", one, {2}, "simes", 0, 0.0, 0.02},  // 0.03 / 1, 0.04 / 2
      {"B = 1, alpha 0.5", one, {2}, "simes", 0, 0.5, 0.02},
      {"B = 1, alpha near 1", one, {2}, "simes", 0, 0.999, 0.02},
      // Beta(1, 1) is uniform: with one remaining hypothesis lambda is its p-value.
      {"B = 1, beta", one, {1, 3}, "beta", 0, 0.7, 0.01},
  };
  for (const std::string& family : kFamilies) {
    cases.push_back({"everything dropped", two, {1, 2, 3}, family, 0, 0.5, kInf});
    cases.push_back({"everything dropped, unsorted", one, {2, 3, 1}, family, 1, 0.0, kInf});
  }
  for (const std::string& family : kReducedCopyFamilies) {
    cases.push_back({"delta = R", two, {2}, family, 2, 0.0, kInf});
    cases.push_back({"delta > R", two, {2}, family, 7, 0.5, kInf});
  }
  for (Case& c : cases) {
    arma::mat Pord = getorder(c.P);
    const std::vector<double> minL = getminLC(c.P, Pord, c.family, c.delta);
    EXPECT_DOUBLE_EQ(c.expected,
                     recalc_lamC(minL, c.drop, c.alpha, c.P, Pord, c.family, c.delta))
        << c.what << ": " << c.family << ", drop " << describe(c.drop) << ", delta " << c.delta
        << ", alpha " << c.alpha;
  }
}

TEST(Recalibration, PositionIsFloorOfRowsTimesAlpha) {
  // Row r has one remaining hypothesis whose p-value is the row's value, on
  // every path: simes with nothing left out, simes with delta >= R, beta.
  struct Case {
    int B;
    double alpha;
    int d;
  };
  const std::vector<Case> cases = {
      {100, 0.05, 5}, {10, 0.05, 0}, {100, 0.07, 7}, {100, 0.29, 28}, {7, 0.999, 6}};
  for (const Case& c : cases) {
    std::vector<double> values(c.B);
    for (int r = 0; r < c.B; ++r) values[r] = (r + 1) / (c.B + 1.0);
    std::mt19937 gen(3105 + c.B);
    std::shuffle(values.begin(), values.end(), gen);
    arma::mat one(c.B, 1), withFiller(c.B, 2);
    for (int r = 0; r < c.B; ++r) {
      one(r, 0) = withFiller(r, 0) = values[r];
      withFiller(r, 1) = 0.999;
    }
    const double expected = (c.d + 1) / (c.B + 1.0);
    struct Path {
      const char* what;
      arma::mat& P;
      std::vector<int> drop;
      std::string family;
      int delta;
    };
    const std::vector<Path> paths = {{"simes, nothing dropped", one, {}, "simes", 0},
                                     {"simes, delta >= R", withFiller, {2}, "simes", 1},
                                     {"beta", withFiller, {2}, "beta", 0}};
    for (const Path& p : paths) {
      arma::mat Pord = getorder(p.P);
      const std::vector<double> minL = getminLC(p.P, Pord, p.family, p.delta);
      EXPECT_DOUBLE_EQ(expected, recalc_lamC(minL, p.drop, c.alpha, p.P, Pord, p.family, p.delta))
          << p.what << ", B " << c.B << ", alpha " << c.alpha;
    }
  }
}

// The R functions' calibration takes the order statistic one below the
// registered routine's, so that at most floor(B alpha) rows are rejected; a
// problem where that leaves no position is refused before any row is
// walked, naming the rows alpha needs.
TEST(Recalibration, RejectionPositionIsOneBelowAndTooFewRowsAreRefused) {
  struct Case {
    int B;
    double alpha;
    int rankMinima, rejection;
    const char* refusal;  // part of the error when rejection < 0
  };
  const std::vector<Case> cases = {
      {100, 0.05, 5, 4, ""},   {20, 0.05, 1, 0, ""},  {21, 0.05, 1, 0, ""},
      {40, 0.05, 2, 1, ""},    {100, 0.29, 28, 27, ""}, {7, 0.999, 6, 5, ""},
      {10, 0.1, 1, 0, ""},     {19, 0.05, 0, -1, "needs at least B = 20 rows"},
      {9, 0.1, 0, -1, "needs at least B = 10 rows"},
      {50, 0.0, 0, -1, "use alpha > 0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "B " << c.B << ", alpha " << c.alpha);
    EXPECT_EQ(calibration_position(c.B, c.alpha), c.rankMinima);
    EXPECT_EQ(calibration_position(c.B, c.alpha, Calibration::rejection), c.rejection);
    std::vector<double> values(c.B);
    for (int r = 0; r < c.B; ++r) values[r] = (r + 1) / (c.B + 1.0);
    std::mt19937 gen(2026 + c.B);
    std::shuffle(values.begin(), values.end(), gen);
    arma::mat one(c.B, 1), withFiller(c.B, 2);
    for (int r = 0; r < c.B; ++r) {
      one(r, 0) = withFiller(r, 0) = values[r];
      withFiller(r, 1) = 0.999;
    }
    for (const char* family : {"simes", "beta", "higher.criticism"}) {
      SCOPED_TRACE(family);
      if (c.rejection < 0) {
        try {
          prepare(one, family, 0, c.alpha, Interrupt(), 1, Calibration::rejection);
          ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
          EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        EXPECT_NO_THROW(prepare(one, family, 0, c.alpha, Interrupt()));
        continue;
      }
      // One hypothesis: the row value is the p-value itself (simes, beta),
      // or the standardised count of it, which falls as p grows.
      const double p = (c.rejection + 1) / (c.B + 1.0);
      const bool hc = std::string(family) == "higher.criticism";
      const double expected = hc ? hc_count(p, 1, 1) : p;
      const std::unique_ptr<Prepared> problem =
          prepare(one, family, 0, c.alpha, Interrupt(), 1, Calibration::rejection);
      EXPECT_DOUBLE_EQ(problem->lambda, expected);
      // Leaving the filler column out recalibrates on the same values.
      const std::unique_ptr<Prepared> filled =
          prepare(withFiller, family, 0, c.alpha, Interrupt(), 2, Calibration::rejection);
      const Rows rows{filled->P, filled->orders, filled->minL, &filled->rowsByMinL, true};
      EXPECT_DOUBLE_EQ(recalibrated_lambda(rows, {2}, c.alpha, filled->family, filled->rules, 0,
                                           Interrupt(), 2, Calibration::rejection),
                       expected);
    }
  }
}

TEST(Recalibration, SimesEqualsOrderStatisticOfRowByRowMinima) {
  struct Case {
    const char* name;
    arma::mat P;
    double rel;
  };
  std::mt19937 gen(3106);
  std::vector<Case> cases = {
      {"continuous", continuous_matrix(gen, 60, 12), 0.0},
      {"continuous, B = 2", continuous_matrix(gen, 2, 12), 0.0},
      {"ties", tied_matrix(gen, 60, 12, 4), 1e-15},
      // Most rows walked below the smallest minima found before them.
      {"continuous, wide", continuous_matrix(gen, 150, 40), 0.0},
  };
  const std::vector<double> alphas = {0.0, 0.05, 0.2, 0.5, 0.9, 0.999};
  for (Case& c : cases) {
    const int m = static_cast<int>(c.P.n_cols);
    const arma::mat original = c.P;
    arma::mat Pord = getorder(c.P);
    const arma::mat originalOrder = Pord;
    for (int trial = 0; trial < 60; ++trial) {
      const std::vector<int> drop = random_drop(gen, m);
      const int R = m - static_cast<int>(drop.size());
      const int delta = std::uniform_int_distribution<int>(0, m)(gen);
      const double alpha = alphas[trial % alphas.size()];
      // With no admissible rank the offset is lowered to R - 1.
      const int offset = delta >= R ? R - 1 : delta;
      std::vector<double> restricted(c.P.n_rows);
      for (arma::uword r = 0; r < c.P.n_rows; ++r)
        restricted[r] = reference_min(c.P, r, drop, "simes", offset);
      const std::vector<double> minL = getminLC(c.P, Pord, "simes", delta);
      const double lazy = recalc_lamC(minL, drop, alpha, c.P, Pord, "simes", delta);
      EXPECT_TRUE(close(order_statistic(restricted, alpha), lazy, c.rel))
          << c.name << ", drop " << describe(drop) << ", delta " << delta << ", alpha " << alpha;
      if (delta < R) {
        // The same numbers by the general rule, over every row.
        const RowOrders orders = row_orders(c.P, 1, Interrupt());
        const std::vector<double> minLGeneral = general_simes_minima(c.P, delta);
        const Rows rows{c.P, orders, minLGeneral, nullptr, true};
        EXPECT_TRUE(close(recalibrated_lambda(rows, drop, alpha, Family::simes, general_rule(),
                                              delta, Interrupt(), 1, Calibration::rank_minima),
                          lazy, c.rel))
            << c.name << ", drop " << describe(drop) << ", delta " << delta << ", alpha " << alpha;
      }
    }
    EXPECT_TRUE(identical(original, c.P)) << c.name << ": P was modified";
    EXPECT_TRUE(identical(originalOrder, Pord)) << c.name << ": Pord was modified";
  }
}

TEST(Recalibration, ReducedCopyAgreesWithOrderingTheReducedMatrix) {
  // The reduced ordering is obtained by renumbering Pord; sorting the reduced
  // matrix afresh must give the same numbers, ties included.
  std::mt19937 gen(3107);
  std::vector<arma::mat> matrices = {continuous_matrix(gen, 40, 10), tied_matrix(gen, 40, 10, 3)};
  const std::vector<double> alphas = {0.0, 0.1, 0.5, 0.975};
  for (std::size_t mi = 0; mi < matrices.size(); ++mi) {
    arma::mat& P = matrices[mi];
    const arma::mat original = P;
    arma::mat Pord = getorder(P);
    const arma::mat originalOrder = Pord;
    const int m = static_cast<int>(P.n_cols);
    for (const std::string& family : kReducedCopyFamilies)
      for (int trial = 0; trial < 12; ++trial) {
        const std::vector<int> drop = random_drop(gen, m);
        const int delta = std::uniform_int_distribution<int>(0, 3)(gen);
        const double alpha = alphas[trial % alphas.size()];
        std::vector<arma::uword> keep;
        for (int j = 0; j < m; ++j)
          if (std::find(drop.begin(), drop.end(), j + 1) == drop.end()) keep.push_back(j);
        const arma::mat reduced = P.cols(arma::uvec(keep));
        const double expected =
            order_statistic(getminLC(reduced, getorder(reduced), family, delta), alpha);
        const std::vector<double> minL = getminLC(P, Pord, family, delta);
        EXPECT_TRUE(close(expected, recalc_lamC(minL, drop, alpha, P, Pord, family, delta), 0.0))
            << "matrix " << mi << ", " << family << ", drop " << describe(drop) << ", delta "
            << delta << ", alpha " << alpha;
      }
    EXPECT_TRUE(identical(original, P)) << "matrix " << mi << ": P was modified";
    EXPECT_TRUE(identical(originalOrder, Pord)) << "matrix " << mi << ": Pord was modified";
  }
}

// ---- errors ----

TEST(CalibrationErrors, NoNewLambdaOnTheLazyPath) {
  struct Case {
    const char* what;
    arma::mat P;
    std::vector<int> drop;
    double alpha;
  };
  const std::vector<Case> cases = {
      {"alpha = 1", {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}}, {1}, 1.0},
      {"alpha = 1, nothing dropped", {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}}, {}, 1.0},
      {"alpha > 1", {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}}, {2}, 1.5},
      {"no rows", arma::mat(0, 3), {1}, 0.0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    arma::mat Pord = getorder(c.P);
    const std::vector<double> minL = getminLC(c.P, Pord, "simes", 0);
    expect_throw_message<std::runtime_error>(
        [&] { recalc_lamC(minL, c.drop, c.alpha, c.P, Pord, "simes", 0); },
        "Failed to find new lambda");
  }
}

TEST(CalibrationErrors, InvalidFamilyPropagates) {
  arma::mat P = {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}};
  arma::mat Pord = getorder(P);
  const std::vector<double> minL = {0.01, 0.02};
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"getminLC", [&] { getminLC(P, Pord, "bogus", 0); }},
      {"getminLC, empty name", [&] { getminLC(P, Pord, "", 1); }},
      {"recalc_minL2C", [&] { recalc_minL2C(0, 0.01, P, Pord, {1}, "sime", 0); }},
      {"recalc_lamC, reduced copy", [&] { recalc_lamC(minL, {1}, 0.5, P, Pord, "bogus", 0); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    expect_throw_message<std::invalid_argument>(call.second, "Invalid family argument");
  }
}

TEST(CalibrationErrors, MissingRowIsABoundsError) {
  arma::mat P = {{0.01, 0.03, 0.04}, {0.02, 0.05, 0.06}, {0.5, 0.2, 0.1}};
  const arma::mat fullOrder = getorder(P);
  arma::mat shortOrder = fullOrder.rows(0, 1);
  const std::vector<double> minL = getminLC(P, fullOrder, "simes", 0);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"getminLC, simes", [&] { getminLC(P, shortOrder, "simes", 0); }},
      {"getminLC, general rule", [&] { getminLC(P, shortOrder, "beta", 0); }},
      {"recalc_minL2C, row past Pord", [&] { recalc_minL2C(2, 0.1, P, shortOrder, {1}, "simes", 0); }},
      {"recalc_minL2C, row B", [&] { recalc_minL2C(3, 0.1, P, fullOrder, {1}, "simes", 0); }},
      {"recalc_minL2C, row -1", [&] { recalc_minL2C(-1, 0.1, P, fullOrder, {1}, "simes", 0); }},
      {"recalc_lamC, lazy path",
       [&] { recalc_lamC(minL, {1}, 0.9, P, shortOrder, "simes", 0); }},
      {"recalc_lamC, reduced copy",
       [&] { recalc_lamC(minL, {1}, 0.0, P, shortOrder, "aorc", 0); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.first);
    expect_throw_message<std::out_of_range>(call.second, "Mat::row(): index out of bounds");
  }
}

// ---- Stable row orders of the search ----

// Rows with heavy ties, exact zeros and ones, -0.0 (equal to 0.0, with the
// sign bit set) and values a few ulps apart, on both sides of the width from
// which the radix sort is used.
arma::mat awkward_matrix(std::mt19937& gen, int B, int m) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<double> levels = {0.0, -0.0, 1.0, 0.5, std::nextafter(0.5, 1.0),
                                      std::nextafter(0.5, 0.0), 1e-300, 5e-324};
  std::uniform_int_distribution<std::size_t> level(0, levels.size() - 1);
  arma::mat P(B, m);
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < m; ++j) P(b, j) = kind(gen) < 6 ? levels[level(gen)] : unit(gen);
  return P;
}

TEST(StableRowOrders, RadixSortEqualsComparisonSortBitForBit) {
  std::mt19937 gen(1301);
  for (int m : {1, 2, 17, 63, 64, 65, 300, 2500}) {
    const arma::mat P = awkward_matrix(gen, 21, m);
    const RowOrders byComparison = stable_row_orders(P, false, 1, Interrupt());
    // An independent reference: a stable sort of the column numbers by value.
    for (arma::uword b = 0; b < P.n_rows; ++b) {
      std::vector<arma::uword> columns(P.n_cols);
      std::iota(columns.begin(), columns.end(), arma::uword{0});
      std::stable_sort(columns.begin(), columns.end(),
                       [&P, b](arma::uword a, arma::uword c) { return P(b, a) < P(b, c); });
      ASSERT_TRUE(std::equal(columns.begin(), columns.end(), byComparison.colptr(b)))
          << "m " << m << ", row " << b;
    }
    for (int threads : {1, 2, 3}) {
      const RowOrders byRadix = stable_row_orders(P, true, threads, Interrupt());
      EXPECT_TRUE(arma::all(arma::vectorise(byRadix == byComparison)))
          << "m " << m << ", threads " << threads;
      EXPECT_TRUE(arma::all(arma::vectorise(row_orders(P, threads, Interrupt()) == byComparison)))
          << "m " << m << ", threads " << threads;
    }
  }
}

// ---- The "beta" walk that evaluates only ranks that can matter ----

// The loop over every rank, as the general rule runs it.
double every_rank_beta_min(const std::vector<double>& x, int delta, double start) {
  const int n = static_cast<int>(x.size());
  double L = start;
  for (int i = delta; i < n; ++i) {
    const double v = lamC(x[i], i + 1, "beta", delta, n);
    if (v < L) L = v;
  }
  return L;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(BetaWalk, SameValueAsEvaluatingEveryRank) {
  std::mt19937 gen(1302);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Row {
    std::string name;
    std::vector<double> x;
  };
  std::vector<Row> rows;
  for (int n : {1, 2, 3, 10, 150, 2000, 20000}) {
    std::vector<double> uniform(n), signal(n), tied(n), clumped(n), level(n);
    for (int i = 0; i < n; ++i) {
      uniform[i] = unit(gen);
      signal[i] = i < n / 10 ? 1e-8 * unit(gen) : unit(gen);
      tied[i] = std::floor(unit(gen) * 4) / 4;  // exact zeros, repeated values
      clumped[i] = 0.4 + 1e-12 * std::floor(unit(gen) * 3);
      // Every rank's value within 1e-6 of 0.01: a rank that the walk skips
      // on a bound a little too high would hold the minimum.
      level[i] = boost::math::ibeta_inv(i + 1.0, n - i + 0.0, 0.01 * (1 + 1e-6 * unit(gen)));
    }
    tied[0] = 1.0;
    for (auto* v : {&uniform, &signal, &tied, &clumped, &level}) std::sort(v->begin(), v->end());
    const std::string size = " n=" + std::to_string(n);
    rows.push_back({"uniform" + size, uniform});
    rows.push_back({"signal" + size, signal});
    rows.push_back({"ties" + size, tied});
    rows.push_back({"clumped" + size, clumped});
    rows.push_back({"level" + size, level});
    rows.push_back({"all ones" + size, std::vector<double>(n, 1.0)});
    rows.push_back({"all zeros" + size, std::vector<double>(n, 0.0)});
  }
  RankTally tally;
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.x.size());
    for (int delta : {0, 1, 3, n - 1, n}) {
      if (delta < 0) continue;
      const double exact = every_rank_beta_min(row.x, delta, kInf);
      EXPECT_TRUE(same_bits(exact, beta_row_min(row.x, n, delta, kInf, &tally)))
          << row.name << ", delta " << delta;
      // Started at a bound tau, the walk gives min(tau, the row's minimum).
      for (double tau : {exact, 0.5 * exact, 2 * exact, 0.3, 0.0}) {
        const double expected = std::min(tau, exact);
        EXPECT_TRUE(same_bits(expected, beta_row_min(row.x, n, delta, tau, nullptr)))
            << row.name << ", delta " << delta << ", tau " << tau;
      }
    }
  }
  // The point of the walk: most ranks are never evaluated.
  EXPECT_LT(tally.evaluated * 2, tally.ranks);
}

// getminLC and recalc_lamC for "beta" against every rank of every row,
// evaluated one by one, on matrices with ties and many left-out sets.
TEST(BetaWalk, RowMinimaAndRecalibrationEqualEveryRankEvaluated) {
  std::mt19937 gen(1303);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 6; ++trial) {
    const int B = 15 + 7 * trial, m = 20 + 40 * trial;
    arma::mat P = trial % 2 == 0 ? continuous_matrix(gen, B, m) : tied_matrix(gen, B, m, 5);
    arma::mat Pord = getorder(P);
    const auto sorted_row = [&P](int b, const std::vector<bool>& dropped) {
      std::vector<double> x;
      for (int j = 0; j < static_cast<int>(P.n_cols); ++j)
        if (!dropped[j]) x.push_back(P(b, j));
      std::sort(x.begin(), x.end());
      return x;
    };
    for (int delta : {0, 2}) {
      const std::vector<double> minL = getminLC(P, Pord, "beta", delta);
      for (int b = 0; b < B; ++b)
        ASSERT_TRUE(same_bits(every_rank_beta_min(sorted_row(b, std::vector<bool>(m)), delta, kInf),
                              minL[b]))
            << "trial " << trial << ", row " << b;
      for (int rep = 0; rep < 4; ++rep) {
        std::vector<bool> dropped(m);
        std::vector<int> drop;
        for (int j = 0; j < m; ++j)
          if (unit(gen) < 0.3 * rep) {
            dropped[j] = true;
            drop.push_back(j + 1);
          }
        for (double alpha : {0.0, 0.1, 0.5}) {
          std::vector<double> restricted(B);
          for (int b = 0; b < B; ++b)
            restricted[b] = every_rank_beta_min(sorted_row(b, dropped), delta, kInf);
          std::sort(restricted.begin(), restricted.end());
          const double expected = restricted[calibration_position(B, alpha)];
          EXPECT_TRUE(same_bits(expected, recalc_lamC(minL, drop, alpha, P, Pord, "beta", delta)))
              << "trial " << trial << ", delta " << delta << ", drop " << describe(drop)
              << ", alpha " << alpha;
        }
      }
    }
  }
}

}  // namespace

// Found by the fuzz target: the simes walks skip the ranks up to
// floor(p / L + delta), the rank where p meets the curve of the minimum L so
// far. When p / (k - delta) at that rank equals L in exact arithmetic, the
// rounded quotient can still fall an ulp below L, and skipping the rank
// returned a lambda an ulp too large. Row 4 without column 2 holds 1, 10, 40,
// 120, 120 (/199): with delta 2 its ranks 3 and 5 give 40/199 and
// (120/199)/3. alpha just below 1 picks the largest row minimum, row 4's.
TEST(Recalibration, SimesWalkDoesNotSkipARankThatTiesTheMinimum) {
  arma::mat P = {{0, 2, 6, 4, 33, 3},
                 {6, 4, 4, 5, 3, 3},
                 {4, 3, 6, 1, 10, 40},
                 {120, 110, 1, 10, 40, 120}};
  P /= 199.0;
  arma::mat Pord = getorder(P);
  const double alpha = std::nextafter(1.0, 0.0);
  const std::vector<double> minL = getminLC(P, Pord, "simes", 2);
  const double row4 = std::min(P(3, 4) / 1.0, P(3, 5) / 3.0);
  EXPECT_EQ(recalc_lamC(minL, {2}, alpha, P, Pord, "simes", 2), row4);
  EXPECT_EQ(recalc_minL2C(3, minL[3], P, Pord, {2}, "simes", 2), row4);
}
