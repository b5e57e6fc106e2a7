// Critical-value families: the critical vectors of criticalvaluesC and their
// two inverses, lamC (p-value at a rank -> lambda) and idxC (p-value and
// lambda -> real-valued rank). The "beta" quantile is R's own, from the
// embedded R session started in main.cpp.
#include "registered.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace corvel;

namespace {

// Shared expected values for the NaN and infinity results of the three functions under test.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Relative tolerance for values that are not exactly representable.
const double kTight = 1e-14;

// `got` matches `want` when both are NaN, when both are the same infinity, or
// when |got - want| <= tol * |want|. With tol = 0 (or want = 0) the match is
// bit-for-bit apart from the sign of zero.
bool matches(double got, double want, double tol) {
  // A NaN expectation can only be met by NaN, since NaN compares unequal to everything, itself
  // included.
  if (std::isnan(want)) return std::isnan(got);
  // Infinities have no finite relative error, and tol = 0 asks for equality, so both fall back to
  // ==.
  if (std::isinf(want) || tol == 0.0) return got == want;
  return std::fabs(got - want) <= tol * std::fabs(want);
}

::testing::AssertionResult Matches(double got, double want, double tol) {
  // Wraps matches in a gtest AssertionResult, so a failed check reports both numbers rather than
  // just "false".
  if (matches(got, want, tol)) return ::testing::AssertionSuccess();
  // Precision 17 prints every double with enough digits to tell it from its neighbours, so a
  // one-ulp miss is visible.
  std::ostringstream msg;
  msg << std::setprecision(17) << "got " << got << ", expected " << want
      << (tol == 0.0 ? " exactly" : " within relative ");
  if (tol != 0.0) msg << tol;
  return ::testing::AssertionFailure() << msg.str();
}

// ASSERT_EQ inside this void helper returns from the helper only; the calling test carries on with
// its next row.
void ExpectVector(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  // A length mismatch stops the comparison here, before any element is indexed past the shorter
  // vector.
  ASSERT_EQ(got.size(), want.size());
  // Each position is checked on its own, so one bad entry does not hide the others.
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(Matches(got[i], want[i], tol)) << "at position " << i;
}

// An index vector of length m whose entries are deliberately not 1..m: the
// critical vector depends on the length only.
std::vector<int> indicesOfLength(int m) {
  std::vector<int> v;
  // For m = 3 this gives 1000, 993, 986: decreasing, far from 1..m, and never a valid rank.
  for (int i = 0; i < m; ++i) v.push_back(-7 * i + 1000);
  return v;
}

// The all-zero vector is what criticalvaluesC returns when no family applies or delta reaches m.
std::vector<double> zeros(int m) { return std::vector<double>(m, 0.0); }

// The five canonical family names, looped over by the tests that must hold for every family.
const std::vector<std::string> kFamilies = {"simes", "aorc", "beta", "higher.criticism",
                                            "numerical"};

// ---------------------------------------------------------------- criticalvaluesC

struct CriticalRow {
  const char* name;
  int m;
  double lambda;
  std::string family;
  double delta;
  std::vector<double> want;
  // Relative tolerance passed to matches; 0 demands an exact result.
  double tol;
};

TEST(CriticalValues, FamiliesOnTheirMainPaths) {
  // 0.5^(1/3), the outer quantiles of the m = 3, lambda = 0.5 beta row.
  const double cbrtHalf = std::pow(0.5, 1.0 / 3.0);
  // Worked values: the simes rows expect (k - delta) * lambda, so delta = 2.5, k = 1, lambda = 0.5
  // gives -0.75; aorc m = 5, lambda = 0.3, k = 1 expects 0.3 / (4 + 0.3); numerical m = 4, lambda
  // = 1 expects 6/k; beta outside [0, 1] or NaN expects zeros.
  const std::vector<CriticalRow> rows = {
      {"simes m=4 lambda=1/4 is exact", 4, 0.25, "simes", 0, {0.25, 0.5, 0.75, 1.0}, 0},
      {"simes m=10 lambda=0.005", 10, 0.005, "simes", 0,
       {0.005, 0.010, 0.015, 0.020, 0.025, 0.030, 0.035, 0.040, 0.045, 0.050}, kTight},
      {"simes m=10 delta=2 starts below zero", 10, 0.005, "simes", 2,
       {-0.005, 0.0, 0.005, 0.010, 0.015, 0.020, 0.025, 0.030, 0.035, 0.040}, kTight},
      {"simes fractional delta=m-0.5 is computed", 3, 0.5, "simes", 2.5, {-0.75, -0.25, 0.25}, 0},
      {"simes negative delta", 3, 0.5, "simes", -1, {1.0, 1.5, 2.0}, 0},
      {"aorc lambda=1 is (k-delta)/(m-delta)", 4, 1.0, "aorc", 1, {0.0, 1.0 / 3, 2.0 / 3, 1.0}, kTight},
      {"aorc m=5 lambda=0.3", 5, 0.3, "aorc", 0,
       {0.3 / 4.3, 1.0 / 6, 0.9 / 2.9, 1.2 / 2.2, 1.0}, kTight},
      {"aorc lambda=0 is zero below m and 0/0 at m", 3, 0.0, "aorc", 0, {0.0, 0.0, kNaN}, 0},
      {"aorc zero denominator gives -inf", 2, -1.0, "aorc", 0, {-kInf, 1.0}, 0},
      {"beta m=1 lambda=0.5", 1, 0.5, "beta", 0, {0.5}, kTight},
      {"beta m=2 lambda=0.25", 2, 0.25, "beta", 0, {1 - std::sqrt(0.75), 0.5}, kTight},
      {"beta m=3 lambda=0.5", 3, 0.5, "beta", 0, {1 - cbrtHalf, 0.5, cbrtHalf}, kTight},
      {"beta ignores delta below m", 1, 0.5, "beta", 0.5, {0.5}, kTight},
      {"beta lambda=0 is the lower end", 3, 0.0, "beta", 0, zeros(3), 0},
      {"beta lambda=1 is the upper end", 3, 1.0, "beta", 0, {1.0, 1.0, 1.0}, 0},
      {"beta lambda=1.5 falls back to zeros", 3, 1.5, "beta", 0, zeros(3), 0},
      {"beta lambda=-0.1 falls back to zeros", 3, -0.1, "beta", 0, zeros(3), 0},
      {"beta lambda=NaN falls back to zeros", 2, kNaN, "beta", 0, zeros(2), 0},
      {"higher.criticism lambda=0 is k/m", 4, 0.0, "higher.criticism", 0, {0.25, 0.5, 0.75, 1.0}, 0},
      {"higher.criticism m=1 is 1/(1+lambda^2)", 1, 2.0, "higher.criticism", 0, {0.2}, kTight},
      {"higher.criticism ignores delta below m", 2, 0.0, "higher.criticism", 1.5, {0.5, 1.0}, 0},
      {"numerical lambda=0 is all ones", 3, 0.0, "numerical", 0, {1.0, 1.0, 1.0}, 0},
      {"numerical m=1 is 2^lambda", 1, 3.0, "numerical", 0, {8.0}, kTight},
      {"numerical m=4 lambda=1 is 6/k", 4, 1.0, "numerical", 0, {6.0, 3.0, 2.0, 1.5}, kTight},
      {"numerical m=9 lambda=0.5 is sqrt(12/k)", 9, 0.5, "numerical", 0,
       {std::sqrt(12.0), std::sqrt(6.0), 2.0, std::sqrt(3.0), std::sqrt(2.4), std::sqrt(2.0),
        std::sqrt(12.0 / 7), std::sqrt(1.5), std::sqrt(12.0 / 9)},
       kTight},
  };
  // Each row is traced by name, so a failure says which case broke.
  for (const CriticalRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The index vector's values are arbitrary, so only its length reaches criticalvaluesC.
    ExpectVector(criticalvaluesC(indicesOfLength(row.m), row.lambda, row.family, row.delta),
                 row.want, row.tol);
  }
}

TEST(CriticalValues, DeltaAtOrAboveMGivesZerosForEveryFamily) {
  struct Row {
    int m;
    double delta;
  };
  // Delta equal to m, delta above m with a fraction, and the smallest m.
  const std::vector<Row> rows = {{3, 3.0}, {3, 7.5}, {1, 1.0}};
  // lambda = 0.5 would give a non-zero vector for every family.
  for (const std::string& family : kFamilies) {
    for (const Row& row : rows) {
      SCOPED_TRACE(family + " m=" + std::to_string(row.m) + " delta=" + std::to_string(row.delta));
      // Exact zeros are expected, so even a tiny non-zero value from any family fails.
      ExpectVector(criticalvaluesC(indicesOfLength(row.m), 0.5, family, row.delta), zeros(row.m), 0);
    }
  }
}

TEST(CriticalValues, NameMatching) {
  // Every family gives a non-zero vector at lambda = 0.25, so a name that
  // selects nothing (zeros) cannot pass for one that selects a family.
  const std::vector<int> idx = indicesOfLength(4);
  struct Row {
    std::string family;
    const char* selects;  // nullptr: no family, m zeros
  };
  // Matching ignores case but not length or characters: blanks, a missing letter, a space for the
  // full stop and a trailing NUL all select nothing.
  const std::vector<Row> rows = {
      {"Simes", "simes"},
      {"SIMES", "simes"},
      {"sImEs", "simes"},
      {"AORC", "aorc"},
      {"Beta", "beta"},
      {"HIGHER.CRITICISM", "higher.criticism"},
      {"Numerical", "numerical"},
      {"simes ", nullptr},
      {" simes", nullptr},
      {"sime", nullptr},
      {std::string("simes\0", 6), nullptr},
      {"higher criticism", nullptr},
      {"highercriticism", nullptr},
      {"", nullptr},
      {"bonferroni", nullptr},
  };
  for (const Row& row : rows) {
    // The length is shown because the embedded NUL makes "simes\0" print like "simes".
    SCOPED_TRACE("family '" + row.family + "' (length " + std::to_string(row.family.size()) + ")");
    const std::vector<double> want =
        row.selects ? criticalvaluesC(idx, 0.25, row.selects, 0) : zeros(4);
    if (row.selects) {
      // Guards the premise of this test: if a canonical name gave zeros, a failed match would pass
      // unnoticed.
      ASSERT_NE(want, zeros(4));
    }
    // Exact comparison, since both sides come from the same family code.
    ExpectVector(criticalvaluesC(idx, 0.25, row.family, 0), want, 0);
  }
}

TEST(CriticalValues, EmptyIndicesGiveAnEmptyVector) {
  std::vector<std::string> names = kFamilies;
  // An unmatched name is included so the empty case is checked on the fallback path too.
  names.push_back("unknown");
  for (const std::string& family : names) {
    SCOPED_TRACE(family);
    EXPECT_TRUE(criticalvaluesC({}, 0.5, family, 0).empty());
    // A negative delta must not change the empty result.
    EXPECT_TRUE(criticalvaluesC({}, 0.5, family, -1).empty());
  }
}

// c_k(lambda) is where the curve meets the p-value, so converting it back with
// lamC must give lambda, and (for the families idxC inverts) idxC must give k.
// For "beta" this pits R's quantile against Boost's cdf.
TEST(CriticalValues, InvertedByLamCAndIdxC) {
  struct Row {
    std::string family;
    int m;
    double lambda;
    int delta;
    // At k = delta, c_k is 0 and lamC's division becomes 0/0; for aorc at k = m, c_k is 1 and lamC
    // gives 0, not lambda.
    int firstK, lastK;  // ranks at which the curve is invertible
    // False for beta, whose idxC returns 1 whatever the arguments (see IdxC.RankPerFamily).
    bool checkIdx;
    double tol;
  };
  // Example: aorc m = 8, delta = 1 skips k = 1, where c is 0 and lamC gives +inf, and k = 8, where
  // c is 1.
  const std::vector<Row> rows = {
      {"simes", 10, 0.005, 0, 1, 10, true, kTight},
      {"simes", 10, 0.01, 2, 3, 10, true, kTight},
      {"aorc", 8, 0.2, 1, 2, 7, true, kTight},
      {"aorc", 5, 0.7, 0, 1, 4, true, kTight},
      {"beta", 6, 0.05, 0, 1, 6, false, kTight},
      {"beta", 4, 0.1, 0, 1, 4, false, kTight},
      {"beta", 25, 0.8, 0, 1, 25, false, kTight},
      // The smaller root A - sqrt(D) loses a few bits to cancellation.
      {"higher.criticism", 10, 1.5, 0, 1, 10, true, 1e-13},
      {"higher.criticism", 3, 0.4, 0, 1, 3, true, 1e-13},
  };
  for (const Row& row : rows) {
    const std::vector<double> c =
        criticalvaluesC(indicesOfLength(row.m), row.lambda, row.family, row.delta);
    // c must have m entries before c[k - 1] is read below.
    ASSERT_EQ(c.size(), static_cast<std::size_t>(row.m));
    for (int k = row.firstK; k <= row.lastK; ++k) {
      SCOPED_TRACE(row.family + " m=" + std::to_string(row.m) + " lambda=" +
                   std::to_string(row.lambda) + " k=" + std::to_string(k));
      // c is zero-based, so c[k - 1] is the critical value at rank k.
      EXPECT_TRUE(Matches(lamC(c[k - 1], k, row.family, row.delta, row.m), row.lambda, row.tol));
      if (row.checkIdx) {
        // The rank comes back as a double and is compared with k under the same tolerance.
        EXPECT_TRUE(Matches(idxC(c[k - 1], row.lambda, row.family, row.delta, row.m), k, row.tol));
      }
    }
  }
}

// ---------------------------------------------------------------- lamC

struct LamRow {
  const char* name;
  double p;
  int k;
  std::string family;
  int delta;
  int m;
  double want;
  // Relative tolerance for matches; 0 means exact.
  double tol;
};

TEST(LamC, ConversionPerFamily) {
  // Worked values: simes expects p / (k - delta), so 0.01 / (3 - 1) = 0.005; aorc expects p(m - k)
  // / ((k - delta)(1 - p)), so 0.2 * 6 / (3 * 0.8) = 0.5; higher.criticism expects |k - mp| /
  // sqrt(mp(1 - p)), so 5 / sqrt(4.75); numerical expects 1e-12 for every input listed.
  const std::vector<LamRow> rows = {
      {"simes p=0.01 k=3 delta=1", 0.01, 3, "simes", 1, 10, 0.005, kTight},
      {"simes ignores m=0", 0.01, 3, "simes", 1, 0, 0.005, kTight},
      {"simes ignores m=1000", 0.01, 3, "simes", 1, 1000, 0.005, kTight},
      {"SIMES", 0.3, 4, "SIMES", 0, 4, 0.075, kTight},
      {"simes k<delta is negative", 0.2, 1, "simes", 3, 5, -0.1, kTight},
      {"simes k=delta gives +inf", 0.2, 2, "simes", 2, 5, kInf, 0},
      {"simes k=delta and p=0 gives NaN", 0.0, 2, "simes", 2, 5, kNaN, 0},
      {"aorc m=10 k=4 delta=1 p=0.2", 0.2, 4, "aorc", 1, 10, 0.5, kTight},
      {"aorc k=m gives 0", 0.3, 6, "aorc", 0, 6, 0.0, 0},
      {"aorc m=0 is negative", 0.5, 2, "aorc", 0, 0, -1.0, kTight},
      {"aorc m=0 delta=1", 0.2, 3, "aorc", 1, 0, -3 * 0.2 / (2 * 0.8), kTight},
      {"aorc p=1 with m>k gives +inf", 1.0, 2, "aorc", 0, 5, kInf, 0},
      {"aorc k=delta gives +inf", 0.2, 2, "aorc", 2, 5, kInf, 0},
      {"Aorc", 0.2, 4, "Aorc", 1, 10, 0.5, kTight},
      {"beta k=1 m=1 is p", 0.3, 1, "beta", 0, 1, 0.3, kTight},
      {"beta k=1 m=5 is 1-(1-p)^5", 0.1, 1, "beta", 0, 5, 0.40951, kTight},
      {"beta k=m=5 is p^5", 0.5, 5, "beta", 0, 5, 0.03125, kTight},
      {"beta k=2 m=3 symmetric median", 0.5, 2, "beta", 0, 3, 0.5, kTight},
      {"beta k=2 m=3 is 3p^2-2p^3", 0.2, 2, "beta", 0, 3, 0.104, kTight},
      {"beta ignores delta", 0.5, 5, "beta", 4, 5, 0.03125, kTight},
      {"Beta", 0.5, 5, "Beta", 0, 5, 0.03125, kTight},
      {"BETA", 0.5, 5, "BETA", 0, 5, 0.03125, kTight},
      {"beta p=0 k=1 m=1", 0.0, 1, "beta", 0, 1, 0.0, 0},
      {"beta p=0 k=3 m=7", 0.0, 3, "beta", 0, 7, 0.0, 0},
      {"beta p=0 k=7 m=7", 0.0, 7, "beta", 0, 7, 0.0, 0},
      {"beta p=1 k=1 m=1", 1.0, 1, "beta", 0, 1, 1.0, 0},
      {"beta p=1 k=1 m=7", 1.0, 1, "beta", 0, 7, 1.0, 0},
      {"beta p=1 k=3 m=7", 1.0, 3, "beta", 0, 7, 1.0, 0},
      {"higher.criticism m=4 k=1 p=1/4 gives 0", 0.25, 1, "higher.criticism", 0, 4, 0.0, 0},
      {"higher.criticism m=100 k=10 p=0.05", 0.05, 10, "higher.criticism", 0, 100,
       5.0 / std::sqrt(4.75), kTight},
      {"higher.criticism above k/m", 0.15, 10, "higher.criticism", 0, 100, 5.0 / std::sqrt(12.75),
       kTight},
      {"higher.criticism ignores delta", 0.05, 10, "higher.criticism", 7, 100,
       5.0 / std::sqrt(4.75), kTight},
      {"higher.criticism m=0 gives +inf", 0.3, 1, "higher.criticism", 0, 0, kInf, 0},
      {"higher.criticism p=0 gives +inf", 0.0, 1, "higher.criticism", 0, 5, kInf, 0},
      {"higher.criticism p=1 gives +inf", 1.0, 1, "higher.criticism", 0, 5, kInf, 0},
      {"higher.criticism p=1 with m*p=k gives NaN", 1.0, 3, "higher.criticism", 0, 3, kNaN, 0},
      {"higher.criticism p>1 gives NaN", 1.5, 1, "higher.criticism", 0, 4, kNaN, 0},
      {"Higher.Criticism", 0.25, 1, "Higher.Criticism", 0, 4, 0.0, 0},
      {"numerical", 0.4, 2, "numerical", 0, 5, 1e-12, 0},
      {"numerical p<0", -3.0, 2, "numerical", 0, 5, 1e-12, 0},
      {"numerical p=NaN k=0 m=0", kNaN, 0, "numerical", -9, 0, 1e-12, 0},
      {"NUMERICAL", 2.0, 9, "NUMERICAL", 1, 1, 1e-12, 0},
  };
  for (const LamRow& row : rows) {
    SCOPED_TRACE(row.name);
    // m is passed even to families whose rows show it has no effect.
    EXPECT_TRUE(Matches(lamC(row.p, row.k, row.family, row.delta, row.m), row.want, row.tol));
  }
}

TEST(LamC, Errors) {
  // The two ways lamC is expected to refuse its input: an unknown family name, or arguments
  // outside the beta family's domain.
  enum class Kind { invalidFamily, domain };
  struct Row {
    const char* name;
    double p;
    int k;
    std::string family;
    int m;
    Kind kind;
  };
  // The beta cases need 1 <= k <= m and p within [0, 1]; NaN and +inf are refused as well.
  const std::vector<Row> rows = {
      {"empty name", 0.1, 1, "", 5, Kind::invalidFamily},
      {"trailing blank", 0.1, 1, "simes ", 5, Kind::invalidFamily},
      {"blank for the full stop", 0.1, 1, "higher criticism", 5, Kind::invalidFamily},
      {"embedded NUL", 0.1, 1, std::string("beta\0", 5), 5, Kind::invalidFamily},
      {"unknown name", 0.1, 1, "bonferroni", 5, Kind::invalidFamily},
      // The name is checked before the beta arguments would be.
      {"unknown name with k=0", 0.1, 0, "BETA ", 0, Kind::invalidFamily},
      {"beta k=0", 0.1, 0, "beta", 5, Kind::domain},
      {"beta m=0", 0.1, 1, "beta", 0, Kind::domain},
      {"beta k=0 m=0", 0.1, 0, "beta", 0, Kind::domain},
      {"beta k>m", 0.1, 6, "beta", 5, Kind::domain},
      {"beta p=1.5", 1.5, 1, "beta", 5, Kind::domain},
      {"beta p<0", -0.1, 1, "beta", 5, Kind::domain},
      {"beta p=NaN", kNaN, 1, "beta", 5, Kind::domain},
      {"beta p=+inf", kInf, 1, "beta", 5, Kind::domain},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.kind == Kind::invalidFamily) {
      // A try block rather than EXPECT_THROW, so the message text can be checked too.
      try {
        lamC(row.p, row.k, row.family, 0, row.m);
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& e) {
        // Both the exception type and its exact message are part of the expected behaviour.
        EXPECT_STREQ(e.what(), "Invalid family argument");
      } catch (const std::exception& e) {
        // Any other std::exception counts as a failure, not a pass.
        ADD_FAILURE() << "wrong exception: " << e.what();
      }
    } else {
      // Only the type is checked for domain errors, not the message.
      EXPECT_THROW(lamC(row.p, row.k, row.family, 0, row.m), std::domain_error);
    }
  }
}

// ---------------------------------------------------------------- idxC

TEST(IdxC, RankPerFamily) {
  struct Row {
    const char* name;
    double p;
    double lambda;
    std::string family;
    int delta;
    int m;
    double want;
    double tol;
  };
  // The expected rank is mp + lambda * sqrt(mp(1 - p)) = 5 + 2 * sqrt(4.75), about 9.36.
  const double hc = 5 + 2 * std::sqrt(4.75);
  // Worked values: simes expects delta + p / lambda, so 2 + 0.5 / 0.25 = 4; aorc expects (pm +
  // lambda * delta * (1 - p)) / (p + lambda * (1 - p)), so 2.4 / 0.6 = 4; a negative lambda gives
  // the same rank as its absolute value; beta and numerical give 1; an unknown name gives -1
  // rather than throwing, unlike lamC.
  const std::vector<Row> rows = {
      {"simes p=0.5 lambda=0.25 delta=2", 0.5, 0.25, "simes", 2, 10, 4.0, 0},
      {"simes ignores m=0", 0.5, 0.25, "simes", 2, 0, 4.0, 0},
      {"simes ignores m=1000", 0.5, 0.25, "simes", 2, 1000, 4.0, 0},
      {"SIMES", 0.03, 0.01, "SIMES", 0, 5, 3.0, kTight},
      {"simes lambda=0 gives +inf", 0.5, 0.0, "simes", 0, 5, kInf, 0},
      {"simes lambda=0 and p=0 gives NaN", 0.0, 0.0, "simes", 0, 5, kNaN, 0},
      {"aorc p=0 gives delta", 0.0, 0.3, "aorc", 3, 10, 3.0, kTight},
      {"aorc p=0 delta=0 gives 0", 0.0, 0.3, "aorc", 0, 10, 0.0, 0},
      {"aorc p=1 gives m", 1.0, 0.3, "aorc", 3, 10, 10.0, 0},
      {"aorc m=0", 0.5, 0.5, "aorc", 2, 0, 2.0 / 3, kTight},
      {"aorc main path", 0.2, 0.5, "aorc", 1, 10, (0.5 * 0.8 + 2.0) / 0.6, kTight},
      {"AORC", 1.0, 0.3, "AORC", 3, 10, 10.0, 0},
      {"Aorc", 1.0, 0.3, "Aorc", 3, 10, 10.0, 0},
      {"higher.criticism m=100 p=0.05 lambda=2", 0.05, 2.0, "higher.criticism", 0, 100, hc, kTight},
      {"higher.criticism negative lambda gives the same rank", 0.05, -2.0, "higher.criticism", 0,
       100, hc, kTight},
      {"higher.criticism ignores delta", 0.05, 2.0, "higher.criticism", 9, 100, hc, kTight},
      {"higher.criticism p=0 gives 0", 0.0, 3.0, "higher.criticism", 0, 100, 0.0, 0},
      {"higher.criticism p=1 gives m", 1.0, 3.0, "higher.criticism", 0, 100, 100.0, 0},
      {"higher.criticism m=0 gives 0", 0.4, 3.0, "higher.criticism", 0, 0, 0.0, 0},
      {"higher.criticism p>1 gives NaN", 1.5, 1.0, "higher.criticism", 0, 4, kNaN, 0},
      {"beta", 0.3, 0.2, "beta", 1, 5, 1.0, 0},
      {"beta with NaN inputs", kNaN, kNaN, "beta", -4, 0, 1.0, 0},
      {"Beta", 0.3, 0.2, "Beta", 1, 5, 1.0, 0},
      {"numerical", 0.3, 0.2, "numerical", 1, 5, 1.0, 0},
      {"numerical with NaN inputs", kNaN, kNaN, "numerical", 3, -2, 1.0, 0},
      {"unknown: empty name", 0.3, 0.2, "", 0, 5, -1.0, 0},
      {"unknown: trailing blank", 0.3, 0.2, "simes ", 0, 5, -1.0, 0},
      {"unknown: blank for the full stop", 0.3, 0.2, "higher criticism", 0, 5, -1.0, 0},
      {"unknown: NaN inputs", kNaN, kNaN, "bonferroni", 0, 5, -1.0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Delta and m are passed unchanged, including the negative and NaN values some rows use.
    EXPECT_TRUE(Matches(idxC(row.p, row.lambda, row.family, row.delta, row.m), row.want, row.tol));
  }
}

}  // namespace
