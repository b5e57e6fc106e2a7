#' Example data: 20 matched pairs of subjects and 300 variables
#'
#' Simulated measurements of 300 variables (for instance genes or brain
#' regions) on 40 subjects: 20 treated and 20 controls, matched in pairs. In
#' 30 of the variables the treatment has a real effect; in the other 270 it
#' has none. Use it to try \code{\link{pvalues_signflip}} (on the within-pair
#' differences), \code{\link{pvalues_permutation}} (on the two groups),
#' \code{\link{corvel}} and \code{\link{corvel_topk}}, and to compare their
#' bounds with the true number of effects.
#'
#' Each variable has a pair effect shared by the two subjects of a pair, and
#' subject-level noise that is correlated (0.36) between the variables of the
#' same block of 10 neighbouring columns. In the 30 variables of
#' \code{effects}, scattered over the columns, the treated subjects are
#' shifted, 20 upwards and 10 downwards, by 0.5 to 1.5 standard deviations of
#' a within-pair difference. Because the pair effects cancel in the
#' differences, the paired analysis is much more powerful than the two-group
#' one. Values are rounded to 3 decimals. The script that made the data is
#' \code{data-raw/make-example.R} in the package's source repository.
#'
#' @format A list with the elements
#'   \describe{
#'     \item{X}{a 40 by 300 numeric matrix: one row per subject (the 20
#'       treated, named \code{"treated01"} to \code{"treated20"}, then the 20
#'       controls, \code{"control01"} to \code{"control20"}) and one column
#'       per variable (\code{"v001"} to \code{"v300"}).}
#'     \item{group}{a factor of length 40 with levels \code{"treated"} and
#'       \code{"control"}: the group of each row of \code{X}.}
#'     \item{pair}{an integer vector of length 40: the pair of each row of
#'       \code{X}. Row i and row 20 + i form pair i, so
#'       \code{X[1:20, ] - X[21:40, ]} are the within-pair differences.}
#'     \item{effects}{an integer vector: the columns of \code{X} with a real
#'       effect, in increasing order.}
#'   }
#' @examples
#' str(corvel_example)
#' X <- corvel_example$X
#' D <- X[corvel_example$group == "treated", ] - X[corvel_example$group == "control", ]
#' P <- pvalues_signflip(D, B = 500, seed = 1)
#' # the 30 smallest p-values: how many of them are real effects, and the bound
#' top30 <- order(P[1, ])[1:30]
#' sum(top30 %in% corvel_example$effects)
#' corvel(P, S = top30)$TD
#' @docType data
#' @keywords datasets
#' @name corvel_example
#' @usage corvel_example
NULL
