// Ordering: per row of P, the columns in ascending order of p-value.
#include "internal.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

// Sorts every row of P and hands each (row, rank, column) to `store`. Rows
// are taken a few at a time: in a column-major matrix the entries of
// neighbouring rows share cache lines, so a block is read column by column.
// Sorting (p-value, column) pairs by p-value makes the same comparisons and
// moves as sorting the column numbers by their p-values, so ties end up in the
// same order; the pairs only spare the indirect look-ups.
template <typename Store>
static void sort_rows(const arma::mat& P, Store store, const Interrupt& poll) {
  using Entry = std::pair<double, arma::uword>;
  const arma::uword B = P.n_rows, m = P.n_cols;
  const arma::uword block = std::min<arma::uword>(8, B);
  std::vector<std::vector<Entry>> entries(block, std::vector<Entry>(m));
  for (arma::uword b0 = 0; b0 < B; b0 += block) {
    if (poll) poll();
    const arma::uword rows = std::min(block, B - b0);
    for (arma::uword j = 0; j < m; ++j)
      for (arma::uword r = 0; r < rows; ++r) entries[r][j] = {P.at(b0 + r, j), j};
    for (arma::uword r = 0; r < rows; ++r)
      std::sort(entries[r].begin(), entries[r].end(),
                [](const Entry& a, const Entry& c) { return a.first < c.first; });
    for (arma::uword k = 0; k < m; ++k)
      for (arma::uword r = 0; r < rows; ++r) store(b0 + r, k, entries[r][k].second);
  }
}

arma::mat getorder(const arma::mat& P) {
  arma::mat Pord(P.n_rows, P.n_cols, arma::fill::zeros);
  sort_rows(
      P,
      [&Pord](arma::uword b, arma::uword k, arma::uword column) {
        Pord.at(b, k) = static_cast<double>(column);
      },
      Interrupt());
  return Pord;
}

RowOrders row_orders(const arma::mat& P, const Interrupt& poll) {
  RowOrders orders(P.n_cols, P.n_rows);
  sort_rows(
      P,
      [&orders](arma::uword b, arma::uword k, arma::uword column) { orders.at(k, b) = column; },
      poll);
  return orders;
}

// Row 0 of P, read element by element: a matrix without columns has no
// memory, and a row view of it would be formed through a null pointer.
std::vector<double> observed_row(const arma::mat& P) {
  if (P.n_rows == 0) throw std::out_of_range("Mat::row(): index out of bounds");
  std::vector<double> obs(P.n_cols);
  for (arma::uword j = 0; j < P.n_cols; ++j) obs[j] = P.at(0, j);
  return obs;
}
