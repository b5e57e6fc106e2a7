#ifndef CORVEL_INTERFACE_H
#define CORVEL_INTERFACE_H

// What the R units share: R's view of a search's outcome, R's spelling of
// the values that the core's checks reject, and the interrupt check through
// R. RcppArmadillo comes first: Armadillo is read once, with its additions.
#include <RcppArmadillo.h>

#include "Corvel.h"

#include <cstddef>
#include <string>

// Checks for a user interrupt or an elapsed time limit through R; on R's
// thread only. On an interrupt it throws, and the generated wrapper resumes
// R's unwinding once every C++ frame is gone.
void check_interrupt();

// The result list of a search: "TD", "TD_heuristic", "TDP", "iter", "Queue".
Rcpp::List search_list(const corvel::SearchOutcome& out, std::size_t sizeS);

// R's quantile of the beta distribution, the inverse of the "beta" curve in
// every computation the R functions run: on R's thread only (search_sets
// keeps it there).
double r_beta_quantile(double lambda, double a, double b);

// The rules of the R functions' problems: the "simes" shortcuts, and R's
// beta quantile.
corvel::Rules r_rules();

// The message of a failed check as R writes its value: NA for the int
// NA_INTEGER and for R's NA double, the value otherwise.
std::string r_message(const corvel::InvalidArgument& error);

// f(), with a failed check's message written as R writes its value.
template <typename F>
auto with_r_messages(const F& f) -> decltype(f()) {
  try {
    return f();
  } catch (const corvel::InvalidArgument& error) {
    throw std::invalid_argument(r_message(error));
  }
}

#endif
