// libFuzzer target for the package's entry point. Arbitrary bytes become a
// small problem -- a p-value matrix, a set of interest, a budget, a family
// name, delta and alpha -- that goes to Corvel(), which checks its inputs
// before computing. Every input must end in a result or in a C++ exception
// derived from std::exception; a crash, a sanitizer report, a hang or an
// exception of any other type is a fault.
//
// On inputs that pass the checks of the R function corvel() (p-values in
// [0, 1], S a non-empty set of distinct columns, a registered family,
// budget >= 0) the result must moreover be a bound: 0 <= TD <= TD_heuristic
// <= |S|, and at most `budget` iterations.
//
// Byte layout (missing bytes read as 0):
//   B = byte % 7 rows, m = byte % 9 columns, then B * m values (a byte each;
//   see value()), |S| = byte % 12 then one byte per entry (see index()),
//   budget = byte % 64 - 8, family = kFamilies[byte % N], delta (see
//   offset()), alpha (see level()).
#include "Corvel.h"

#include <RInside.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <set>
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
const double kInf = std::numeric_limits<double>::infinity();

// A p-value: 0..199 a grid of 1/199 over [0, 1] (so that ties are common),
// 200..254 special values, 255 the next eight bytes as they are.
double value(Reader& in) {
  static const double kSpecial[] = {
      0.0,  -0.0, 1.0,  kNaN, kInf, -kInf, -0.5, 1.5, 2.0, -1e-300,
      1e-300, 4.9e-324, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
      std::nextafter(1.0, 2.0), std::nextafter(0.0, -1.0), std::nextafter(1.0, 0.0),
      0.05, 1e-12, 1e300, NA_REAL};
  const std::uint8_t b = in.byte();
  if (b < 200) return static_cast<double>(b) / 199.0;
  if (b == 255) return in.raw_double();
  return kSpecial[(b - 200) % (sizeof kSpecial / sizeof kSpecial[0])];
}

// An entry of S: mostly -3..12 (out of range on both sides of 1..m, and
// repeats), sometimes the extremes of int and R's NA.
int index(Reader& in) {
  const std::uint8_t b = in.byte();
  switch (b) {
    case 250: return NA_INTEGER;
    case 251: return std::numeric_limits<int>::max();
    case 252: return std::numeric_limits<int>::min() + 1;
    default: return static_cast<int>(b % 16) - 3;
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
      0.05, 0.1, 0.2, 0.0, 0.5, 0.9, std::nextafter(1.0, 0.0), 1.0, -0.05, kNaN, kInf, -kInf,
      1e-300, 1.0 / 3.0, 0.25, 0.75, 1.5, -0.0};
  const std::uint8_t b = in.byte();
  if (b == 255) return in.raw_double();
  return kLevels[b % (sizeof kLevels / sizeof kLevels[0])];
}

const std::string kFamilies[] = {
    "simes", "aorc", "beta", "higher.criticism", "numerical",
    "Simes", "AORC", "Beta", "HIGHER.CRITICISM", "Numerical",
    "", "unknown", "simes ", std::string("simes\0", 6), "higher_criticism", "bet"};
const std::size_t kRegistered = 5;

bool in_checked_domain(const arma::mat& P, const std::vector<int>& S, int budget,
                       std::size_t family) {
  if (family >= kRegistered || budget < 0 || S.empty() || P.n_rows == 0) return false;
  for (double p : P)
    if (!(p >= 0.0 && p <= 1.0)) return false;
  return std::set<int>(S.begin(), S.end()).size() == S.size();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_corvel: %s\n", what.c_str());
  std::abort();
}

int as_int(const Rcpp::List& out, const char* name) { return Rcpp::as<int>(out[name]); }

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
  const arma::uword B = in.byte() % 7, m = in.byte() % 9;
  arma::mat P(B, m);
  for (arma::uword b = 0; b < B; ++b)
    for (arma::uword j = 0; j < m; ++j) P(b, j) = value(in);
  std::vector<int> S(in.byte() % 12);
  for (int& s : S) s = index(in);
  int budget = static_cast<int>(in.byte() % 64) - 8;
  const std::size_t family = in.byte() % (sizeof kFamilies / sizeof kFamilies[0]);
  const int delta = offset(in);
  const double alpha = level(in);

  const arma::mat saved = P;
  const int budgetIn = budget;
  const bool checked = in_checked_domain(P, S, budget, family);
  try {
    const Rcpp::List out = Corvel(P, S, budget, kFamilies[family], delta, alpha);
    const int td = as_int(out, "TD"), heuristic = as_int(out, "TD_heuristic");
    const int iter = as_int(out, "iter");
    const int size = static_cast<int>(S.size());
    if (checked && !(0 <= td && td <= heuristic && heuristic <= size && iter <= budgetIn))
      fail("not a bound: TD " + std::to_string(td) + ", TD_heuristic " +
           std::to_string(heuristic) + ", |S| " + std::to_string(size) + ", iter " +
           std::to_string(iter) + ", budget " + std::to_string(budgetIn));
  } catch (const std::exception&) {
    // A clean rejection (or a failure reported as an exception).
  }
  // The routine takes P and budget by reference and must leave them alone
  // (compared bit for bit, so that NaNs compare too).
  if (budget != budgetIn || P.n_rows != saved.n_rows || P.n_cols != saved.n_cols ||
      (P.n_elem > 0 && std::memcmp(P.memptr(), saved.memptr(), P.n_elem * sizeof(double)) != 0))
    fail("the arguments P or budget were changed");
  return 0;
}
