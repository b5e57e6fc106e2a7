// Ordering: per row of P, the columns in ascending order of p-value, ties
// in ascending column order.
#include "Corvel.h"
#include "internal.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cmath>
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

// ---- The compact store ----

// The bit pattern of a float, and the float of a bit pattern.
static std::uint32_t float_bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
static float bits_float(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// round_up_to_float as bits, inlined into the store's row loop.
static inline std::uint32_t rounded_bits(double p) {
  if (p == 0) return 0;  // -0.0 too: the store holds +0
  const float f = static_cast<float>(p);
  std::uint32_t u = float_bits(f);
  // The next float up of a non-negative float is the next bit pattern.
  if (static_cast<double>(f) < p) ++u;
  return f < FLT_MIN ? float_bits(FLT_MIN) : u;
}

float round_up_to_float(double p) { return bits_float(rounded_bits(p)); }

// The rows of one item of a block, rounded, as the bit patterns of their
// floats: row r at r * m.
struct CompactSpace {
  std::vector<std::uint32_t> rows;
  RowSortSpace sort;
};

// Sorts one rounded row (bit patterns) as sort_row sorts the row of
// doubles it stands for: the bit patterns of non-negative floats order as
// their values, and hold their 32 bits in the radix sort's three lowest
// digits, so its passes over the others are skipped. The sorted bit
// patterns are left in w.keys, the columns in w.cols.
static void sort_rounded_row(RowSortSpace& w, const std::uint32_t* row, arma::uword m, bool radix) {
  w.keys.resize(m);
  w.cols.resize(m);
  if (radix) {
    for (arma::uword j = 0; j < m; ++j) {
      w.keys[j] = row[j];
      w.cols[j] = j;
    }
    radix_sort(w, m);
    return;
  }
  w.pairs.resize(m);
  for (arma::uword j = 0; j < m; ++j) w.pairs[j] = {static_cast<double>(bits_float(row[j])), j};
  std::sort(w.pairs.begin(), w.pairs.end(),
            [](const std::pair<double, arma::uword>& a, const std::pair<double, arma::uword>& c) {
              return a.first < c.first || (a.first == c.first && a.second < c.second);
            });
  for (arma::uword pos = 0; pos < m; ++pos) {
    w.cols[pos] = w.pairs[pos].second;
    w.keys[pos] = row[w.cols[pos]];
  }
}

// Whether the first `count` rows of `block` hold a NaN, and a value outside
// [0, 1], in one pass shared among `threads` threads.
static void scan_rows(const arma::mat& block, arma::uword count, int threads, const Interrupt& poll,
                      bool& nan, bool& outside) {
  struct NoSpace {};
  const int parts = static_cast<int>(block.n_cols == 0 ? 0 : std::min<arma::uword>(block.n_cols, 64));
  std::vector<char> nans(static_cast<std::size_t>(parts), 0), outsides(nans);
  watched_for<NoSpace>(parts, threads, poll, [&](NoSpace&, int part, const Interrupt&) {
    const std::size_t n = block.n_cols;
    const arma::uword from = static_cast<arma::uword>(n * static_cast<std::size_t>(part) / parts);
    const arma::uword to = static_cast<arma::uword>(n * static_cast<std::size_t>(part + 1) / parts);
    bool anyNan = false, anyOutside = false;
    for (arma::uword j = from; j < to; ++j) {
      const double* column = block.colptr(j);
      for (arma::uword r = 0; r < count; ++r) {
        anyNan |= std::isnan(column[r]);
        anyOutside |= (column[r] < 0) | (column[r] > 1);
      }
    }
    nans[part] = anyNan;
    outsides[part] = anyOutside;
  });
  nan = std::find(nans.begin(), nans.end(), 1) != nans.end();
  outside = std::find(outsides.begin(), outsides.end(), 1) != outsides.end();
}

void compact_rows(const arma::mat& block, arma::uword count, arma::uword first, float* sorted,
                  arma::uword* orders, int threads, const Interrupt& poll) {
  // Rejected before a row is written, as the preparation of P rejects them.
  bool nan = false, outside = false;
  scan_rows(block, count, threads, poll, nan, outside);
  if (nan) throw std::invalid_argument("'P' must not contain NaN or NA values");
  if (outside) throw std::invalid_argument("'P' must hold p-values in [0, 1]");
  const arma::uword m = block.n_cols;
  if (m == 0 || count == 0) return;
  const bool radix = m >= kRadixFrom;  // as row_orders chooses for P itself
  const int items = static_cast<int>((count + kRowBlock - 1) / kRowBlock);
  watched_for<CompactSpace>(items, threads, poll, [&](CompactSpace& w, int item, const Interrupt&) {
    const arma::uword r0 = static_cast<arma::uword>(item) * kRowBlock;
    const arma::uword rows = std::min(kRowBlock, count - r0);
    w.rows.resize(rows * m);
    std::uint32_t* out = w.rows.data();
    for (arma::uword j = 0; j < m; ++j) {
      const double* column = block.colptr(j) + r0;
      for (arma::uword r = 0; r < rows; ++r) out[r * m + j] = rounded_bits(column[r]);
    }
    for (arma::uword r = 0; r < rows; ++r) {
      sort_rounded_row(w.sort, &w.rows[r * m], m, radix);
      const std::size_t at = static_cast<std::size_t>(first + r0 + r) * m;
      std::copy(w.sort.cols.begin(), w.sort.cols.end(), orders + at);
      for (arma::uword pos = 0; pos < m; ++pos)
        sorted[at + pos] = bits_float(static_cast<std::uint32_t>(w.sort.keys[pos]));
    }
  });
}

// Whether column b of a compact store is one that compact_rows writes; `seen`
// holds m flags, all clear, and is left so.
static bool compact_column(const float* values, const arma::uword* columns, arma::uword m,
                           std::vector<char>& seen) {
  bool ok = true;
  for (arma::uword pos = 0; pos < m && ok; ++pos) {
    const arma::uword j = columns[pos];
    const float v = values[pos];
    ok = j < m && !seen[j] && v >= 0 && v <= 1 &&
         (pos == 0 || values[pos - 1] < v || (values[pos - 1] == v && columns[pos - 1] < j));
    if (ok) seen[j] = 1;
  }
  for (arma::uword pos = 0; pos < m; ++pos)
    if (columns[pos] < m) seen[columns[pos]] = 0;
  return ok;
}

void check_compact(const float* sorted, const arma::uword* orders, arma::uword B, arma::uword m,
                   int threads, const Interrupt& poll) {
  struct Flags {
    std::vector<char> seen;
  };
  std::vector<char> bad(B, 0);
  watched_for<Flags>(static_cast<int>(B), threads, poll, [&](Flags& w, int b, const Interrupt&) {
    w.seen.resize(m, 0);
    const std::size_t at = static_cast<std::size_t>(b) * m;
    bad[b] = !compact_column(sorted + at, orders + at, m, w.seen);
  });
  const auto first = std::find(bad.begin(), bad.end(), 1);
  if (first != bad.end())
    throw std::invalid_argument(
        "the stored rows of the fit are damaged: row " + std::to_string(first - bad.begin() + 1) +
        " is not a row in ascending order with each column once; make the fit again from P");
}

// Row 0 of P, read element by element: a matrix without columns has no
// memory, and a row view of it would be formed through a null pointer.
std::vector<double> observed_row(const arma::mat& P) {
  if (P.n_rows == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  std::vector<double> obs(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) obs[j] = P.at(0, j);
  return obs;
}

std::vector<double> observed_row(const RowStore& P, const RowOrders& orders) {
  std::vector<double> obs(P.n_cols);
  const auto order = order_row(orders, 0);
  for (arma::uword pos = 0; pos < P.n_cols; ++pos) obs[order[pos]] = P.at(0, pos, order[pos]);
  return obs;
}

}  // namespace corvel
