// The R side of a prepared problem: an external pointer to the record, which
// also protects the R matrix the record reads, and the searches run against
// it. Long computations check for a user interrupt (or a time limit) through
// R, and unwind C++ frames before R's own unwinding continues.
#include "internal.h"

#include <stdexcept>

#ifdef _OPENMP
#include <omp.h>
#endif

static SEXP problem_tag() { return Rf_install("Corvel_problem"); }

// R_CheckUserInterrupt leaves by a long jump on an interrupt or an elapsed
// time limit; caught by R_UnwindProtect, it becomes a C++ exception that the
// generated wrapper turns back into R's jump once every destructor has run.
static void check_interrupt() {
  Rcpp::unwindProtect([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

static Prepared& problem_of(SEXP ptr) {
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrTag(ptr) != problem_tag())
    throw std::invalid_argument("not a prepared Corvel problem");
  Prepared* problem = static_cast<Prepared*>(R_ExternalPtrAddr(ptr));
  if (problem == nullptr)
    throw std::invalid_argument("the prepared Corvel problem is no longer in memory");
  return *problem;
}

// [[Rcpp::export(.corvel_prepare)]]
SEXP corvel_prepare(SEXP P, const std::string& family, int delta, double alpha, int threads = 1) {
  if (TYPEOF(P) != REALSXP || !Rf_isMatrix(P))
    throw std::invalid_argument("'P' must be a double matrix");
  const arma::mat view(REAL(P), Rf_nrows(P), Rf_ncols(P), false, true);
  // The R functions calibrate on the event their local test rejects, which
  // keeps every family they accept within its level.
  std::unique_ptr<Prepared> problem =
      prepare(view, family, delta, alpha, check_interrupt, threads, Calibration::rejection);
  // The pointer's protected value keeps P alive for as long as the record.
  Rcpp::XPtr<Prepared> ptr(problem.release(), true, problem_tag(), P);
  return ptr;
}

// [[Rcpp::export(.corvel_search)]]
Rcpp::List corvel_search(SEXP ptr, const std::vector<int>& S, int budget, bool sharp,
                         int threads = 1, int patience = 0) {
  Prepared& problem = problem_of(ptr);
  check_threads(threads);
  problem.threads = threads;
  const SearchOutcome out = search(problem, S, budget, check_interrupt, sharp, patience);
  Rcpp::List res = search_list(out, S.size());
  res["stalled"] = out.stalled;
  return res;
}

// The searches of many sets (a list of integer vectors of column indices,
// each non-empty), as columns: "TD", "TD_heuristic", "iter", "Queue",
// "stalled" and "seconds".
// [[Rcpp::export(.corvel_search_sets)]]
Rcpp::List corvel_search_sets(SEXP ptr, const Rcpp::List& sets, int budget, bool sharp,
                              int threads = 1, int patience = 0) {
  Prepared& problem = problem_of(ptr);
  check_threads(threads);
  problem.threads = threads;
  std::vector<std::vector<int>> indices;
  indices.reserve(sets.size());
  for (R_xlen_t i = 0; i < sets.size(); ++i)
    indices.push_back(Rcpp::as<std::vector<int>>(sets[i]));
  std::vector<double> seconds;
  const std::vector<SearchOutcome> out =
      search_sets(problem, indices, budget, check_interrupt, sharp, patience, seconds);
  const std::size_t n = out.size();
  Rcpp::IntegerVector td(n), heur(n), iter(n), queue(n);
  Rcpp::LogicalVector stalled(n);
  for (std::size_t i = 0; i < n; ++i) {
    td[i] = static_cast<int>(out[i].td);
    heur[i] = static_cast<int>(out[i].heurBest);
    iter[i] = out[i].iter;
    queue[i] = out[i].queue;
    stalled[i] = out[i].stalled;
  }
  return Rcpp::List::create(Rcpp::Named("TD") = td, Rcpp::Named("TD_heuristic") = heur,
                            Rcpp::Named("iter") = iter, Rcpp::Named("Queue") = queue,
                            Rcpp::Named("stalled") = stalled,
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
