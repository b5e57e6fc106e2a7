#ifndef CORVEL_PVALUES_H
#define CORVEL_PVALUES_H

// P from data: the t statistics of one coefficient of a linear model for a
// batch of relabellings or sign flips of the subjects, and their p-values,
// written into caller-owned column-major matrices. Plain C++ over pointers
// and Armadillo; the R entry points are in interface_data.cpp.
#include "Corvel.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corvel {

enum class Alternative { two_sided, greater, less };

// "two.sided", "greater" or "less"; throws std::invalid_argument for any
// other name.
Alternative match_alternative(const std::string& alternative);

// The linear model of every column. Qfull (n x p) is an orthonormal basis
// of the full model's columns with the tested direction first, and its
// first K columns are the tested direction and the nuisance directions that
// relabelling can move (a direction constant within exchangeability blocks
// and in the reduced model gives 0 with residuals relabelled within
// blocks). E (r x m, column-major) holds the residuals of the reduced model
// as their coordinates in V, an orthonormal basis (n x r) of the space the
// reduced model leaves, so that the products run over r = n - p + 1
// numbers instead of n; when the reduced model is empty, V is empty and E
// holds the data (r = n). For a relabelling sigma of the subjects or sign
// flips S of them, the statistic is that of the model fitted to the
// residuals with the rows of the basis relabelled (q[sigma[i]]) or flipped
// (s_i q[i]): the same as refitting the full model to the fitted values
// plus the residuals moved. E is read in place: it must outlive the model.
struct Model {
  const double* E;
  int n;
  int r;
  std::size_t m;
  arma::mat Qfull;
  arma::mat V;
  int K;
  int df;
};

// The model of the `rows` x `columns` matrix at E with basis Q, whose first
// `moving` directions the draws move, and V (see Model). Throws
// std::invalid_argument when the shapes do not fit together or the model
// leaves no degree of freedom.
Model make_model(const double* E, int rows, std::size_t columns, const arma::mat& Q, int moving,
                 const arma::mat& V);

// The draws of one batch: column d of `relabel` (n subjects, 0-based, each
// in 0..n-1) or of `signs` (n signs), for d in 0..count-1; exactly one of
// the two is set. The caller owns the memory.
struct Draws {
  const int* relabel = nullptr;
  const double* signs = nullptr;
  int count = 0;
};

// Fills rows row0 .. row0 + draws.count - 1 of the B-row column-major
// matrix at P (one column per column of the model) with the p-values of the
// tested direction under each draw, on `threads` threads while `poll` runs
// on the calling thread. A failed allocation throws std::runtime_error
// naming the rows and the memory the batch wanted.
void fill_pvalue_rows(const Model& model, const Draws& draws, Alternative alternative, double* P,
                      std::size_t B, std::size_t row0, int threads, const Interrupt& poll);

// As fill_pvalue_rows, with the moderated t statistics of each draw: the
// residual variances of all the columns under that draw give the prior of
// the variances (see variance_prior), each column's variance is replaced by
// its weighted mean with the prior's scale, and the statistic has d0 + df
// degrees of freedom, at most df times the number of columns. exponents[j]
// is column j's exponent from prepare_columns, which takes its variance back
// to the data's units: the prior is the same whatever the columns' scaling.
void fill_moderated_rows(const Model& model, const Draws& draws, const int* exponents, Alternative alternative,
                         double* P, std::size_t B, std::size_t row0, int threads, const Interrupt& poll);

// The moderated t statistics themselves, into the draws.count x m
// column-major matrix at out: with the identity draw, those whose p-values
// make row 1 of the moderated P.
void fill_moderated_statistics(const Model& model, const Draws& draws, const int* exponents, double* out,
                               int threads, const Interrupt& poll);

// The t statistics themselves, into the draws.count x m column-major matrix
// at out: with the identity draw, those whose p-values make row 1 of P.
void fill_statistics(const Model& model, const Draws& draws, double* out, int threads,
                     const Interrupt& poll);

// The number of coordinates of a column of n subjects in V: ncol(V), or n
// when V has no columns. Throws std::invalid_argument when V has columns
// but not n rows.
int coordinate_rows(int n, const arma::mat& V);

// The m columns of the n x m matrix at X as the statistics work on them,
// into the coordinate_rows(n, V) x m matrix at E: scaled to magnitudes below
// 1, centred when `centre` is set, then as coordinates in V. Returns the
// 0-based columns whose range doubles do not resolve (too little variation
// for their size), whose columns of E are left as they were. With
// `exponents` (m numbers), exponents[j] gets the power of two that column j
// of E was scaled by: column j of E is that of X times 2^-exponents[j]
// (centred, then in the coordinates of V).
std::vector<int> prepare_columns(const double* X, int n, int m, const arma::mat& V, bool centre,
                                 double* E, int threads, const Interrupt& poll, int* exponents = nullptr);

// The p-values of the statistics t with df degrees of freedom, as P gets
// them. Throws std::invalid_argument for df below 1.
std::vector<double> t_pvalues(const std::vector<double>& t, int df, Alternative alternative,
                              int threads, const Interrupt& poll);

// Asks the system to back the memory at data, about to be written in full,
// with huge pages where it can; elsewhere a no-op.
void prefer_huge_pages(void* data, std::size_t bytes);

}  // namespace corvel

#endif
