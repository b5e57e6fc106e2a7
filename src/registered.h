#ifndef CORVEL_REGISTERED_H
#define CORVEL_REGISTERED_H

// The registered routine Corvel and the functions it is described by, under
// their own names and with their own outputs: critical values and their
// inverses by family name, index sets, the ordering of P as a matrix of
// doubles (Pord), row minima and recalibration on it, and the bound and
// heuristic value of one node. They run on the core (Corvel.h) where it
// gives their outputs, with the "beta" quantile through R, and their own
// code where it does not (getorder's order of ties, boundC's node given by
// index vectors). The R functions do not call them.
#include "interface.h"

#include <string>
#include <vector>

// One node of the branch-and-bound search: every candidate set of the node
// contains all of `incl` and none of `excl` (1-based hypothesis indices, in
// the order in which they were fixed).
struct Space {
  std::vector<int> incl;
  std::vector<int> excl;
};

// Critical-value families
std::vector<double> criticalvaluesC(const std::vector<int>& indices, double lambda,
                                    const std::string& family, double delta);
double lamC(double p, int k, const std::string& family, int delta, int m);
double idxC(double p, double lambda, const std::string& family, int delta, int m);

// Index sets
std::vector<int> setdiffC(const std::vector<int>& x, const std::vector<int>& y);
std::vector<int> uniqueC(const std::vector<int>& x, const std::vector<int>& y);
std::vector<int> capC(const std::vector<int>& x, const std::vector<int>& y);

// Ordering of the p-value matrix: per row, the columns in ascending order of
// p-value, ties in the order the unstable sort leaves them.
arma::mat getorder(const arma::mat& P);

// Lambda calibration, as the registered routine Corvel does it: the order
// statistic of the rows' minimal lambdas. For "higher.criticism", and for
// "beta" with delta > 0, that is not the event the local test rejects on,
// so the test can exceed its level; the R functions calibrate a prepared
// problem with Calibration::rejection instead and reach none of these.
// Family names are matched without regard to case; only the exact name
// "simes" takes that family's shortcuts, and other spellings of it its
// general rule (Rules::general), with the same values.
std::vector<double> getminLC(const arma::mat& P, const arma::mat& Pord,
                             const std::string& family, int delta);
double recalc_minL2C(int row, double target, const arma::mat& P, const arma::mat& Pord,
                     const std::vector<int>& drop, const std::string& family, int delta);
double recalc_lamC(const std::vector<double>& minL, const std::vector<int>& drop,
                   double alpha, arma::mat& P, arma::mat& Pord,
                   const std::string& family, int delta);

// Branch-and-bound search: the bound of a node (lambda -1 recalibrates
// without excl) and its heuristic value.
std::vector<double> boundC(const std::vector<int>& full, const std::vector<int>& S,
                           const std::vector<int>& incl, const std::vector<int>& excl,
                           const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
                           double alpha, const std::string& family, int delta,
                           double lambda);
int heurC(const std::vector<int>& full, const std::vector<int>& S,
          const std::vector<int>& incl, const std::vector<int>& excl,
          const std::vector<double>& minL, arma::mat& P, arma::mat& Pord,
          double alpha, const std::string& family, int delta);

// Rejects, with an error naming the argument, the values that would make the
// computation index memory outside its containers.
void check_inputs(const arma::mat& P, const std::vector<int>& S, int delta, double alpha);

// The search of S on P with the registered routine's calibration (the order
// statistic of the row minima, Calibration::rank_minima): its outputs are
// kept as they are, and the R functions do not call it.
Rcpp::List Corvel(arma::mat& P, const std::vector<int>& S, int& budget,
                  const std::string& family, int delta, double alpha);

#endif
