// The compact store: the rounding of p-values to floats, the rows it stores
// sorted, the check of a store read back, and the searches over it, which
// are those of the rounded P and never above its closed-testing value.
#include <gtest/gtest.h>

#include "closed_testing.h"

#include <cfloat>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

const char* const kCompactFamilies[] = {"simes", "aorc", "beta", "higher.criticism"};

// P with every value rounded as the store rounds it.
arma::mat rounded(const arma::mat& P) {
  arma::mat R = P;
  R.transform([](double p) { return static_cast<double>(round_up_to_float(p)); });
  return R;
}

struct Store {
  std::vector<float> sorted;
  std::vector<arma::uword> orders;
};

// The store of P written in two blocks of rows (one for a single row), as
// the R side writes it batch by batch.
Store store_of(const arma::mat& P, int threads) {
  Store s{std::vector<float>(P.n_elem), std::vector<arma::uword>(P.n_elem)};
  const arma::uword half = P.n_rows / 2;
  if (half > 0) {
    // the first rows of a taller buffer, whose other rows hold anything
    arma::mat buffer(half + 3, P.n_cols);
    buffer.fill(std::nan(""));
    buffer.rows(0, half - 1) = P.rows(0, half - 1);
    compact_rows(buffer, half, 0, s.sorted.data(), s.orders.data(), threads, Interrupt());
  }
  const arma::mat rest = P.rows(half, P.n_rows - 1);
  compact_rows(rest, rest.n_rows, half, s.sorted.data(), s.orders.data(), threads, Interrupt());
  return s;
}

}  // namespace

TEST(Compact, RoundsUpToTheNearestFloatAtOrAbove) {
  const float below = static_cast<float>(0.7);  // the nearest float is below 0.7
  ASSERT_LT(static_cast<double>(below), 0.7);
  struct Case {
    double p;
    float expected;
  };
  const Case cases[] = {
      {0.0, 0.0f},
      {-0.0, 0.0f},
      {1.0, 1.0f},
      {0.5, 0.5f},
      {0.7, std::nextafter(below, 1.0f)},
      {1e-300, FLT_MIN},                          // below every float but 0
      {1e-40, FLT_MIN},                           // a subnormal float's range
      {static_cast<double>(FLT_MIN), FLT_MIN},
      {1.0 - 1e-12, 1.0f},                        // nearest is 1, above p
      {0.1, static_cast<float>(0.1)},             // nearest is above p
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "p = " << c.p);
    const float f = round_up_to_float(c.p);
    EXPECT_EQ(f, c.expected);
    EXPECT_FALSE(std::signbit(f));
    EXPECT_GE(static_cast<double>(f), c.p);
    // the float just below is below p, unless p is at most FLT_MIN
    if (f > FLT_MIN) {
      EXPECT_LT(static_cast<double>(std::nextafter(f, 0.0f)), c.p);
    }
  }
}

TEST(Compact, RowsAreTheRoundedRowsInTheirStableOrder) {
  std::mt19937 rng(31);
  // Wide rows take the radix sort, narrow ones the comparison sort; values
  // 1e-7 apart round to the same float, so the rounded rows have ties that
  // P has not.
  for (int m : {9, 300}) {
    arma::mat P = signflip_pvalues(rng, 6, m, 21, 2);
    for (arma::uword j = 1; j < P.n_cols; j += 3) P.col(j) = P.col(j - 1) + 1e-9;
    P.col(0).fill(1e-45);
    P = arma::clamp(P, 0.0, 1.0);
    const arma::mat R = rounded(P);
    const RowOrders expected = row_orders(R, 1, Interrupt());
    for (int threads : {1, 3}) {
      const Store s = store_of(P, threads);
      for (arma::uword b = 0; b < P.n_rows; ++b)
        for (arma::uword pos = 0; pos < P.n_cols; ++pos) {
          const std::size_t at = b * P.n_cols + pos;
          ASSERT_EQ(s.orders[at], expected.at(pos, b)) << "m " << m << " row " << b;
          ASSERT_EQ(static_cast<double>(s.sorted[at]), R.at(b, s.orders[at]));
        }
    }
  }
}

TEST(Compact, BadValuesAndDamagedStoresAreRefused) {
  arma::mat P = {{0.2, 0.1, 0.3}, {0.5, 0.4, 0.6}};
  std::vector<float> sorted(P.n_elem, -1.0f);
  std::vector<arma::uword> orders(P.n_elem, 7);
  for (double bad : {std::nan(""), -0.1, 1.5}) {
    arma::mat Q = P;
    Q(1, 2) = bad;
    EXPECT_THROW(compact_rows(Q, 2, 0, sorted.data(), orders.data(), 1, Interrupt()),
                 std::invalid_argument);
    EXPECT_EQ(sorted[0], -1.0f) << "nothing is written before the check";
  }
  Store s = store_of(P, 1);
  EXPECT_NO_THROW(check_compact(s.sorted.data(), s.orders.data(), 2, 3, 1, Interrupt()));
  struct Damage {
    const char* what;
    std::size_t at;
    bool order;
    double value;
  };
  const Damage damages[] = {
      {"a column past m", 4, true, 3},     {"a column twice", 5, true, 1},
      {"values out of order", 0, false, 0.9}, {"a value above 1", 5, false, 2},
      {"a NaN", 1, false, std::nan("")},
  };
  for (const Damage& d : damages) {
    Store t = s;
    if (d.order)
      t.orders[d.at] = static_cast<arma::uword>(d.value);
    else
      t.sorted[d.at] = static_cast<float>(d.value);
    EXPECT_THROW(check_compact(t.sorted.data(), t.orders.data(), 2, 3, 2, Interrupt()),
                 std::invalid_argument)
        << d.what;
  }
  // equal values must keep their columns ascending
  Store tied = store_of(arma::mat({{0.1, 0.1, 0.3}}), 1);
  std::swap(tied.orders[0], tied.orders[1]);
  EXPECT_THROW(check_compact(tied.sorted.data(), tied.orders.data(), 1, 3, 1, Interrupt()),
               std::invalid_argument);
}

// A compact problem is the problem of the rounded P: the same outcomes, so
// TD never above the rounded P's closed-testing value, and equal to it
// where the search calls it exact.
TEST(Compact, SearchesAreThoseOfTheRoundedPAndNeverAboveItsClosedTesting) {
  std::mt19937 rng(3712);
  int instances = 0, positive = 0;
  const int kRows[] = {20, 21, 40};
  for (int problem = 0; problem < 6; ++problem) {
    const int m = 3 + problem % 4;
    const int B = kRows[problem % 3];
    arma::mat P = signflip_pvalues(rng, 8, m, B, 1 + problem % 3);
    // values that only rounding makes equal
    if (problem % 2 == 1) P.col(1) = arma::clamp(P.col(0) + 3e-9, 0.0, 1.0);
    arma::mat R = rounded(P);
    const Store s = store_of(P, 2);
    std::vector<int> S;
    for (int k = 1; k <= m; ++k)
      if ((k + problem) % 2 == 0 || k == 1) S.push_back(k);
    for (const char* family : kCompactFamilies) {
      for (int delta = 0; delta <= 1; ++delta) {
        for (double alpha : {0.05, 0.4}) {
          SCOPED_TRACE(::testing::Message() << "problem " << problem << " " << family
                                            << " delta " << delta << " alpha " << alpha);
          const int truth = rejection_closed_testing_td(R, S, family, delta, alpha);
          positive += truth > 0;
          const std::unique_ptr<Prepared> compact = prepare_compact(
              s.sorted.data(), s.orders.data(), P.n_rows, P.n_cols, family, delta, alpha,
              Interrupt(), 2, false, Calibration::rejection);
          const std::unique_ptr<Prepared> plain =
              prepare(R, family, delta, alpha, Interrupt(), 1, Calibration::rejection);
          EXPECT_EQ(compact->minL, plain->minL);
          EXPECT_EQ(compact->obs, plain->obs);
          for (int budget : {0, 5, 1 << 20}) {
            for (bool sharp : {false, true}) {
              const SearchOutcome c = search(*compact, S, budget, Interrupt(), sharp);
              const SearchOutcome r = search(*plain, S, budget, Interrupt(), sharp);
              ++instances;
              EXPECT_LE(c.td, truth);
              if (c.td == c.heurBest || (budget != 0 && c.queue == 0)) {
                EXPECT_EQ(c.td, truth);
              }
              EXPECT_EQ(c.td, r.td);
              EXPECT_EQ(c.heurBest, r.heurBest);
              EXPECT_EQ(c.iter, r.iter);
              EXPECT_EQ(c.queue, r.queue);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(instances, 0);
  EXPECT_GT(positive, 0);
}
