// The R side of P from data and of the labelling of brain maps: R objects
// checked and converted, R memory handed to the core as plain pointers, R's
// NA read here, and the core's results made into R objects. Long
// computations poll check_interrupt on R's thread while helper threads work.
#include "interface.h"

#include "clusters.h"
#include "internal.h"
#include "pvalues.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// ---- P from data ----

// A B x m matrix for P, left uninitialised: the fill writes every entry.
// [[Rcpp::export(.corvel_new_P, rng = false)]]
SEXP corvel_new_P(int B, int m, SEXP colnames) {
  if (B < 1 || m < 0) throw std::invalid_argument("P must have at least one row");
  Rcpp::NumericMatrix P(Rcpp::no_init(B, m));
  corvel::prefer_huge_pages(REAL(P), sizeof(double) * static_cast<std::size_t>(B) * static_cast<std::size_t>(m));
  if (!Rf_isNull(colnames)) P.attr("dimnames") = Rcpp::List::create(R_NilValue, colnames);
  return P;
}

// Sets an attribute of P in place. P is a matrix this package has just made
// and handed to no caller yet, so no R value sees the change; R's `attr<-`
// would copy P whenever a second reference (such as the filling code's)
// is alive.
// [[Rcpp::export(.corvel_keep_attribute, rng = false)]]
void corvel_keep_attribute(SEXP P, const std::string& name, SEXP value) {
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P)) throw std::invalid_argument("P must be a double matrix");
  Rf_setAttrib(P, Rf_install(name.c_str()), value);
}

// Copies the rows of `block` into rows row0 + 1 .. row0 + nrow(block) of P,
// in place: P is the matrix being filled, never a value R code has seen.
// [[Rcpp::export(.corvel_put_rows, rng = false)]]
void corvel_put_rows(SEXP P, int row0, SEXP block) {
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P) || TYPEOF(block) != REALSXP || !Rf_isMatrix(block))
    throw std::invalid_argument("P and the block must be double matrices");
  const std::size_t B = static_cast<std::size_t>(Rf_nrows(P)), count = static_cast<std::size_t>(Rf_nrows(block));
  const std::size_t m = static_cast<std::size_t>(Rf_ncols(P));
  if (static_cast<std::size_t>(Rf_ncols(block)) != m) throw std::invalid_argument("P and the block must have as many columns");
  if (row0 < 0 || static_cast<std::size_t>(row0) + count > B) throw std::invalid_argument("the block's rows must lie within P");
  const double* from = REAL(block);
  double* to = REAL(P);
  for (std::size_t j = 0; j < m; ++j)
    std::copy(from + j * count, from + (j + 1) * count, to + j * B + static_cast<std::size_t>(row0));
}

// Appends rows 1 .. count of `block` to the file at `path`, row after row,
// each as its doubles in the machine's byte order (the P files' order is
// little-endian, which R checks before calling). A write that fails, as on
// a full disk, is an error with the system's reason.
// [[Rcpp::export(.corvel_append_rows, rng = false)]]
void corvel_append_rows(const std::string& path, SEXP block, int count) {
  if (TYPEOF(block) != REALSXP || !Rf_isMatrix(block)) throw std::invalid_argument("the block must be a double matrix");
  const std::size_t rows = static_cast<std::size_t>(Rf_nrows(block)), m = static_cast<std::size_t>(Rf_ncols(block));
  if (count < 0 || static_cast<std::size_t>(count) > rows) throw std::invalid_argument("the block has fewer rows than asked for");
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) throw std::runtime_error(std::strerror(errno));
  const double* at = REAL(block);
  std::vector<double> row(m);
  bool ok = true;
  for (std::size_t r = 0; r < static_cast<std::size_t>(count) && ok; ++r) {
    for (std::size_t j = 0; j < m; ++j) row[j] = at[j * rows + r];
    ok = std::fwrite(row.data(), sizeof(double), m, file) == m;
  }
  const int error = ok ? 0 : errno;
  const bool closed = std::fclose(file) == 0;
  if (!ok) throw std::runtime_error(std::strerror(error));
  if (!closed) throw std::runtime_error(std::strerror(errno));
}

// The model of E, Q, moving and V as corvel_fill_rows() takes them, E read
// in place.
static corvel::Model model_of(SEXP E, const arma::mat& Q, int moving, const arma::mat& V) {
  if (TYPEOF(E) != REALSXP || !Rf_isMatrix(E)) throw std::invalid_argument("E must be a double matrix");
  return corvel::make_model(REAL(E), Rf_nrows(E), static_cast<std::size_t>(Rf_ncols(E)), Q, moving, V);
}

// The draws of a batch from R: a matrix with one column per draw, of
// relabellings of the n subjects (integers in 1..n, kept 0-based in
// `relabel`) or of their signs (doubles, read in place).
static corvel::Draws draws_of(SEXP draws, int n, std::vector<int>& relabel) {
  if (!Rf_isMatrix(draws) || (TYPEOF(draws) != INTSXP && TYPEOF(draws) != REALSXP))
    throw std::invalid_argument("the draws must be an integer or double matrix");
  if (Rf_nrows(draws) != n) throw std::invalid_argument("the draws must have one row per subject");
  corvel::Draws batch;
  batch.count = Rf_ncols(draws);
  if (TYPEOF(draws) == INTSXP) {
    const int* at = INTEGER(draws);
    relabel.resize(static_cast<std::size_t>(n) * batch.count);
    for (std::size_t i = 0; i < relabel.size(); ++i) {
      if (at[i] == NA_INTEGER || at[i] < 1 || at[i] > n) throw std::invalid_argument("a relabelling must hold subjects 1..n");
      relabel[i] = at[i] - 1;
    }
    batch.relabel = relabel.data();
  } else {
    batch.signs = REAL(draws);
  }
  return batch;
}

// The column names of a matrix as the dimnames of a result with the same
// columns, or nothing when it has none.
static void copy_column_names(SEXP from, SEXP to) {
  SEXP names = Rf_getAttrib(from, R_DimNamesSymbol);
  if (!Rf_isNull(names)) Rf_setAttrib(to, R_DimNamesSymbol, Rcpp::List::create(R_NilValue, VECTOR_ELT(names, 1)));
}

// Fills rows row0 + 1 .. row0 + ncol(draws) of P in place with the p-values
// of the tested direction for each draw. Q (n x p) is the full model's
// orthonormal basis, the tested direction first and the `moving` directions
// that the draws can move next; E holds the columns as .corvel_coordinates()
// prepares them (see corvel::Model); a column of `draws` holds a
// relabelling of the subjects (integers in 1..n) or their signs (doubles).
// E is read in place, and P must be a double matrix that nothing else
// refers to.
// [[Rcpp::export(.corvel_fill_rows, rng = false)]]
void corvel_fill_rows(SEXP P, int row0, SEXP E, const arma::mat& Q, int moving, const arma::mat& V,
                      SEXP draws, const std::string& alternative, int threads) {
  // once per batch even when the batch is done before the first poll
  check_interrupt();
  with_r_messages([&]() { corvel::check_threads(threads); });
  const corvel::Alternative alt = corvel::match_alternative(alternative);
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P)) throw std::invalid_argument("P must be a double matrix");
  const corvel::Model model = model_of(E, Q, moving, V);
  std::vector<int> relabel;
  const corvel::Draws batch = draws_of(draws, model.n, relabel);
  const std::size_t B = static_cast<std::size_t>(Rf_nrows(P));
  if (static_cast<std::size_t>(Rf_ncols(P)) != model.m) throw std::invalid_argument("P and E must have as many columns");
  if (row0 < 0 || static_cast<std::size_t>(row0) + batch.count > B) throw std::invalid_argument("the rows to fill must lie in P");
  corvel::fill_pvalue_rows(model, batch, alt, REAL(P), B, static_cast<std::size_t>(row0), threads, check_interrupt);
}

// As .corvel_fill_rows(), with moderated t statistics: `exponents` holds
// the attribute "exponents" of E from .corvel_coordinates(), one per column.
// [[Rcpp::export(.corvel_fill_moderated_rows, rng = false)]]
void corvel_fill_moderated_rows(SEXP P, int row0, SEXP E, const arma::mat& Q, int moving, const arma::mat& V,
                                SEXP draws, const std::string& alternative, int threads,
                                const Rcpp::IntegerVector& exponents) {
  check_interrupt();
  with_r_messages([&]() { corvel::check_threads(threads); });
  const corvel::Alternative alt = corvel::match_alternative(alternative);
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P)) throw std::invalid_argument("P must be a double matrix");
  const corvel::Model model = model_of(E, Q, moving, V);
  if (static_cast<std::size_t>(exponents.size()) != model.m) throw std::invalid_argument("E needs one exponent per column");
  std::vector<int> relabel;
  const corvel::Draws batch = draws_of(draws, model.n, relabel);
  const std::size_t B = static_cast<std::size_t>(Rf_nrows(P));
  if (static_cast<std::size_t>(Rf_ncols(P)) != model.m) throw std::invalid_argument("P and E must have as many columns");
  if (row0 < 0 || static_cast<std::size_t>(row0) + batch.count > B) throw std::invalid_argument("the rows to fill must lie in P");
  corvel::fill_moderated_rows(model, batch, exponents.begin(), alt, REAL(P), B, static_cast<std::size_t>(row0), threads,
                              check_interrupt);
}

// The t statistics themselves, one row per draw and one column per column of
// E (arguments as for .corvel_fill_rows()): with the identity draw, those
// whose p-values make row 1 of P.
// [[Rcpp::export(.corvel_statistics, rng = false)]]
Rcpp::NumericMatrix corvel_statistics(SEXP E, const arma::mat& Q, int moving, const arma::mat& V, SEXP draws,
                                      int threads) {
  with_r_messages([&]() { corvel::check_threads(threads); });
  const corvel::Model model = model_of(E, Q, moving, V);
  std::vector<int> relabel;
  const corvel::Draws batch = draws_of(draws, model.n, relabel);
  Rcpp::NumericMatrix t(Rcpp::no_init(batch.count, static_cast<int>(model.m)));
  copy_column_names(E, t);
  corvel::fill_statistics(model, batch, REAL(t), threads, check_interrupt);
  return t;
}

// The moderated t statistics themselves (arguments as for
// .corvel_fill_moderated_rows()): with the identity draw, those whose
// p-values make row 1 of the moderated P.
// [[Rcpp::export(.corvel_moderated_statistics, rng = false)]]
Rcpp::NumericMatrix corvel_moderated_statistics(SEXP E, const arma::mat& Q, int moving, const arma::mat& V, SEXP draws,
                                                int threads, const Rcpp::IntegerVector& exponents) {
  with_r_messages([&]() { corvel::check_threads(threads); });
  const corvel::Model model = model_of(E, Q, moving, V);
  if (static_cast<std::size_t>(exponents.size()) != model.m) throw std::invalid_argument("E needs one exponent per column");
  std::vector<int> relabel;
  const corvel::Draws batch = draws_of(draws, model.n, relabel);
  Rcpp::NumericMatrix t(Rcpp::no_init(batch.count, static_cast<int>(model.m)));
  copy_column_names(E, t);
  corvel::fill_moderated_statistics(model, batch, exponents.begin(), REAL(t), threads, check_interrupt);
  return t;
}

// The columns of X (n x m, read in place) as the compiled code works on
// them (see corvel::prepare_columns): an r x m matrix with the column names
// of X, r = ncol(V), or n when V has no columns. The attribute "unresolved"
// holds the numbers of the columns whose range doubles do not resolve,
// whose columns of the result are left 0; the attribute "exponents" the
// power of two each column was scaled by (see corvel::prepare_columns).
// [[Rcpp::export(.corvel_coordinates, rng = false)]]
SEXP corvel_coordinates(SEXP X, const arma::mat& V, bool centre, int threads) {
  with_r_messages([&]() { corvel::check_threads(threads); });
  if (TYPEOF(X) != REALSXP || !Rf_isMatrix(X)) throw std::invalid_argument("X must be a double matrix");
  const int n = Rf_nrows(X), m = Rf_ncols(X);
  const int r = corvel::coordinate_rows(n, V);
  Rcpp::NumericMatrix E(r, m);
  copy_column_names(X, E);
  Rcpp::IntegerVector exponents(m);
  std::vector<int> unresolved =
      corvel::prepare_columns(REAL(X), n, m, V, centre, REAL(E), threads, check_interrupt, exponents.begin());
  for (int& j : unresolved) ++j;
  E.attr("unresolved") = Rcpp::IntegerVector(unresolved.begin(), unresolved.end());
  E.attr("exponents") = exponents;
  return E;
}

// The p-values of the statistics t with df degrees of freedom, as P gets
// them, with the dimensions of t.
// [[Rcpp::export(.corvel_t_pvalues, rng = false)]]
Rcpp::NumericVector corvel_t_pvalues(const Rcpp::NumericVector& t, int df,
                                     const std::string& alternative, int threads = 1) {
  with_r_messages([&]() { corvel::check_threads(threads); });
  const corvel::Alternative alt = corvel::match_alternative(alternative);
  const std::vector<double> values =
      corvel::t_pvalues(std::vector<double>(t.begin(), t.end()), df, alt, threads, check_interrupt);
  Rcpp::NumericVector p(values.begin(), values.end());
  p.attr("dim") = t.attr("dim");
  return p;
}

// ---- Clusters of a brain map ----

// classes: an integer vector over the voxels of an array of dimensions dims
// (three of them), 0 for voxels outside every cluster; the labels come back
// in the same layout. NA counts as 0.
// [[Rcpp::export(.corvel_label_clusters)]]
Rcpp::IntegerVector corvel_label_clusters(Rcpp::IntegerVector classes, Rcpp::IntegerVector dims,
                                          int connectivity, int min_size) {
  if (dims.size() != 3) throw std::invalid_argument("'dims' must hold three dimensions");
  std::vector<int> cls(classes.begin(), classes.end());
  for (int& c : cls)
    if (c == NA_INTEGER) c = 0;
  const std::vector<int> labels =
      corvel::label_clusters(cls, dims[0], dims[1], dims[2], connectivity, min_size);
  Rcpp::IntegerVector out(labels.begin(), labels.end());
  out.attr("dim") = dims;
  return out;
}

// classes: an integer vector over the vertices of a graph, 0 outside every
// cluster (NA counts as 0); from, to: its edges, by 1-based vertex numbers.
// [[Rcpp::export(.corvel_label_edge_clusters)]]
Rcpp::IntegerVector corvel_label_edge_clusters(Rcpp::IntegerVector classes, Rcpp::IntegerVector from,
                                               Rcpp::IntegerVector to, int min_size) {
  std::vector<int> cls(classes.begin(), classes.end());
  for (int& c : cls)
    if (c == NA_INTEGER) c = 0;
  std::vector<int> a(from.begin(), from.end()), b(to.begin(), to.end());
  for (int& v : a) v = v == NA_INTEGER ? -1 : v - 1;
  for (int& v : b) v = v == NA_INTEGER ? -1 : v - 1;
  const std::vector<int> labels = corvel::label_edge_clusters(cls, a, b, min_size);
  return Rcpp::IntegerVector(labels.begin(), labels.end());
}
