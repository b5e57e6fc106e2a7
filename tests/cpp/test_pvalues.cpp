// P from data without R: the p-values of t statistics against the closed
// forms of 1 and 2 degrees of freedom, the one-sample statistics of sign
// flips against their textbook formula, written into the rows asked for and
// no others, and the shapes the entry points refuse.
#include "pvalues.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvel::Alternative;

// P(|T| >= |t|) for Student's t with 1 or 2 degrees of freedom.
double two_sided_tail(double t, int df) {
  const double a = std::fabs(t);
  if (df == 1) return (2 / M_PI) * std::atan(1 / a);
  // 1 - a / s with s = sqrt(2 + a^2), without the cancellation at large a
  const double s = std::sqrt(2 + a * a);
  return 2 / (s * (s + a));
}

double one_sided(double t, Alternative alt, int df) {
  const double half = two_sided_tail(t, df) / 2;
  if (alt == Alternative::greater) return t > 0 ? half : 1 - half;
  return t < 0 ? half : 1 - half;
}

TEST(TPvalues, MatchClosedFormsInEveryTail) {
  // inside the table, at its pieces' edges, and in the exact tail past it
  const std::vector<double> t = {-250, -7.875, -3, -0.125, 0.01, 0.5, 1, 2.0625, 12, 63.9, 1e5};
  for (int df : {1, 2}) {
    for (Alternative alt : {Alternative::two_sided, Alternative::greater, Alternative::less}) {
      const std::vector<double> p = corvel::t_pvalues(t, df, alt, 2, nullptr);
      ASSERT_EQ(p.size(), t.size());
      for (std::size_t i = 0; i < t.size(); ++i) {
        const double want = alt == Alternative::two_sided ? two_sided_tail(t[i], df) : one_sided(t[i], alt, df);
        EXPECT_NEAR(p[i], want, 1e-12 * want) << "df " << df << ", t " << t[i] << ", tail " << static_cast<int>(alt);
      }
    }
  }
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges =
      corvel::t_pvalues({0, inf, -inf, std::nan("")}, 5, Alternative::greater, 1, nullptr);
  EXPECT_EQ(edges, (std::vector<double>{0.5, 0, 1, 1}));
}

TEST(FillRows, OneSampleSignFlipsGiveTheTextbookStatisticInTheirRowsOnly) {
  const int n = 5, m = 3;
  // column-major, one column per variable; the last has a large mean
  const std::vector<double> X = {0.3, -1.2, 2.0, 0.7, 1.1,   4, 5, 3, 6, 4.5,
                                 1000.1, 1000.3, 999.8, 1000.6, 1000.2};
  arma::mat Q(n, 1);
  Q.fill(1 / std::sqrt(static_cast<double>(n)));
  const arma::mat V(n, 0);
  std::vector<double> E(static_cast<std::size_t>(n) * m);
  EXPECT_TRUE(corvel::prepare_columns(X.data(), n, m, V, false, E.data(), 1, nullptr).empty());
  const corvel::Model model = corvel::make_model(E.data(), n, m, Q, 1, V);
  EXPECT_EQ(model.df, n - 1);
  const std::vector<double> signs = {1, 1, 1, 1, 1,   1, -1, 1, -1, -1};
  corvel::Draws draws;
  draws.signs = signs.data();
  draws.count = 2;

  std::vector<double> t(static_cast<std::size_t>(2) * m);
  corvel::fill_statistics(model, draws, t.data(), 2, nullptr);
  for (int j = 0; j < m; ++j)
    for (int d = 0; d < 2; ++d) {
      double mean = 0, ss = 0;
      for (int i = 0; i < n; ++i) mean += signs[d * n + i] * X[j * n + i] / n;
      for (int i = 0; i < n; ++i) ss += std::pow(signs[d * n + i] * X[j * n + i] - mean, 2);
      const double want = mean / std::sqrt(ss / (n - 1) / n);
      EXPECT_NEAR(t[j * 2 + d], want, 1e-10 * std::fabs(want)) << "column " << j << ", draw " << d;
    }

  // rows 1 and 2 of a 4-row P; the others keep what they held
  const std::size_t B = 4;
  std::vector<double> P(B * m, -1.0);
  corvel::fill_pvalue_rows(model, draws, Alternative::two_sided, P.data(), B, 1, 2, nullptr);
  const std::vector<double> expected = corvel::t_pvalues(t, n - 1, Alternative::two_sided, 1, nullptr);
  for (int j = 0; j < m; ++j) {
    EXPECT_EQ(P[j * B], -1.0) << "column " << j;
    EXPECT_EQ(P[j * B + 3], -1.0) << "column " << j;
    for (int d = 0; d < 2; ++d) EXPECT_EQ(P[j * B + 1 + d], expected[j * 2 + d]) << "column " << j << ", draw " << d;
  }
}

TEST(FillRows, RefuseShapesThatDoNotFit) {
  const arma::mat Q4(4, 4, arma::fill::zeros), Q1(4, 1, arma::fill::ones), V(4, 2, arma::fill::zeros);
  const arma::mat wrongV(3, 2, arma::fill::zeros);
  const double E = 0;
  struct Row {
    std::string what;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"E with rows for the subjects, not V", [&]() { corvel::make_model(&E, 4, 1, Q1, 1, V); },
       "E must have one row per column of V, or per subject without V"},
      {"no moving direction", [&]() { corvel::make_model(&E, 4, 1, Q1, 0, arma::mat(4, 0)); },
       "the moving directions must be among the basis's columns"},
      {"more moving directions than the basis", [&]() { corvel::make_model(&E, 4, 1, Q1, 2, arma::mat(4, 0)); },
       "the moving directions must be among the basis's columns"},
      {"no degree of freedom", [&]() { corvel::make_model(&E, 4, 1, Q4, 1, arma::mat(4, 0)); },
       "the model must leave at least one degree of freedom"},
      {"V with too few rows", [&]() { corvel::coordinate_rows(4, wrongV); }, "V must have one row per subject"},
      {"no degree of freedom for p-values", [&]() { corvel::t_pvalues({1}, 0, Alternative::less, 1, nullptr); },
       "the degrees of freedom must be at least 1; got 0"},
      {"unknown tail", [&]() { corvel::match_alternative("two-sided"); },
       "'alternative' must be \"two.sided\", \"greater\" or \"less\"; got \"two-sided\""},
  };
  for (const Row& row : rows) {
    try {
      row.call();
      ADD_FAILURE() << row.what << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), row.message) << row.what;
    }
  }
}

}  // namespace
