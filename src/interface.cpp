// The R side of the core: a prepared problem behind an external pointer,
// which also protects the R matrix the record reads, the searches run
// against it, and the trees of clusters. Long computations check for a user
// interrupt (or a time limit) through R, and unwind C++ frames before R's
// own unwinding continues. The core's failed checks are reported with
// their values as R writes them.
#include "interface.h"

#include "cluster_tree.h"
#include "internal.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

using corvel::Calibration;
using corvel::ClusterTree;
using corvel::Graph;
using corvel::InvalidArgument;
using corvel::Prepared;
using corvel::Rules;
using corvel::SearchOutcome;
using corvel::TdpOutcome;
using corvel::check_threads;
using corvel::grid_graph;
using corvel::in_stage;
using corvel::list_graph;
using corvel::problem_bytes;
using corvel::search_sets;

static SEXP problem_tag() { return Rf_install("Corvel_problem"); }

// R_CheckUserInterrupt leaves by a long jump on an interrupt or an elapsed
// time limit; caught by R_UnwindProtect, it becomes a C++ exception that the
// generated wrapper turns back into R's jump once every destructor has run.
void check_interrupt() {
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

Rcpp::List search_list(const SearchOutcome& out, std::size_t sizeS) {
  return Rcpp::List::create(Rcpp::Named("TD") = static_cast<int>(out.td),
                            Rcpp::Named("TD_heuristic") = static_cast<int>(out.heurBest),
                            Rcpp::Named("TDP") = out.td / static_cast<double>(static_cast<int>(sizeS)),
                            Rcpp::Named("iter") = out.iter,
                            Rcpp::Named("Queue") = out.queue);
}

double r_beta_quantile(double lambda, double a, double b) {
  return Rf_qbeta(lambda, a, b, 1, 0);
}

Rules r_rules() {
  Rules rules;
  rules.betaQuantile = r_beta_quantile;
  return rules;
}

std::string r_message(const InvalidArgument& error) {
  const bool na = error.integer ? static_cast<int>(error.value) == NA_INTEGER
                                : R_IsNA(error.value) != 0;
  return na ? error.expected + "NA" : std::string(error.what());
}

static Prepared& problem_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != problem_tag())
    throw std::invalid_argument("not a prepared Corvel problem");
  Prepared* problem = static_cast<Prepared*>(R_ExternalPtrAddr(ptr));
  if (problem == nullptr)
    throw std::invalid_argument("the prepared Corvel problem is no longer in memory");
  return *problem;
}

// The external pointer of a record that reads `data` in place. A weak
// reference keyed on the pointer keeps `data` alive for as long as the
// pointer: saveRDS() writes no weak reference, so a saved fit holds its P
// (or its store) once, in the fit, rather than again beside the pointer.
// The reference holds a list of its own around `data`: R copies, deeply, a
// value that anything else references (an Rcpp object is referenced by
// Rcpp's own list of protected objects), and P must not be copied.
static SEXP problem_pointer(std::unique_ptr<Prepared> problem, SEXP data) {
  Rcpp::XPtr<Prepared> ptr(problem.release(), true, problem_tag(), R_NilValue);
  SEXP holder = PROTECT(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(holder, 0, data);
  R_SetExternalPtrProtected(ptr, R_MakeWeakRef(ptr, holder, R_NilValue, FALSE));
  UNPROTECT(1);
  return ptr;
}

// [[Rcpp::export(.corvel_prepare)]]
SEXP corvel_prepare(SEXP P, const std::string& family, int delta, double alpha, int threads = 1) {
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P))
    throw std::invalid_argument("'P' must be a double matrix");
  const arma::mat view(REAL(P), Rf_nrows(P), Rf_ncols(P), false, true);
  // The R functions calibrate on the event their local test rejects, which
  // keeps every family they accept within its level.
  std::unique_ptr<Prepared> problem = with_r_messages([&]() {
    return in_stage("preparing the fit of P", 0, [&]() {
      return prepare(view, family, delta, alpha, check_interrupt, threads, Calibration::rejection,
                     r_rules());
    });
  });
  return problem_pointer(std::move(problem), P);
}

// ---- The compact store ----

// The store's two m x B integer matrices, "values" (the bits of the rounded
// p-values as floats) and "orders" (0-based columns), checked for shape.
struct StoreParts {
  float* values;
  arma::uword* orders;
  arma::uword B, m;
};

static StoreParts store_parts(SEXP rows) {
  if (TYPEOF(rows) != VECSXP || Rf_xlength(rows) < 2)
    throw std::invalid_argument("the stored rows must be a list of 'values' and 'orders'");
  SEXP values = VECTOR_ELT(rows, 0), orders = VECTOR_ELT(rows, 1);
  if (TYPEOF(values) != INTSXP || !Rf_isMatrix(values) || TYPEOF(orders) != INTSXP ||
      !Rf_isMatrix(orders) || Rf_nrows(values) != Rf_nrows(orders) ||
      Rf_ncols(values) != Rf_ncols(orders))
    throw std::invalid_argument("the stored rows must be two integer matrices of the same shape");
  static_assert(sizeof(float) == sizeof(int) && sizeof(arma::uword) == sizeof(int),
                "the store keeps floats and orders in R's 32-bit integers");
  // R's integers hold the floats' bit patterns (R never reads them as
  // numbers), which keeps them exact through saveRDS() on any machine.
  return StoreParts{reinterpret_cast<float*>(INTEGER(values)),
                    reinterpret_cast<arma::uword*>(INTEGER(orders)),
                    static_cast<arma::uword>(Rf_ncols(values)),
                    static_cast<arma::uword>(Rf_nrows(values))};
}

// The two matrices of a store for B rows of m p-values, left uninitialised:
// compact_rows writes every entry.
// [[Rcpp::export(.corvel_new_rows, rng = false)]]
Rcpp::List corvel_new_rows(int B, int m) {
  if (B < 1 || m < 0) throw std::invalid_argument("P must have at least one row");
  return Rcpp::List::create(Rcpp::Named("values") = Rcpp::IntegerMatrix(Rcpp::no_init(m, B)),
                            Rcpp::Named("orders") = Rcpp::IntegerMatrix(Rcpp::no_init(m, B)));
}

// Rows first + 1 .. first + count of the store from the first `count` rows of
// `block`, those rows of P (doubles; all of its rows for a negative count),
// written in place.
// [[Rcpp::export(.corvel_compact_rows, rng = false)]]
void corvel_compact_rows(SEXP block, SEXP rows, int first, int threads = 1, int count = -1) {
  if (TYPEOF(block) != REALSXP || !Rf_isMatrix(block))
    throw std::invalid_argument("'P' must be a double matrix");
  const StoreParts store = store_parts(rows);
  const arma::mat view(REAL(block), Rf_nrows(block), Rf_ncols(block), false, true);
  const arma::uword used = count < 0 ? view.n_rows : static_cast<arma::uword>(count);
  if (view.n_cols != store.m || first < 0 || used > view.n_rows ||
      static_cast<std::int64_t>(first) + used > static_cast<std::int64_t>(store.B))
    throw std::invalid_argument("the rows do not fit the store");
  with_r_messages([&]() {
    check_threads(threads);
    corvel::compact_rows(view, used, static_cast<arma::uword>(first), store.values, store.orders,
                         threads, check_interrupt);
  });
}

// The prepared record of a store, read in place; `checked` when the store
// was just written by .corvel_compact_rows, else it is checked first.
// [[Rcpp::export(.corvel_prepare_rows)]]
SEXP corvel_prepare_rows(SEXP rows, const std::string& family, int delta, double alpha,
                         int threads = 1, bool checked = false) {
  const StoreParts store = store_parts(rows);
  std::unique_ptr<Prepared> problem = with_r_messages([&]() {
    return in_stage("preparing the fit of the stored rows", 0, [&]() {
      return corvel::prepare_compact(store.values, store.orders, store.B, store.m, family, delta,
                                     alpha, check_interrupt, threads, checked,
                                     Calibration::rejection, r_rules());
    });
  });
  return problem_pointer(std::move(problem), rows);
}

// The observed row as the record reads it (for a store, row 1 rounded).
// [[Rcpp::export(.corvel_observed)]]
Rcpp::NumericVector corvel_observed(SEXP ptr) {
  return Rcpp::wrap(problem_of(ptr).obs);
}

// P with every value rounded as the compact store rounds it, as doubles.
// [[Rcpp::export(.corvel_round_to_float, rng = false)]]
SEXP corvel_round_to_float(SEXP P) {
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P)) throw std::invalid_argument("'P' must be a double matrix");
  SEXP rounded = PROTECT(Rf_duplicate(P));
  double* v = REAL(rounded);
  const R_xlen_t n = Rf_xlength(rounded);
  for (R_xlen_t i = 0; i < n; ++i)
    if (v[i] >= 0 && v[i] <= 1) v[i] = static_cast<double>(corvel::round_up_to_float(v[i]));
  UNPROTECT(1);
  return rounded;
}

// [[Rcpp::export(.corvel_search)]]
Rcpp::List corvel_search(SEXP ptr, const std::vector<int>& S, int budget, bool sharp,
                         int threads = 1, int patience = 0, double max_seconds = -1) {
  Prepared& problem = problem_of(ptr);
  with_r_messages([&]() { check_threads(threads); });
  problem.threads = threads;
  // A negative time limit (the default) sets none.
  const double limit = max_seconds < 0 ? R_PosInf : max_seconds;
  const SearchOutcome out = with_r_messages([&]() {
    return in_stage("the search of S (" + std::to_string(S.size()) + " hypotheses)", 0, [&]() {
      return search(problem, S, budget, check_interrupt, sharp, patience, limit);
    });
  });
  Rcpp::List res = search_list(out, S.size());
  res["stalled"] = out.stalled;
  res["timed_out"] = out.timedOut;
  return res;
}

// The searches of many sets (a list of integer vectors of column indices,
// each non-empty), as columns: "TD", "TD_heuristic", "iter", "Queue",
// "stalled", "timed_out" and "seconds". A negative time limit (the default)
// sets none; any other stops each search after that many seconds.
// [[Rcpp::export(.corvel_search_sets)]]
Rcpp::List corvel_search_sets(SEXP ptr, const Rcpp::List& sets, int budget, bool sharp,
                              int threads = 1, int patience = 0, double max_seconds = -1) {
  Prepared& problem = problem_of(ptr);
  with_r_messages([&]() { check_threads(threads); });
  problem.threads = threads;
  std::vector<std::vector<int>> indices;
  indices.reserve(sets.size());
  for (R_xlen_t i = 0; i < sets.size(); ++i)
    indices.push_back(Rcpp::as<std::vector<int>>(sets[i]));
  std::vector<double> seconds;
  const double limit = max_seconds < 0 ? R_PosInf : max_seconds;
  const std::vector<SearchOutcome> out = with_r_messages([&]() {
    return search_sets(problem, indices, budget, check_interrupt, sharp, patience, seconds, limit);
  });
  const std::size_t n = out.size();
  Rcpp::IntegerVector td(n), heur(n), iter(n), queue(n);
  Rcpp::LogicalVector stalled(n), timedOut(n);
  for (std::size_t i = 0; i < n; ++i) {
    td[i] = static_cast<int>(out[i].td);
    heur[i] = static_cast<int>(out[i].heurBest);
    iter[i] = out[i].iter;
    queue[i] = out[i].queue;
    stalled[i] = out[i].stalled;
    timedOut[i] = out[i].timedOut;
  }
  return Rcpp::List::create(Rcpp::Named("TD") = td, Rcpp::Named("TD_heuristic") = heur,
                            Rcpp::Named("iter") = iter, Rcpp::Named("Queue") = queue,
                            Rcpp::Named("stalled") = stalled,
                            Rcpp::Named("timed_out") = timedOut,
                            Rcpp::Named("seconds") = Rcpp::wrap(seconds));
}

// [[Rcpp::export(.corvel_problem_bytes)]]
double corvel_problem_bytes(SEXP ptr) {
  return static_cast<double>(problem_bytes(problem_of(ptr)));
}

// The lambda calibrated with no hypothesis left out, for the R side's
// warnings about a family whose test the data leave powerless.
// [[Rcpp::export(.corvel_lambda)]]
double corvel_lambda(SEXP ptr) {
  return problem_of(ptr).lambda;
}

// [[Rcpp::export(.corvel_is_prepared)]]
bool corvel_is_prepared(SEXP ptr) {
  return TYPEOF(ptr) == EXTPTRSXP && R_ExternalPtrTag(ptr) == problem_tag() &&
         R_ExternalPtrAddr(ptr) != nullptr;
}

// The processors OpenMP can use; 1 in a build without OpenMP.
// [[Rcpp::export(.corvel_cores)]]
int corvel_cores() {
#ifdef _OPENMP
  return omp_get_num_procs();
#else
  return 1;
#endif
}

// ---- Trees of supra-threshold clusters ----

static SEXP tree_tag() { return Rf_install("Corvel_cluster_tree"); }

static ClusterTree& tree_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != tree_tag())
    throw std::invalid_argument("not a Corvel cluster tree");
  ClusterTree* tree = static_cast<ClusterTree*>(R_ExternalPtrAddr(ptr));
  if (tree == nullptr) throw std::invalid_argument("the Corvel cluster tree is no longer in memory");
  return *tree;
}

static SEXP tree_pointer(Prepared& problem, const Graph& graph) {
  if (graph.vertices() != static_cast<int>(problem.P.n_cols))
    throw std::invalid_argument("the graph has " + std::to_string(graph.vertices()) +
                                " vertices but P has " + std::to_string(problem.P.n_cols) +
                                " columns");
  std::unique_ptr<ClusterTree> tree = in_stage("the cluster tree", 0, [&]() {
    const double lambda = quick_lambda(problem, problem.cache);
    const std::vector<char> candidate = fit_candidate(problem, problem.cache);
    return std::unique_ptr<ClusterTree>(
        new ClusterTree(cluster_tree(graph, problem.obs, lambda, problem.delta, candidate)));
  });
  Rcpp::XPtr<ClusterTree> ptr(tree.release(), true, tree_tag(), R_NilValue);
  return ptr;
}

// The tree of the voxels `voxels` (1-based positions in a grid of
// dimensions `dims`, one per column of P) with the given connectivity;
// with `classes` (one per voxel) non-empty, neighbours of different classes
// are not joined.
// [[Rcpp::export(.corvel_grid_tree)]]
SEXP corvel_grid_tree(SEXP ptr, const std::vector<int>& voxels, const std::vector<int>& dims,
                      int connectivity, const std::vector<int>& classes) {
  if (dims.size() != 3) throw std::invalid_argument("'dims' must hold three dimensions");
  const Graph graph = in_stage("the voxels' neighbour graph", 0, [&]() {
    return grid_graph(voxels, dims[0], dims[1], dims[2], connectivity, classes);
  });
  return tree_pointer(problem_of(ptr), graph);
}

// The tree of a graph given as a list of neighbour lists (1-based), one per
// column of P.
// [[Rcpp::export(.corvel_list_tree)]]
SEXP corvel_list_tree(SEXP ptr, const Rcpp::List& neighbours) {
  std::vector<std::vector<int>> lists;
  lists.reserve(neighbours.size());
  for (R_xlen_t i = 0; i < neighbours.size(); ++i) {
    std::vector<int> l = Rcpp::as<std::vector<int>>(neighbours[i]);
    for (int& u : l) u = u == NA_INTEGER ? -1 : u - 1;
    lists.push_back(std::move(l));
  }
  return tree_pointer(problem_of(ptr), list_graph(lists));
}

// The TDP clusters at level `tdp`, by decreasing size: "node" (1-based),
// "size", "threshold", "quick", the search's "TD", "TD_heuristic", "iter",
// "Queue" and "stalled"; "labels", for every column of P its cluster's
// number (its row) or NA; "searches" run, "raised", the clusters whose
// quick bound alone was below the level, and "nodes", the clusters of the
// tree.
// [[Rcpp::export(.corvel_tdp_clusters)]]
Rcpp::List corvel_tdp_clusters(SEXP ptr, SEXP treePtr, double tdp, int budget, int patience,
                               int threads = 1) {
  Prepared& problem = problem_of(ptr);
  ClusterTree& tree = tree_of(treePtr);
  with_r_messages([&]() { check_threads(threads); });
  if (static_cast<int>(tree.members.size()) != static_cast<int>(problem.P.n_cols))
    throw std::invalid_argument("the tree is not one of this problem's hypotheses");
  problem.threads = threads;
  const TdpOutcome out = with_r_messages(
      [&]() { return tdp_clusters(problem, tree, tdp, budget, patience, check_interrupt); });
  const std::size_t k = out.clusters.size();
  Rcpp::IntegerVector node(k), size(k), quick(k), td(k), heur(k), iter(k), queue(k);
  Rcpp::NumericVector threshold(k);
  Rcpp::LogicalVector stalled(k);
  Rcpp::IntegerVector labels(problem.P.n_cols, NA_INTEGER);
  for (std::size_t i = 0; i < k; ++i) {
    const int id = out.clusters[i];
    const SearchOutcome& s = tree.searched[id];
    node[i] = id + 1;
    size[i] = tree.size[id];
    threshold[i] = tree.threshold[id];
    quick[i] = tree.quick[id];
    td[i] = static_cast<int>(s.td);
    heur[i] = static_cast<int>(s.heurBest);
    iter[i] = s.iter;
    queue[i] = s.queue;
    stalled[i] = s.stalled;
    for (int h : tree.members_of(id)) labels[h - 1] = static_cast<int>(i) + 1;
  }
  return Rcpp::List::create(Rcpp::Named("node") = node, Rcpp::Named("size") = size,
                            Rcpp::Named("threshold") = threshold, Rcpp::Named("quick") = quick,
                            Rcpp::Named("TD") = td, Rcpp::Named("TD_heuristic") = heur,
                            Rcpp::Named("iter") = iter, Rcpp::Named("Queue") = queue,
                            Rcpp::Named("stalled") = stalled, Rcpp::Named("labels") = labels,
                            Rcpp::Named("searches") = out.searches,
                            Rcpp::Named("raised") = out.raised,
                            Rcpp::Named("nodes") = tree.nodes());
}
