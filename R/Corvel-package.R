#' Corvel: permutation-based bounds on true discoveries
#'
#' Lower confidence bounds on the number and proportion of true discoveries
#' in user-chosen sets of hypotheses, computed from a matrix of p-values of
#' the observed data and of its permuted or sign-flipped copies.
#'
#' @keywords internal
#' @useDynLib Corvel, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
