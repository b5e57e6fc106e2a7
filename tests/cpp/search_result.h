#ifndef CORVEL_TESTS_SEARCH_RESULT_H
#define CORVEL_TESTS_SEARCH_RESULT_H

// The five outputs of one call of the search driver, as plain C++ values.
#include "registered.h"

#include <string>
#include <vector>

using namespace corvel;

struct SearchResult {
  int td, tdHeuristic, iter, queue;
  double tdp;
};

inline SearchResult run_search(arma::mat& P, const std::vector<int>& S, int budget,
                               const std::string& family, int delta, double alpha) {
  const Rcpp::List out = Corvel(P, S, budget, family, delta, alpha);
  return {Rcpp::as<int>(out["TD"]), Rcpp::as<int>(out["TD_heuristic"]),
          Rcpp::as<int>(out["iter"]), Rcpp::as<int>(out["Queue"]),
          Rcpp::as<double>(out["TDP"])};
}

#endif
