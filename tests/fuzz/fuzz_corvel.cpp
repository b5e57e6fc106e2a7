// libFuzzer target for the core. Arbitrary bytes become one small problem --
// a p-value matrix, a family name, delta and alpha -- that is prepared once
// and then asked about several sets of interest: sets given explicitly and
// the sets of a vector of cluster labels (one set per distinct label), each
// searched with the plain and the sharper search, with a budget that stops
// the search and then with a larger one that lets most searches of this size
// finish, once more after an interrupt that abandons a search part way, on a
// second preparation with the other thread count, and through Corvel(). Every input must end in
// results or in a C++ exception derived from std::exception (or the
// interrupt's own); a crash, a sanitizer report, a hang or an exception of
// any other type is a fault.
//
// On the inputs that pass the checks of the R functions (p-values in [0, 1],
// at least one row, a registered family in lower case, delta >= 0, alpha in
// [0, 1)), preparation and every search of a valid set (non-empty, distinct
// columns in 1..m) with budget >= 0 must succeed, and
//   - 0 <= TD <= TD_heuristic <= |S| and iter <= budget;
//   - when not wide, against closed testing by enumeration of all 2^m - 1 sets
//     with lambdas from a plain walk of every row: TD <= the closed-testing
//     value <= TD_heuristic, with equality when TD == TD_heuristic or when
//     the queue was emptied; the prepared row minima, lambda and every
//     recalibrated lambda equal the plain walk's values;
//   - the row orders are the stable ascending orders of the rows;
//   - a search gives what the same search gives on a fresh preparation
//     (Corvel() for the plain one), whatever earlier searches, budget-limited
//     or interrupted ones included, left in the memo of recalibrations, and
//     whatever the thread count of the preparation or of the search;
//   - an interrupted preparation or search throws the interrupt itself, and
//     an interrupted search that does not reach the interrupt's turn returns
//     the uninterrupted result.
// Outside that domain only the absence of faults is checked. P and budget
// passed to Corvel() must come back unchanged.
//
// Byte layout (missing bytes read as 0):
//   flags: bit 0 threads (1, or 2 when set; the second preparation gets the
//     other count), bit 1 wide, bit 2 labels present, bit 3 the searches with
//     the full budget are sharp;
//   B = byte % 5 rows; m = byte % 7 columns, or 64 + byte % 5 when wide;
//   family = kFamilies[byte % N]; delta (see offset()); alpha (see level());
//   the values: B * m of them (see value()), or, when wide, a period
//     q = 1 + byte % 16 and B * q values that repeat along each row (every
//     row is ordered by the radix sort and full of ties);
//   k = byte % 4 explicit sets, each |S| = byte % 12 then one byte per entry
//     (see index());
//   when labels are present, one label byte per column (period q when wide):
//     byte % 5, where 4 puts the column in no set;
//   an interrupt byte for a preparation abandoned at check byte % 4 (0: none);
//   per set, in order (explicit sets, then labels in ascending order): a
//     budget byte (byte % 16 - 2, or byte % 8 - 2 when wide; the full budget
//     is 24, or 8 when wide) and an interrupt byte (byte % 48: the check at
//     which a search with the full budget is abandoned; 0: none).
// At most 2 sets are searched (1 when wide).
#include "Corvel.h"
#include "internal.h"

#include <RInside.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Eight raw bytes as a double: any bit pattern, signalling NaNs and
  // subnormals included.
  double raw_double() {
    std::uint8_t bytes[sizeof(double)];
    for (std::uint8_t& b : bytes) b = byte();
    double value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInfinity = std::numeric_limits<double>::infinity();

// A p-value: 0..199 a grid of 1/199 over [0, 1] (so that ties are common),
// 200..254 special values, 255 the next eight bytes as they are.
double value(Reader& in) {
  static const double kSpecial[] = {
      0.0,  -0.0, 1.0,  kNaN, kInfinity, -kInfinity, -0.5, 1.5, 2.0, -1e-300,
      1e-300, 4.9e-324, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
      std::nextafter(1.0, 2.0), std::nextafter(0.0, -1.0), std::nextafter(1.0, 0.0),
      0.05, 1e-12, 1e300, NA_REAL};
  const std::uint8_t b = in.byte();
  if (b < 200) return static_cast<double>(b) / 199.0;
  if (b == 255) return in.raw_double();
  return kSpecial[(b - 200) % (sizeof kSpecial / sizeof kSpecial[0])];
}

// An entry of S: mostly -3..m+3 (out of range on both sides of 1..m, and
// repeats), sometimes the extremes of int and R's NA.
int index(Reader& in, int m) {
  const std::uint8_t b = in.byte();
  switch (b) {
    case 250: return NA_INTEGER;
    case 251: return std::numeric_limits<int>::max();
    case 252: return std::numeric_limits<int>::min() + 1;
    default: return static_cast<int>(b % (m + 7)) - 3;
  }
}

int offset(Reader& in) {
  const std::uint8_t b = in.byte();
  switch (b) {
    case 250: return NA_INTEGER;
    case 251: return std::numeric_limits<int>::max();
    case 252: return std::numeric_limits<int>::max() - 1;
    default: return static_cast<int>(b % 12) - 2;
  }
}

double level(Reader& in) {
  static const double kLevels[] = {
      0.05, 0.1, 0.2, 0.0, 0.5, 0.9, std::nextafter(1.0, 0.0), 1.0, -0.05, kNaN, kInfinity,
      -kInfinity, 1e-300, 1.0 / 3.0, 0.25, 0.75, 1.5, -0.0};
  const std::uint8_t b = in.byte();
  if (b == 255) return in.raw_double();
  return kLevels[b % (sizeof kLevels / sizeof kLevels[0])];
}

const std::string kFamilies[] = {
    "simes", "aorc", "beta", "higher.criticism", "numerical",
    "Simes", "AORC", "Beta", "HIGHER.CRITICISM", "Numerical",
    "", "unknown", "simes ", std::string("simes\0", 6), "higher_criticism", "bet"};
const std::size_t kRegistered = 5;

// What an interrupt throws: deliberately not a std::exception, as R's own
// unwinding is not one either.
struct Stop {};

// An interrupt check that throws Stop at its k-th call (never for k = 0).
struct StopAt {
  explicit StopAt(int k) : at(k) {}
  int at;
  int calls = 0;
  Interrupt check() {
    return [this]() {
      if (++calls == at) throw Stop();
    };
  }
};

std::string context;  // what the input is, for the message of a fault

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_corvel: %s\n  (%s)\n", what.c_str(), context.c_str());
  std::abort();
}

std::string describe(const SearchOutcome& o) {
  std::ostringstream s;
  s << "TD " << o.td << ", TD_heuristic " << o.heurBest << ", iter " << o.iter << ", queue "
    << o.queue;
  return s.str();
}

bool same(const SearchOutcome& a, const SearchOutcome& b) {
  return a.td == b.td && a.heurBest == b.heurBest && a.iter == b.iter && a.queue == b.queue;
}

void expect_same(const SearchOutcome& got, const SearchOutcome& want, const std::string& what) {
  if (!same(got, want)) fail(what + ": " + describe(got) + " against " + describe(want));
}

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

SearchOutcome corvel_outcome(arma::mat& P, const std::vector<int>& S, int budget,
                             const std::string& family, int delta, double alpha) {
  const arma::mat saved = P;
  const int budgetIn = budget;
  const Rcpp::List out = Corvel(P, S, budget, family, delta, alpha);
  // The routine takes P and budget by reference and must leave them alone
  // (compared bit for bit, so that NaNs compare too).
  if (budget != budgetIn ||
      (P.n_elem > 0 && std::memcmp(P.memptr(), saved.memptr(), P.n_elem * sizeof(double)) != 0))
    fail("Corvel() changed its arguments P or budget");
  return {static_cast<double>(Rcpp::as<int>(out["TD"])),
          static_cast<double>(Rcpp::as<int>(out["TD_heuristic"])), Rcpp::as<int>(out["iter"]),
          Rcpp::as<int>(out["Queue"])};
}

// ---- Closed testing by enumeration, for the narrow problems ----

// The least lambda of row b over the ranks delta+1..R of its values in the
// set `mask` (R = |J| hypotheses in the curve), from a plain walk; a NaN is
// never the least.
double plain_row_min(const arma::mat& P, arma::uword b, unsigned mask, const std::string& family,
                     int delta) {
  std::vector<double> x;
  for (arma::uword j = 0; j < P.n_cols; ++j)
    if ((mask >> j) & 1u) x.push_back(P(b, j));
  std::sort(x.begin(), x.end());
  const int R = static_cast<int>(x.size());
  double L = kInfinity;
  for (std::int64_t k = std::int64_t{delta} + 1; k <= R; ++k) {
    const double v = lamC(x[k - 1], static_cast<int>(k), family, delta, R);
    if (v < L) L = v;
  }
  return L;
}

// The calibrated lambda of the hypotheses in `mask` by the definition: of
// the row minima, the one at position floor(B alpha).
double plain_lambda(const arma::mat& P, unsigned mask, const std::string& family, int delta,
                    double alpha) {
  std::vector<double> minima(P.n_rows);
  for (arma::uword b = 0; b < P.n_rows; ++b) minima[b] = plain_row_min(P, b, mask, family, delta);
  std::sort(minima.begin(), minima.end());
  return minima[static_cast<std::size_t>(std::floor(P.n_rows * alpha))];
}

// rejected[mask] for every non-empty set of hypotheses, each with its lambda
// from plain_lambda; the core's lambdas are checked against the same values.
std::vector<char> closed_testing(const Prepared& problem) {
  const arma::mat& P = problem.P;
  const int m = static_cast<int>(P.n_cols);
  const unsigned all = (1u << m) - 1;
  std::vector<char> rejected(all + 1, 1);
  for (unsigned mask = 1; mask <= all; ++mask) {
    std::vector<int> J, comp;
    for (int k = 1; k <= m; ++k) ((mask >> (k - 1)) & 1u ? J : comp).push_back(k);
    const double lambda = plain_lambda(P, mask, problem.family, problem.delta, problem.alpha);
    // With delta >= |J| every critical value is 0 whatever lambda is (and
    // "simes" then recalibrates with a lower offset).
    if (static_cast<std::size_t>(problem.delta) < J.size()) {
      const double core =
          comp.empty() ? problem.lambda
                       : recalibrated_lambda(problem.minL, comp, problem.alpha, P, problem.orders,
                                             problem.family, problem.delta, Interrupt(),
                                             problem.threads);
      if (!same_value(core, lambda)) {
        std::ostringstream s;
        s << "lambda of set mask " << mask << ": " << core << " against " << lambda;
        fail(s.str());
      }
    }
    const std::vector<double> c = criticalvaluesC(J, lambda, problem.family, problem.delta);
    std::vector<double> p;
    for (int k : J) p.push_back(problem.obs[k - 1]);
    std::sort(p.begin(), p.end());
    bool any = false;
    for (std::size_t i = 0; i < p.size(); ++i) any = any || c[i] >= p[i];
    rejected[mask] = any;
  }
  return rejected;
}

int closed_testing_td(const std::vector<char>& rejected, const std::vector<int>& S) {
  int best = static_cast<int>(S.size());
  for (unsigned mask = 1; mask < rejected.size(); ++mask) {
    if (rejected[mask]) continue;
    int outside = 0;
    for (int s : S) outside += (mask >> (s - 1)) & 1u ? 0 : 1;
    best = std::min(best, outside);
  }
  return best;
}

// ---- Checks of one prepared record ----

void check_record(const Prepared& problem) {
  const arma::mat& P = problem.P;
  const arma::uword m = P.n_cols;
  for (arma::uword b = 0; b < P.n_rows; ++b) {
    std::vector<arma::uword> order(m);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](arma::uword i, arma::uword j) { return P(b, i) < P(b, j); });
    for (arma::uword k = 0; k < m; ++k)
      if (problem.orders(k, b) != order[k]) fail("row " + std::to_string(b) + " misordered");
  }
  if (m <= 8) {  // a narrow problem
    const unsigned all = (1u << m) - 1;
    for (arma::uword b = 0; b < P.n_rows; ++b) {
      const double want = plain_row_min(P, b, all, problem.family, problem.delta);
      if (!same_value(problem.minL[b], want)) {
        std::ostringstream s;
        s << "row minimum " << b << ": " << problem.minL[b] << " against " << want;
        fail(s.str());
      }
    }
  }
}

void expect_same_record(const Prepared& a, const Prepared& b, const std::string& what) {
  bool equal = a.orders.n_rows == b.orders.n_rows && a.orders.n_cols == b.orders.n_cols &&
               arma::all(arma::vectorise(a.orders == b.orders)) &&
               a.minL.size() == b.minL.size() && same_value(a.lambda, b.lambda);
  for (std::size_t i = 0; equal && i < a.minL.size(); ++i)
    equal = same_value(a.minL[i], b.minL[i]);
  if (!equal) fail(what + ": the prepared records differ");
}

// `truth` < 0: not known.
void expect_bound(const SearchOutcome& o, const std::vector<int>& S, int budget, int truth,
                  const std::string& what) {
  const double size = static_cast<double>(S.size());
  const bool whole = o.td == std::floor(o.td) && o.heurBest == std::floor(o.heurBest);
  if (!(whole && 0 <= o.td && o.td <= o.heurBest && o.heurBest <= size &&
        o.iter >= 0 &&
        o.iter <= budget && o.queue >= 0))
    fail(what + ": not a bound: " + describe(o) + ", |S| " + std::to_string(S.size()) +
         ", budget " + std::to_string(budget));
  if (truth < 0) return;
  const bool exact = o.td == o.heurBest || (budget != 0 && o.queue == 0);
  if (o.td > truth || o.heurBest < truth || (exact && o.td != truth))
    fail(what + ": " + describe(o) + " against closed testing " + std::to_string(truth) +
         ", budget " + std::to_string(budget));
}

bool valid_set(const std::vector<int>& S, int m) {
  if (S.empty()) return false;
  for (int s : S)
    if (s < 1 || s > m) return false;
  return std::set<int>(S.begin(), S.end()).size() == S.size();
}

std::string set_name(const std::vector<int>& S) {
  std::string name = "{";
  for (std::size_t i = 0; i < S.size(); ++i) name += (i ? "," : "") + std::to_string(S[i]);
  return name + "}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // One embedded R for the whole run: Corvel() builds an R list and the
  // beta family calls R's math library. R sees none of the fuzzer's flags.
  static RInside* R = new RInside(0, nullptr);
  (void)R;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t flags = in.byte();
  const int threads = 1 + (flags & 1), otherThreads = 3 - threads;
  const bool wide = flags & 2, labelled = flags & 4, sharpStops = flags & 8;
  const arma::uword B = in.byte() % 5;
  const arma::uword m = wide ? 64 + in.byte() % 5 : in.byte() % 7;
  const std::size_t familyAt = in.byte() % (sizeof kFamilies / sizeof kFamilies[0]);
  const std::string& family = kFamilies[familyAt];
  const int delta = offset(in);
  const double alpha = level(in);
  arma::mat P(B, m);
  const arma::uword period = wide ? 1 + in.byte() % 16 : m;
  for (arma::uword b = 0; b < B; ++b)
    for (arma::uword j = 0; j < period; ++j) P(b, j) = value(in);
  for (arma::uword j = period; B > 0 && j < m; ++j) P.col(j) = P.col(j % period);

  std::vector<std::vector<int>> sets(in.byte() % 4);
  for (std::vector<int>& S : sets) {
    S.resize(in.byte() % 12);
    for (int& s : S) s = index(in, static_cast<int>(m));
  }
  if (labelled) {
    std::vector<int> label(m);
    for (arma::uword j = 0; j < period; ++j) label[j] = in.byte() % 5;
    for (arma::uword j = period; j < m; ++j) label[j] = label[j % period];
    std::map<int, std::vector<int>> members;
    for (arma::uword j = 0; j < m; ++j)
      if (label[j] != 4) members[label[j]].push_back(static_cast<int>(j) + 1);
    for (const auto& entry : members) sets.push_back(entry.second);
  }
  // Each set costs a dozen searches.
  sets.resize(std::min<std::size_t>(sets.size(), wide ? 1 : 2));

  std::ostringstream what;
  what << "B " << B << ", m " << m << ", family \"" << family << "\", delta " << delta
       << ", alpha " << alpha << ", threads " << threads;
  context = what.str();

  bool checked = familyAt < kRegistered && B >= 1 && delta >= 0 && std::isfinite(alpha) &&
                 alpha >= 0 && alpha < 1;
  for (double p : P) checked = checked && p >= 0.0 && p <= 1.0;
  const int big = wide ? 8 : 24;

  // A preparation abandoned at its k-th interrupt check throws the interrupt
  // and nothing else, or finishes when it checks fewer times.
  if (const int k = in.byte() % 4) {
    try {
      StopAt stop(k);
      std::unique_ptr<Prepared> abandoned =
          prepare(P, family, delta, alpha, stop.check(), threads);
    } catch (const Stop&) {
    } catch (const std::exception&) {
      if (checked) fail("an interrupted preparation threw something else than the interrupt");
    }
  }
  // The record under test, one on the other thread count, and one whose memo
  // is emptied before each search, which then runs as on a fresh record.
  std::unique_ptr<Prepared> problem, other, reference;
  try {
    problem = prepare(P, family, delta, alpha, Interrupt(), threads);
    other = prepare(P, family, delta, alpha, Interrupt(), otherThreads);
    reference = prepare(P, family, delta, alpha, Interrupt(), threads);
  } catch (const std::exception& e) {
    if (checked) fail(std::string("preparation failed: ") + e.what());
    // Rejected: the entry point must reject it too, whatever the set.
    for (std::vector<int>& S : sets) {
      int budget = static_cast<int>(in.byte() % 16) - 2;
      try {
        corvel_outcome(P, S, budget, family, delta, alpha);
      } catch (const std::exception&) {
      }
    }
    return 0;
  }
  if (checked) {
    check_record(*problem);
    expect_same_record(*problem, *other, "threads 1 and 2");
  }
  const std::vector<char> rejected =
      checked && !wide ? closed_testing(*problem) : std::vector<char>();
  const auto as_fresh = [&](const std::vector<int>& S, int budget, bool sharp) {
    reference->cache.clear();
    return search(*reference, S, budget, Interrupt(), sharp);
  };

  for (const std::vector<int>& S : sets) {
    const int budget =
        wide ? static_cast<int>(in.byte() % 8) - 2 : static_cast<int>(in.byte() % 16) - 2;
    const int stopAt = in.byte() % 48;
    context = what.str() + ", S " + set_name(S) + ", budget " + std::to_string(budget) +
              ", interrupt at " + std::to_string(stopAt);
    const bool bounded = checked && valid_set(S, static_cast<int>(m));
    if (!bounded || budget < 0) {
      // Only the absence of faults; the record must stay usable.
      for (bool sharp : {false, true}) {
        try {
          search(*problem, S, budget, Interrupt(), sharp);
        } catch (const std::exception&) {
        }
      }
      try {
        int b = budget;
        corvel_outcome(P, S, b, family, delta, alpha);
      } catch (const std::exception&) {
      }
      continue;
    }
    const int truth = rejected.empty() ? -1 : closed_testing_td(rejected, S);
    try {
      // The results the searches must give, as on a fresh record.
      const SearchOutcome plain = corvel_outcome(P, S, budget, family, delta, alpha);
      const SearchOutcome sharp = as_fresh(S, budget, true);
      const SearchOutcome full = as_fresh(S, big, sharpStops);
      expect_bound(plain, S, budget, truth, "plain search");
      expect_bound(sharp, S, budget, truth, "sharp search");
      expect_bound(full, S, big, truth,
                   sharpStops ? "sharp search, in full" : "plain search, in full");

      // Stopped by the budget, and again (the memo now holds what the first
      // search recalibrated).
      expect_same(search(*problem, S, budget, Interrupt()), plain, "plain search");
      expect_same(search(*problem, S, budget, Interrupt()), plain, "plain search, again");
      expect_same(search(*problem, S, budget, Interrupt(), true), sharp, "sharp search");
      expect_same(search(*other, S, budget, Interrupt()), plain, "other thread count");

      // Abandoned at its stopAt-th interrupt check, on the other thread
      // count; then resumed, that is searched again in full.
      if (stopAt > 0) {
        StopAt stop(stopAt);
        problem->threads = otherThreads;
        try {
          const SearchOutcome o = search(*problem, S, big, stop.check(), sharpStops);
          expect_same(o, full, "a search that was not interrupted");
        } catch (const Stop&) {
        }
        problem->threads = threads;
      }
      expect_same(search(*problem, S, big, Interrupt(), sharpStops), full,
                  "a search after a stopped one");
    } catch (const std::exception& e) {
      fail(std::string("a search failed: ") + e.what());
    }
  }
  return 0;
}
