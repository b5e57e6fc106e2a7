#ifndef CORVEL_H
#define CORVEL_H

#include <RcppArmadillo.h>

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

// Ordering of the p-value matrix
arma::mat getorder(const arma::mat& P);

// Lambda calibration
std::vector<double> getminLC(const arma::mat& P, const arma::mat& Pord,
                             const std::string& family, int delta);
double recalc_minL2C(int row, double target, const arma::mat& P, const arma::mat& Pord,
                     const std::vector<int>& drop, const std::string& family, int delta);
double recalc_lamC(const std::vector<double>& minL, const std::vector<int>& drop,
                   double alpha, arma::mat& P, arma::mat& Pord,
                   const std::string& family, int delta);

// Branch-and-bound search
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

Rcpp::List Corvel(arma::mat& P, const std::vector<int>& S, int& budget,
                  const std::string& family, int delta, double alpha);

#endif
