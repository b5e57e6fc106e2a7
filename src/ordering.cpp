// Ordering: per row of P, the columns in ascending order of p-value, ties
// in ascending column order.
#include "Corvel.h"
#include "internal.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace corvel {

// ---- Stable row orders for the search ----

// The bit pattern of a p-value in [0, 1], read as an unsigned integer, orders
// like the value: the sign bit is clear, and the exponent sits above the
// fraction. -0.0 equals 0.0 but has the sign bit set, so it is keyed as 0.0.
static std::uint64_t sort_key(double p) {
  if (p == 0) p = 0.0;
  std::uint64_t key;
  std::memcpy(&key, &p, sizeof key);
  return key;
}

// Below this many columns the comparison sort is the faster one.
static const arma::uword kRadixFrom = 64;
static const int kDigitBits = 11;
static const int kDigits = 6;  // 66 bits cover the 64 of a key
static const std::uint32_t kBuckets = std::uint32_t{1} << kDigitBits;

// Per-thread work space of one row sort.
struct RowSortSpace {
  std::vector<std::uint64_t> keys, keysOut;
  std::vector<arma::uword> cols, colsOut;
  std::vector<std::uint32_t> counts;
  std::vector<std::pair<double, arma::uword>> pairs;
};

static bool in_unit_interval(double p) { return p >= 0 && p <= 1; }

// A least-significant-digit radix sort: every pass is stable, so equal keys
// keep the ascending column order they start in. A pass whose digit is the
// same for every key leaves the order as it is and is not run.
static void radix_sort(RowSortSpace& w, arma::uword m) {
  w.counts.assign(static_cast<std::size_t>(kDigits) * kBuckets, 0);
  for (arma::uword i = 0; i < m; ++i) {
    const std::uint64_t key = w.keys[i];
    for (int d = 0; d < kDigits; ++d)
      ++w.counts[d * kBuckets + ((key >> (d * kDigitBits)) & (kBuckets - 1))];
  }
  w.keysOut.resize(m);
  w.colsOut.resize(m);
  for (int d = 0; d < kDigits; ++d) {
    std::uint32_t* count = &w.counts[d * kBuckets];
    const int shift = d * kDigitBits;
    if (count[(w.keys[0] >> shift) & (kBuckets - 1)] == m) continue;
    std::uint32_t start = 0;
    for (std::uint32_t v = 0; v < kBuckets; ++v) {
      const std::uint32_t n = count[v];
      count[v] = start;
      start += n;
    }
    for (arma::uword i = 0; i < m; ++i) {
      const std::uint32_t to = count[(w.keys[i] >> shift) & (kBuckets - 1)]++;
      w.keysOut[to] = w.keys[i];
      w.colsOut[to] = w.cols[i];
    }
    w.keys.swap(w.keysOut);
    w.cols.swap(w.colsOut);
  }
}

// The comparison sort with the same result: ascending p-value, ties in
// ascending column order.
static void comparison_sort(RowSortSpace& w, const double* row, arma::uword m) {
  w.pairs.resize(m);
  for (arma::uword j = 0; j < m; ++j) w.pairs[j] = {row[j], j};
  std::sort(w.pairs.begin(), w.pairs.end(),
            [](const std::pair<double, arma::uword>& a, const std::pair<double, arma::uword>& c) {
              return a.first < c.first || (a.first == c.first && a.second < c.second);
            });
  for (arma::uword j = 0; j < m; ++j) w.cols[j] = w.pairs[j].second;
}

// The m values of one row in ascending order, ties in ascending column
// order, left in w.cols.
static void sort_row(RowSortSpace& w, const double* row, arma::uword m, bool radix) {
  w.keys.resize(m);
  w.cols.resize(m);
  bool keyed = radix;
  for (arma::uword j = 0; keyed && j < m; ++j) {
    keyed = in_unit_interval(row[j]);
    w.keys[j] = sort_key(row[j]);
    w.cols[j] = j;
  }
  if (keyed)
    radix_sort(w, m);
  else
    comparison_sort(w, row, m);
}

// Rows are copied out a block at a time: in a column-major matrix the
// entries of neighbouring rows share cache lines, so a block is read column
// by column.
static const arma::uword kRowBlock = 8;

struct RowBlockSpace {
  std::vector<double> rows;  // row r of the block at r * m
  RowSortSpace sort;
};

RowOrders stable_row_orders(const arma::mat& P, bool radix, int threads, const Interrupt& poll) {
  const arma::uword B = P.n_rows, m = P.n_cols;
  RowOrders orders(m, B);
  if (m == 0) return orders;
  const int blocks = static_cast<int>((B + kRowBlock - 1) / kRowBlock);
  // A team of helper threads sorts the blocks while the calling thread polls:
  // the orders of a large P take seconds.
  watched_for<RowBlockSpace>(blocks, threads, poll, [&](RowBlockSpace& w, int block,
                                                        const Interrupt&) {
    const arma::uword b0 = static_cast<arma::uword>(block) * kRowBlock;
    const arma::uword count = std::min(kRowBlock, B - b0);
    w.rows.resize(count * m);
    for (arma::uword j = 0; j < m; ++j)
      for (arma::uword r = 0; r < count; ++r) w.rows[r * m + j] = P.at(b0 + r, j);
    for (arma::uword r = 0; r < count; ++r) {
      sort_row(w.sort, &w.rows[r * m], m, radix);
      std::copy(w.sort.cols.begin(), w.sort.cols.end(), orders.colptr(b0 + r));
    }
  });
  return orders;
}

RowOrders row_orders(const arma::mat& P, int threads, const Interrupt& poll) {
  return stable_row_orders(P, P.n_cols >= kRadixFrom, threads, poll);
}

// Row 0 of P, read element by element: a matrix without columns has no
// memory, and a row view of it would be formed through a null pointer.
std::vector<double> observed_row(const arma::mat& P) {
  if (P.n_rows == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  std::vector<double> obs(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) obs[j] = P.at(0, j);
  return obs;
}

}  // namespace corvel
