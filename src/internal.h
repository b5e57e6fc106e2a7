#ifndef CORVEL_INTERNAL_H
#define CORVEL_INTERNAL_H

// Pieces shared by the source files of the core that are not part of what
// the core exports: the matched family, the two layouts of row orders, and
// the calibration and search steps that both layouts go through.
#include "Corvel.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

static const double kInf = std::numeric_limits<double>::infinity();

// ---- Families ----

enum class Family { simes, aorc, beta, higher_criticism, numerical, unknown };

Family match_family(const std::string& family);

// The fast calibration paths are taken for the exact lower-case name only;
// other spellings go through the general rule and give the same numbers.
inline bool is_exact_simes(const std::string& family) { return family == "simes"; }

// lamC and idxC with the family already matched, so that loops over a row
// match the name once; an unregistered name fails in lambda_of as in lamC.
double lambda_of(Family family, double p, int k, int delta, int m);
double rank_of(Family family, double p, double lambda, int delta, int m);

// A floor or ceiling taken as a 32-bit rank; false when it does not fit.
bool as_int_rank(double whole, int& rank);

// ---- Index sets ----

// Membership in a set of indices, linear in its size.
std::function<bool(int)> member_test(const std::vector<int>& values);

// Flags over 1..m of the hypotheses in `drop`; an index outside 1..m throws.
std::vector<bool> membership(const std::vector<int>& drop, int m);

// ---- Row orders ----

// The exported functions take Pord, the B x m matrix of doubles; the search
// keeps the same orders as RowOrders (see Corvel.h).
inline arma::uword order_at(const arma::mat& Pord, arma::uword b, arma::uword pos) {
  return static_cast<arma::uword>(Pord.at(b, pos));
}
inline arma::uword order_at(const RowOrders& orders, arma::uword b, arma::uword pos) {
  return orders.at(pos, b);
}
inline arma::uword order_rows(const arma::mat& Pord) { return Pord.n_rows; }
inline arma::uword order_rows(const RowOrders& orders) { return orders.n_cols; }

RowOrders row_orders(const arma::mat& P, const Interrupt& poll);

// Row 0 of P; a matrix without rows is a bounds error.
std::vector<double> observed_row(const arma::mat& P);

// ---- Calibration ----

// 0-based position of the calibrated lambda among the B sorted row minima.
int calibration_position(int B, double alpha);

// Calibrated lambda when no hypothesis is left out: the sorted row minima at d.
double calibrated_lambda(const std::vector<double>& minL, double alpha, int B);

// Defined for Order = arma::mat and Order = RowOrders.
template <typename Order>
std::vector<double> row_minima(const arma::mat& P, const Order& ord, const std::string& family,
                               int delta, const Interrupt& poll);

template <typename Order>
double recalibrated_lambda(const std::vector<double>& minL, const std::vector<int>& drop,
                           double alpha, const arma::mat& P, const Order& ord,
                           const std::string& family, int delta, const Interrupt& poll);

// ---- Entry checks ----

// Rejects an entry of a set of interest outside 1..m, naming it.
void check_set(const std::vector<int>& S, int m);

// The result list of a search: "TD", "TD_heuristic", "TDP", "iter", "Queue".
Rcpp::List search_list(const SearchOutcome& out, std::size_t sizeS);

#endif
