#ifndef CORVEL_ARMA_H
#define CORVEL_ARMA_H

// Armadillo as the core sees it, configured as the package's R units see it
// through RcppArmadillo, so that every translation unit agrees on the
// layout of arma::Mat and on the width of arma::uword (RowOrders is a
// matrix of uword; Prepared holds one). RcppArmadillo sets, before it
// includes Armadillo:
//  - ARMA_32BIT_WORD, unless ARMA_64BIT_WORD is asked for: without it
//    Armadillo makes uword 64 bits wide wherever std::size_t is, and a core
//    unit would lay out Prepared and RowOrders differently from an R unit;
//  - ARMA_DONT_USE_WRAPPER, ARMA_USE_LAPACK and ARMA_USE_BLAS: LAPACK and
//    BLAS are linked directly, as Makevars links them;
//  - ARMA_IGNORE_DEPRECATED_MARKER;
//  - its own output streams, RNG and extra Mat constructors from R objects.
// The first three groups are repeated here. The last needs R: the core
// prints nothing, draws nothing and builds no matrix from an R object, and
// those additions are member functions that leave the layout as it is.
// ARMA_USE_OPENMP follows the compiler's OpenMP flag in both.
//
// A unit that needs both must include <RcppArmadillo.h> before any core
// header: Armadillo is read once, and RcppArmadillo's additions must be in
// it.
#if defined(ARMA_64BIT_WORD)
#define CORVEL_ARMA_WORD_BYTES 8
#else
#ifndef ARMA_32BIT_WORD
#define ARMA_32BIT_WORD 1
#endif
#define CORVEL_ARMA_WORD_BYTES 4
#endif
#ifndef ARMA_DONT_USE_WRAPPER
#define ARMA_DONT_USE_WRAPPER
#endif
#ifndef ARMA_USE_LAPACK
#define ARMA_USE_LAPACK
#endif
#ifndef ARMA_USE_BLAS
#define ARMA_USE_BLAS
#endif
#ifndef ARMA_IGNORE_DEPRECATED_MARKER
#define ARMA_IGNORE_DEPRECATED_MARKER
#endif

#include <armadillo>

// Armadillo read earlier, by RcppArmadillo or anyone else, must have the
// width chosen above.
static_assert(sizeof(arma::uword) == CORVEL_ARMA_WORD_BYTES,
              "arma::uword must have the width that every unit of the package uses");

#endif
