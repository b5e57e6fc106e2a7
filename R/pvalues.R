#' Permutation p-value matrices from raw data
#'
#' Turn a subjects-by-variables data matrix into the matrix \code{P} that
#' \code{\link{corvel}} takes: one t-test per variable (column of \code{X}),
#' computed on the observed data (row 1 of \code{P}) and on \code{B - 1}
#' randomly sign-flipped or relabelled copies of it (rows 2 to \code{B}),
#' or, with \code{B = "all"}, on every distinct copy once. Expression data
#' with genes in rows (a \code{SummarizedExperiment}, an
#' \code{ExpressionSet}, or a matrix with \code{genes_in_rows = TRUE}) are
#' taken as they are (see "Expression data" below).
#'
#' \code{pvalues_signflip()} is for one-sample designs: each column of
#' \code{X} holds one measurement per subject (often a within-subject
#' difference, such as after minus before), and the null hypothesis of a
#' variable is that its values are symmetric around 0. Each copy multiplies
#' the rows (subjects) of \code{X} by random signs. The statistic is the
#' one-sample t statistic, \code{mean / (sd / sqrt(n))}.
#'
#' \code{pvalues_permutation()} is for two independent groups of subjects:
#' the null hypothesis of a variable is that its values have the same
#' distribution in both groups. Each copy shuffles the group labels over the
#' subjects, keeping the group sizes. The statistic is the pooled two-sample t
#' statistic (equal variances), the mean of the first group minus the mean of
#' the second over the pooled standard error, with \code{n - 2} degrees of
#' freedom. The pooled statistic is used rather than Welch's because label
#' permutation tests exchangeability of the two groups, under which their
#' variances are equal anyway, and because its degrees of freedom do not
#' change from one relabelling or variable to the next, so the p-values of
#' all rows and columns are the same function of the statistic. It also
#' allows a group of a single subject.
#'
#' \strong{The same random copies for all variables.} A sign flip or
#' relabelling is drawn once per row of \code{P} and applied to every column,
#' so the rows of \code{P} keep the dependence between the variables. This is
#' what lets \code{corvel()} bound true discoveries under any dependence
#' between the tests. The copies are drawn independently and uniformly, with
#' replacement: the same flip may occur twice, and the identity may occur
#' again; the guarantee does not need them distinct.
#'
#' \strong{Distinct copies, and \code{B = "all"}.} Two copies are the same
#' when they give the same p-values whatever the data. \code{n} subjects
#' have \eqn{2^n} sign flips; flipping every sign negates every statistic,
#' so for a two-sided test a flip and its negation are one copy, and there
#' are \eqn{2^{n-1}}. Two groups of \code{n1} and \code{n2} subjects have
#' \code{choose(n1 + n2, n1)} relabellings (which subjects form the first
#' group); for a two-sided test with \code{n1 == n2}, swapping the groups
#' only negates the statistic, so there are half as many. (Data in general
#' position are assumed: subjects with equal data give fewer distinct
#' copies.) When \code{B} is more than that number, a warning names it:
#' the rows of \code{P} would repeat a few copies and hold no more than
#' those. \code{B = "all"} takes every distinct copy exactly once, the
#' exact permutation test: row 1 the observed data, then each distinct copy
#' other than the identity, in a fixed order (\code{seed} plays no part and
#' the random stream is not used). It is allowed up to 100,000 distinct
#' copies (for sign flips, 17 subjects two-sided, 16 one-sided), and an
#' error names the number beyond. The result is used as a \code{P} of
#' random copies is, by \code{corvel()} and \code{\link{corvel_fit}()}.
#'
#' \strong{P-values from the t distribution.} Each statistic, observed or
#' permuted, is turned into a p-value with the t distribution (\code{n - 1}
#' degrees of freedom for sign flips, \code{n - 2} for two groups), by one
#' function of the statistic that agrees with \code{\link[stats]{pt}} to a
#' relative error of at most \eqn{10^{-12}} (down to p-values of
#' \eqn{10^{-300}}, with exactly 0 and 1 at the ends), and row 1 is computed
#' exactly as the other rows are, with the identity for the copy. So row 1
#' equals the p-values of \code{\link[stats]{t.test}} (with
#' \code{var.equal = TRUE} for two groups) within a relative error of
#' \eqn{10^{-12}}. The error guarantee of
#' \code{corvel()} does not rest on the t distribution being right: it
#' calibrates its critical values on the rows of \code{P} themselves, so any
#' fixed decreasing function of the statistic would do, and the t
#' distribution is used because it is the same function for every variable
#' and every row. P-values taken instead from each variable's permutation
#' distribution would cost a sort per variable and could not be smaller than
#' \code{1 / B}, which would hide the very small p-values that a set's bound
#' relies on when there are many variables.
#'
#' \strong{Units.} The p-values do not depend on the units of the data:
#' each column is first scaled by a power of two (which is exact, and changes
#' no statistic) so that no sum of squares can overflow or underflow, for
#' data of any magnitude that doubles hold. For two groups the columns are
#' also centred, and an offset far from 0 then costs no precision: the mean
#' of such a column is within a factor 2 of each of its values, so each
#' difference is exact. For sign flips the mean is the effect tested and is
#' kept; the residuals are refitted twice where they are small against the
#' mean, so that their rounding does not enter the standard deviation. A
#' column that is not constant but whose range spans fewer than 512 steps
#' of the doubles at its size (a range below about \eqn{2^{-44}} of its
#' values, as for \code{1e15 + 1:3}) is an error: the rounding of the data
#' to doubles has taken most of its variation, and its statistics would be
#' rounding noise.
#'
#' \strong{Degenerate variables.} A variable whose statistic is 0 / 0 in
#' some row (for instance a column of zeros, or a constant column for two
#' groups) gets p-value 1 in that row. For sign flips, a variable with no
#' spread (to rounding) but a non-zero mean gets an infinite statistic and
#' a p-value of 0 or 1.
#'
#' \strong{Memory and speed.} The random copies are drawn in R, a batch of
#' rows at a time; the statistics of a batch and their p-values are
#' computed in compiled code on \code{threads} threads (one matrix product of
#' the batch's copies with \code{X} per block of columns) and written into
#' the result in place. The result is the same for any number of threads.
#' The p-value function reads a table of polynomials made for the degrees of
#' freedom at hand, about 10 ns a value. Besides \code{X} itself and its
#' scaled (and, for two groups, centred) columns in a matrix the size of
#' \code{X}, memory is the result, \code{B * ncol(X)} doubles.
#'
#' \strong{Expression data: genes in rows.} Bioconductor keeps genes (or
#' probes) in rows and samples in columns; these functions keep subjects
#' (samples) in rows and variables (genes) in columns, as \code{P} does. A
#' \code{SummarizedExperiment} (package SummarizedExperiment) or an
#' \code{ExpressionSet} (package Biobase) is taken as it is: its assay
#' (chosen by \code{assay}, by default the first, \code{exprs()} for an
#' \code{ExpressionSet}) is transposed, the groups of
#' \code{pvalues_permutation()} may be a column name of its sample data
#' (\code{colData()} or \code{pData()}), and the design of
#' \code{\link{pvalues_lm}()} a formula over them, such as \code{~ group +
#' age}. A genes x samples matrix is taken with \code{genes_in_rows = TRUE}.
#' A matrix whose columns, not its rows, match the number of groups (or of
#' design rows) is an error that says to transpose it.
#'
#' \strong{What P keeps.} \code{attr(P, "statistic")} holds the observed
#' statistic of each column, the one whose p-value is in row 1 (the signed
#' one-sample t for sign flips, the two-sample t of the first group minus
#' the second, or the t or moderated t of the tested coefficient of
#' \code{pvalues_lm()}); \code{\link{observed_statistic}(P)} returns it
#' named by gene. A \code{P} made from an object also keeps the object's row
#' annotations (\code{rowData()} or \code{fData()}) as \code{attr(P,
#' "genes")}, a data frame with one row per column of \code{P}, in the same
#' order, whose columns \code{\link{corvel_sets}(P, sets, id = "ENTREZID")}
#' matches gene sets by. The attributes stay with \code{P} and with its fit,
#' but subsetting \code{P} (\code{P[, j]}) drops them, as for any matrix.
#'
#' \strong{Several probes per gene.} By default every probe (row of the
#' object) is a hypothesis of its own, and a gene set that names a gene
#' holds all of its probes. \code{collapse = "max_iqr"} keeps one probe per
#' gene instead, as is common practice for expression arrays: of the probes
#' with the same identifier (the column \code{id} of the row annotations,
#' or the row names when \code{id} is \code{NULL}), the one whose values
#' have the largest interquartile range over the samples
#' (\code{\link[stats]{IQR}}), the first of them in case of ties. The kept
#' probes stay in their order and are the columns of \code{P}, named by the
#' identifier; probes without one (\code{NA} or \code{""}) are left out,
#' with a message. The choice looks at the spread of the data alone, not at
#' the groups or the design, so it does not bias the tests.
#'
#' Designs with covariates, contrasts or exchangeability blocks are for
#' \code{\link{pvalues_lm}()}: \code{pvalues_signflip(X)} gives the rows of
#' \code{pvalues_lm(X, matrix(1, nrow(X)), 1, scheme = "signflip")} and
#' \code{pvalues_permutation(X, groups)} those of \code{pvalues_lm(X,
#' cbind(1, groups == first), 2)}, for the same seed (or both with
#' \code{B = "all"}), within rounding.
#'
#' @param X The data: a numeric matrix, or a data frame of numeric columns,
#'   with one row per subject and one column per variable (hypothesis); or,
#'   genes in rows and samples in columns, a \code{SummarizedExperiment}, an
#'   \code{ExpressionSet}, or a matrix with \code{genes_in_rows = TRUE}. No
#'   NA, NaN or infinite values.
#' @param groups For \code{pvalues_permutation()}: the group of each subject,
#'   a vector (factor, character, numeric or logical) with one entry per row
#'   of \code{X} (per sample) and exactly two distinct values, without NA;
#'   or, for an object \code{X}, the name of a column of its sample data
#'   (\code{colData()} or \code{pData()}) that holds them. The first group
#'   is the first level of a factor, otherwise the smaller of the two sorted
#'   values; each group needs at least one subject, and the two together at
#'   least 3.
#' @param B Single whole number of at least 2: the number of rows of the
#'   result, the observed data plus \code{B - 1} random copies; or
#'   \code{"all"}: every distinct copy once (see Details), at most 100,000.
#' @param alternative \code{"two.sided"} (the default), \code{"greater"} or
#'   \code{"less"}: the direction of the effects to detect. \code{"greater"}
#'   looks for a positive mean (one sample) or a larger mean in the first
#'   group (two groups).
#' @param seed \code{NULL} (the default) or a single whole number (not
#'   used with \code{B = "all"}). With
#'   \code{NULL} the copies are drawn from the session's random number
#'   stream, which advances as with any call to \code{\link{sample}}. With a
#'   number, the copies are those drawn after \code{set.seed(seed)} with the
#'   session's random number generator kind, so the same call gives the same
#'   matrix, and the session's stream is put back afterwards as it was: the
#'   caller's \code{.Random.seed} is restored (or removed again if there was
#'   none).
#' @param threads Single whole number from 1 to 4 times the number of
#'   processors: the threads that compute
#'   the statistics and p-values, by default \code{getOption("Corvel.threads")}
#'   or else 2 (at most the number of processors). The result does not
#'   depend on it.
#' @param statistic For \code{pvalues_permutation()} and
#'   \code{\link{pvalues_lm}()}: \code{"t"} (the default), the t statistic
#'   described here, or \code{"moderated"}, the moderated t statistic for
#'   many variables measured on few subjects (gene expression, 3 to 6
#'   samples a group): each variable's residual variance is shrunk towards a
#'   common prior fitted to all the variables' residual variances, refitted
#'   for every copy (see \code{\link{pvalues_lm}}, "Moderated t statistics").
#' @param assay For a \code{SummarizedExperiment} or \code{ExpressionSet}
#'   \code{X}: the name or number of the assay to test, by default the first
#'   (\code{exprs()} for an \code{ExpressionSet}). \code{NULL} for a matrix.
#' @param genes_in_rows \code{FALSE} (the default) for a matrix \code{X}
#'   with one row per subject; \code{TRUE} for a genes x samples matrix, as
#'   Bioconductor keeps expression values, which is transposed. Not used for
#'   a \code{SummarizedExperiment} or \code{ExpressionSet}, which always
#'   hold genes in rows.
#' @param collapse \code{"none"} (the default: every probe a hypothesis of
#'   its own) or \code{"max_iqr"}: one probe per gene, the one with the
#'   largest interquartile range over the samples (see Details).
#' @param id With \code{collapse = "max_iqr"}: the column of the row
#'   annotations (\code{rowData()} or \code{fData()}) that identifies the
#'   gene of each probe, such as \code{"ENTREZID"}; \code{NULL} (the
#'   default) for the row names.
#' @param backing \code{NULL} (the default) or the path of a file to write
#'   \code{P} to, batch of rows after batch of rows, so that it is never
#'   whole in memory: the function then returns the opened file (see
#'   \code{\link{corvel_pfile}}), which \code{\link{corvel_fit}} takes in
#'   place of the matrix. The values are those of the matrix.
#' @param workers \code{NULL} (the default), a cluster made by the
#'   \pkg{parallel} package (\code{parallel::makePSOCKcluster()} over local
#'   processes or SSH hosts, or an MPI cluster with the same interface), or
#'   a whole number of local R processes started for the call and stopped
#'   after it. Batches of rows are then filled on the workers, each on
#'   \code{threads} threads, while this process draws the copies and
#'   collects the rows: the result is the same for any number of workers.
#'   Each worker needs this version of Corvel installed, and receives the
#'   data once per call.
#'
#' @return A \code{B} by \code{ncol(X)} numeric matrix of p-values in
#'   \eqn{[0, 1]}, with the column names of \code{X} (for genes in rows,
#'   its row names): row 1 for the observed
#'   data, rows 2 to \code{B} for the random copies (with \code{B = "all"},
#'   one row per distinct copy). It is ready for \code{\link{corvel}},
#'   \code{\link{corvel_fit}} and \code{\link{corvel_topk}}. It has the
#'   attribute \code{"statistic"} (the observed statistics, see
#'   \code{\link{observed_statistic}}) and, made from an object, the
#'   attribute \code{"genes"} (its row annotations, see Details). With
#'   \code{backing}, the opened file holding that matrix, with the same
#'   two as its elements \code{statistic} and \code{genes} (they are not
#'   kept in the file).
#'
#' @seealso [pvalues_lm()] for covariates, contrasts and blocks; [corvel()],
#'   [corvel_fit()], [corvel_sets()], [corvel_topk()];
#'   [corvel_example] for data to try them on.
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#'
#' # Matched pairs: the within-pair differences, tested by sign flips
#' D <- X[treated, ] - X[!treated, ]
#' P <- pvalues_signflip(D, B = 500, seed = 1)
#' dim(P)
#' corvel(P, S = order(P[1, ])[1:20])
#'
#' # The same subjects as two independent groups, tested by relabelling
#' P2 <- pvalues_permutation(X, corvel_example$group, B = 500, seed = 1)
#' corvel(P2, S = corvel_example$effects)
#'
#' # Few subjects: every distinct sign flip of 12 subjects once (2^11 rows)
#' P3 <- pvalues_signflip(D[1:12, ], B = "all")
#' dim(P3)
#'
#' # Genes in rows, samples in columns, as Bioconductor keeps them
#' P4 <- pvalues_permutation(t(X), corvel_example$group, B = 500, seed = 1,
#'                           genes_in_rows = TRUE)
#' identical(P4, P2)
#' # the observed t statistics, whose signs give the direction of each effect
#' head(observed_statistic(P4))
#' @name pvalues
NULL

#' @rdname pvalues
#' @export
pvalues_signflip <- function(X, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL,
                             threads = default_threads(), assay = NULL, genes_in_rows = FALSE,
                             collapse = c("none", "max_iqr"), id = NULL, backing = NULL, workers = NULL) {
  data <- expression_input(X, assay, genes_in_rows, match.arg(collapse), id)
  X <- data_matrix(data$X, min_rows = 2L)
  B <- check_copies(B)
  alternative <- match.arg(alternative)
  check_seed(seed)
  with_rows_out(backing, workers, function(sink, workers)
    with_seed(seed, signflip_pvalues(X, B, alternative, threads = thread_count(threads), genes = data$genes,
                                     sink = sink, workers = workers)))
}

#' @rdname pvalues
#' @export
pvalues_permutation <- function(X, groups, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL,
                                threads = default_threads(), statistic = c("t", "moderated"), assay = NULL,
                                genes_in_rows = FALSE, collapse = c("none", "max_iqr"), id = NULL, backing = NULL,
                                workers = NULL) {
  data <- expression_input(X, assay, genes_in_rows, match.arg(collapse), id)
  X <- data$X
  if ((is.matrix(X) || is.data.frame(X)) && nrow(X) == 2L) stop("'X' has 2 subjects (rows), and 2 subjects cannot be permuted to test a difference between two groups: one subject per group leaves no degree of freedom for the variance; at least 3 subjects are needed", call. = FALSE)
  X <- data_matrix(X, min_rows = 3L)
  groups <- sample_column(groups, data, "groups")
  if (is.atomic(groups) && !is.null(groups) && is.null(dim(groups))) check_subject_count(length(groups), X, data$layout, "groups")
  first <- first_group(groups, nrow(X))
  B <- check_copies(B)
  alternative <- match.arg(alternative)
  statistic <- match.arg(statistic)
  check_seed(seed)
  with_rows_out(backing, workers, function(sink, workers)
    with_seed(seed, permutation_pvalues(X, first, B, alternative, threads = thread_count(threads), statistic = statistic,
                                        genes = data$genes, sink = sink, workers = workers)))
}

#' Permutation p-values for one coefficient of a linear model
#'
#' For a subjects-by-variables data matrix \code{X} (or genes-by-samples
#' expression data, see \code{X}) and a design with covariates, fit the same linear model to every column of \code{X} and
#' make the matrix \code{P} that \code{\link{corvel}} takes from the t
#' statistic of one coefficient, or of one contrast of the coefficients:
#' row 1 for the observed data, rows 2 to \code{B} for random copies of it
#' made by the Freedman-Lane scheme. Use it when a group effect, a slope or
#' a contrast is to be tested with nuisance covariates (age, sex, scanner
#' site, batch), or with repeated measures or sites as exchangeability
#' blocks.
#'
#' \strong{Row 1} holds, for each column \code{y} of \code{X}, the p-value
#' of the t statistic of the tested coefficient in \code{lm(y ~ design - 1)}:
#' what \code{summary(lm(y ~ design - 1))} reports for it (two-sided), within
#' a relative error of \eqn{10^{-12}}. For a contrast \code{c}, the statistic
#' is \code{sum(c * b) / sqrt(s^2 * t(c) \%*\% solve(crossprod(design)) \%*\% c)}
#' for the coefficients \code{b} and residual variance \code{s^2}, with
#' \code{n - p} degrees of freedom (\code{n} subjects, \code{p} columns of
#' the design).
#'
#' \strong{The copies (Freedman-Lane).} The reduced model is the design
#' without the tested direction: without the tested column, or, for a
#' contrast, the designs whose coefficients satisfy the contrast with 0
#' (the model reparametrised so that the contrast is one coefficient and
#' then that coefficient dropped). Each copy fits the reduced model to the
#' column, relabels its residuals over the subjects (the same relabelling
#' for every column), adds them back to the reduced model's fitted values and
#' refits the full model; its statistic is the same t statistic, turned into
#' a p-value by the same function as row 1. Under the null hypothesis of
#' the tested coefficient the nuisance effects stay in the fitted values,
#' so the copies keep them, whatever their size and their correlation with
#' the tested variable. Permuting the data themselves instead would break
#' the link between the data and the covariates and give copies of another
#' distribution.
#'
#' With \code{scheme = "signflip"} the copies multiply the reduced model's
#' residuals by random signs instead (one sign per subject): for designs
#' whose errors are symmetric but not exchangeable, such as errors of
#' different variances; with an intercept alone as the design and the
#' intercept tested, this is the one-sample sign-flip test of
#' \code{\link{pvalues_signflip}()}.
#'
#' \strong{When the bounds are exact.} \code{corvel()} needs the rows of
#' \code{P} to be exchangeable with row 1 under the null hypothesis. They
#' are exactly when the copies move the errors themselves: relabelling with
#' no nuisance part in the design but the intercept (or block indicators,
#' relabelled within blocks) and exchangeable errors, as in a comparison of
#' groups; sign flips with no nuisance covariate and symmetric errors, as in
#' a one-sample test. The bounds then hold exactly at the chosen confidence.
#' With nuisance covariates that the copies move (age, sex, any covariate
#' that varies within blocks), the copies move the reduced model's
#' residuals, which are only estimates of the errors, and the Freedman-Lane
#' copies are exchangeable with row 1 only approximately: the bounds then
#' hold approximately, the better the more subjects there are for each
#' covariate.
#'
#' \strong{Blocks.} With \code{blocks}, the residuals are relabelled only
#' within each block (for example the repeated measures of one subject, or
#' the subjects of one site), every block independently. A block of one
#' subject cannot be relabelled and is an error, and so is a tested
#' direction that relabelling cannot move, since its estimate would be the
#' same in every copy: the intercept of a design with only an intercept (a
#' one-sample test, for \code{scheme = "signflip"}), a direction that is the
#' same for every subject, or with blocks a variable constant within every
#' block. Sign flips are drawn per subject, so with
#' \code{scheme = "signflip"} blocks do not change the copies.
#'
#' \strong{Distinct copies, and \code{B = "all"}} (see
#' \code{\link{pvalues}}). Two copies are the same when they give the same
#' p-values whatever the data. A relabelling that only exchanges subjects
#' with equal rows of the design, in the same block, changes nothing, so the
#' copies are among the arrangements of each block's classes of equal
#' design rows, their product over the blocks (\code{choose(n1 + n2, n1)}
#' for two groups, \code{factorial(n)} with a continuous covariate). A
#' symmetric design has fewer: for a two-sided test, swapping two groups of
#' equal size (within each level of the other factors) only negates the
#' statistic, and a factor in the reduced model can make arrangements
#' give the same statistics (two groups of 3 with a sex balanced between
#' them, 2 women and a man each, have 180 arrangements and 156 distinct
#' copies, 78 two-sided). Sign flips are \eqn{2^n}, halved for a two-sided
#' test, where \code{n} leaves out the subjects that the reduced model fits
#' exactly (a subject with an indicator column of its own), whose signs
#' change nothing. Where the arrangements or flips number at most 200,000,
#' they are listed (for \code{B = "all"}, or a \code{B} that might exceed
#' the copies) and told apart by their statistics on fixed data in general
#' position, so that the number is exact; beyond, it is the number of
#' arrangements, halved when the swap of two groups is found, which is at
#' least the number of distinct copies. \code{B} beyond that number gets a
#' warning, and \code{B = "all"} takes each copy once (up to 100,000); the
#' bounds from such a \code{P} are exact where the copies are exchangeable
#' (see above).
#'
#' \strong{Degenerate variables.} A variable that the reduced model fits
#' exactly, to rounding (a column of zeros, or a constant one when the
#' reduced model has an intercept), has no residuals to relabel and gets
#' p-value 1 in every row; \code{lm()} would report a t statistic made of
#' rounding errors for it.
#'
#' \strong{Units} do not change the p-values, as for \code{\link{pvalues}}:
#' each column is scaled by a power of two, and, when the reduced model
#' holds the constants (a design with an intercept that is not tested),
#' centred first, so that an offset far from 0 costs no precision. The same
#' columns are refused.
#'
#' \strong{Moderated t statistics.} With \code{statistic = "moderated"},
#' the residual variances \eqn{s^2} of the variables (each with \code{d = n
#' - p} degrees of freedom) are shrunk by empirical Bayes towards a common
#' prior, a scaled inverse chi-square distribution with \eqn{d_0} degrees of
#' freedom and scale \eqn{s_0^2}, fitted to all the variables' residual
#' variances by the method of moments on their logs: the log variances (each
#' raised to at least \eqn{10^{-5}} times their median, so that a variance
#' of 0 stays finite) less their expected value under the chi-square
#' distribution have mean \code{m} and variance \code{v}; \eqn{d_0} solves
#' \code{trigamma(d0 / 2) = v - trigamma(d / 2)} (by Newton's method) and
#' \eqn{\log s_0^2} is \code{m + digamma(d0 / 2) - log(d0 / 2)}. Each
#' variable's moderated variance is \eqn{(d_0 s_0^2 + d s^2) / (d_0 + d)},
#' and its statistic is the estimate over the standard error made with that
#' variance, with \eqn{d_0 + d} degrees of freedom (at most \code{d} times
#' the number of variables, the degrees of freedom of all of them pooled).
#' When the log variances spread no more than the chi-square distribution
#' alone makes them spread (\code{v - trigamma(d / 2) <= 0}), \eqn{d_0} is
#' infinite: every variable gets the pooled variance \eqn{s_0^2}, the mean of
#' the (raised) residual variances, and the statistic has the pooled degrees
#' of freedom. With a single variable there is nothing to pool:
#' \eqn{d_0 = 0} and the statistic is the t statistic. Row 1 gives the
#' moderated t p-values of the usual empirical-Bayes analysis of a linear
#' model (without a trend of the prior in the mean, and without robust
#' fitting), two-sided or one-sided.
#'
#' The prior is \strong{refitted for every copy}: \eqn{d_0} and
#' \eqn{s_0^2} of row \code{b} come from the residual variances of copy
#' \code{b} alone. The statistic of a copy is then the same function of that
#' copy's data as row 1 is of the observed data, so the rows stay
#' exchangeable with row 1 whenever the copies of the data are, and the
#' bounds of \code{corvel()} keep their guarantee; a prior fitted once to the
#' observed data and used for every copy would not. The prior is fitted in
#' the data's units, and the result does not depend on the number of
#' threads. The cost over the t statistic is a pass over all the variables
#' per copy (a log per entry, and a median), and one batch of rows' residual
#' variances held beside \code{P}.
#'
#' \strong{P-values and speed} are as for \code{\link{pvalues}}: the same t
#' distribution function for every entry, one decomposition of the design
#' for all columns, and for each batch of copies one matrix product per
#' block of columns in compiled code on \code{threads} threads. The cost
#' per copy grows with the number of directions a relabelling moves: the
#' tested one and each covariate that is not constant within blocks (an
#' intercept, or block indicators, cost nothing when relabelling within
#' blocks). Memory is the result plus the residuals of the reduced model, a
#' matrix a little smaller than \code{X}.
#'
#' @inheritParams pvalues
#' @param X The data: a numeric matrix, or a data frame of numeric columns,
#'   with one row per subject and one column per variable (hypothesis); or,
#'   for genes measured over samples (genes in rows, as Bioconductor keeps
#'   them), a \code{SummarizedExperiment}, an \code{ExpressionSet}, or a
#'   genes x samples matrix with \code{genes_in_rows = TRUE} (see
#'   \code{\link{pvalues}}, "Expression data"). No NA, NaN or infinite
#'   values. \code{X} is not modified.
#' @param design The design: a numeric model matrix with one row per row of
#'   \code{X} and full column rank, usually with an intercept column (as
#'   \code{\link[stats]{model.matrix}} makes it), or a data frame of
#'   variables with one row per row of \code{X}, turned into the model
#'   matrix by \code{model.matrix(formula, design)}; or FSL design files
#'   read by \code{\link{read_fsl_design}()}, whose matrix is used as given
#'   (FSL designs carry their own intercept, or none: none is added). For a
#'   \code{SummarizedExperiment} or \code{ExpressionSet} \code{X}, also a
#'   one-sided formula over the columns of its sample data (\code{colData()}
#'   or \code{pData()}), such as \code{~ group + age}. No NA. Not modified.
#' @param coef The tested coefficient: a column name of the model matrix
#'   (e.g. \code{"grouptreated"}), or a column number, or a numeric contrast
#'   with one weight per column, not all 0 (e.g. \code{c(0, 1, -1)} for the
#'   difference of two coefficients). For a design from
#'   \code{read_fsl_design()} with contrasts, a single number or name
#'   chooses a contrast of its \code{design.con} (e.g.
#'   \code{"group A > B"}), whose weights are tested.
#' @param blocks \code{NULL} (the default: all subjects exchangeable) or a
#'   vector with the exchangeability block of each subject (one entry per
#'   row of \code{X}, no NA), or for an object \code{X} the name of a column
#'   of its sample data that holds them; relabelling stays within blocks, and each
#'   block needs at least 2 subjects unless \code{scheme = "signflip"}. A
#'   design from \code{read_fsl_design()} brings the blocks of its
#'   \code{design.grp}, used unless \code{blocks} is given (\code{blocks =
#'   NULL} then relabels all subjects together).
#' @param alternative \code{"two.sided"} (the default), \code{"greater"} or
#'   \code{"less"}: the sign of the effects to detect; \code{"greater"}
#'   looks for a positive coefficient (or contrast).
#' @param scheme \code{"permute"} (the default: relabel the reduced model's
#'   residuals) or \code{"signflip"} (flip their signs).
#' @param formula For a data frame \code{design}: a one-sided formula such
#'   as \code{~ group + age + sex}. \code{NULL} for a model matrix.
#'
#' @return A \code{B} by \code{ncol(X)} numeric matrix of p-values in
#'   \eqn{[0, 1]}, with the column names of \code{X}: row 1 for the observed
#'   data, rows 2 to \code{B} for the copies (with \code{B = "all"}, one row
#'   per distinct copy). It is ready for
#'   \code{\link{corvel}}, \code{\link{corvel_fit}} and \code{\link{corvel_topk}}.
#'   Its attributes are those of \code{\link{pvalues}}: \code{"statistic"},
#'   the observed t (or moderated t) statistic of each column, and for an
#'   object \code{"genes"}, its row annotations.
#' @seealso [pvalues_signflip()], [pvalues_permutation()] for the designs
#'   without covariates; [corvel()].
#' @examples
#' set.seed(1)
#' subjects <- data.frame(group = rep(c("control", "treated"), each = 10),
#'                        age = round(runif(20, 20, 70)))
#' X <- matrix(rnorm(20 * 50), 20, 50)
#' X <- X + 0.05 * subjects$age          # every variable depends on age
#' X[subjects$group == "treated", 1:5] <- X[subjects$group == "treated", 1:5] + 2
#' P <- pvalues_lm(X, subjects, "grouptreated", formula = ~ group + age,
#'                 B = 200, seed = 1)
#' corvel(P, S = order(P[1, ])[1:10])
#'
#' # the same test from a model matrix, with the coefficient by number
#' D <- model.matrix(~ group + age, subjects)
#' all.equal(pvalues_lm(X, D, 2, B = 200, seed = 1), P)
#'
#' # few subjects for many variables: moderated t statistics, each
#' # variable's variance shrunk towards a prior fitted to all of them in
#' # every copy
#' Pm <- pvalues_lm(X, subjects, "grouptreated", formula = ~ group + age,
#'                  B = 200, seed = 1, statistic = "moderated")
#' corvel(Pm, S = order(Pm[1, ])[1:10])
#'
#' # genes in rows: a SummarizedExperiment, the design a formula over colData
#' # (not run by default: loading SummarizedExperiment takes seconds)
#' \donttest{
#' if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
#'   se <- SummarizedExperiment::SummarizedExperiment(list(logexprs = t(X)),
#'                                                    colData = subjects)
#'   Pse <- pvalues_lm(se, ~ group + age, "grouptreated", B = 200, seed = 1)
#'   identical(Pse[1, ], P[1, ])
#' }
#' }
#' @export
pvalues_lm <- function(X, design, coef, B = 1000L, blocks = NULL, alternative = c("two.sided", "greater", "less"),
                       seed = NULL, threads = default_threads(), scheme = c("permute", "signflip"), formula = NULL,
                       statistic = c("t", "moderated"), assay = NULL, genes_in_rows = FALSE,
                       collapse = c("none", "max_iqr"), id = NULL, backing = NULL, workers = NULL) {
  lm_P(X, design, coef, B, blocks, alternative, seed, threads, scheme, formula, statistic, assay, genes_in_rows,
       collapse, id, rows_out = function(fill) with_rows_out(backing, workers, fill), blocks_given = !missing(blocks))
}

# pvalues_lm() with its rows handed to fill(sink, workers) by `rows_out`
# (see with_rows_out()): the way the images' pipelines make P in the form
# their fit takes. `blocks_given` says whether pvalues_lm()'s caller gave
# `blocks` (an FSL design brings its own otherwise).
lm_P <- function(X, design, coef, B = 1000L, blocks = NULL, alternative = c("two.sided", "greater", "less"),
                 seed = NULL, threads = default_threads(), scheme = c("permute", "signflip"), formula = NULL,
                 statistic = c("t", "moderated"), assay = NULL, genes_in_rows = FALSE,
                 collapse = c("none", "max_iqr"), id = NULL, rows_out = function(fill) fill(matrix_sink(), NULL),
                 blocks_given = !missing(blocks)) {
  data <- expression_input(X, assay, genes_in_rows, match.arg(collapse), id)
  X <- data_matrix(data$X, min_rows = 2L)
  if (inherits(design, "formula")) {
    if (!is.null(formula)) stop("'formula' is not used when 'design' is itself a formula: give the model once, as design = ~ group + age", call. = FALSE)
    if (is.null(data$samples)) stop("'design' is a formula, whose variables are read in the sample data (colData() or pData()) of a SummarizedExperiment or ExpressionSet; for a matrix 'X', give the variables as a data frame with one row per subject: design = subjects, formula = ~ group + age", call. = FALSE)
    formula <- design
    design <- data$samples
  }
  D <- design_matrix(design, formula, X, data$layout)
  k <- fsl_contrast_number(coef, design)
  contrast <- if (is.na(k)) tested_contrast(coef, D) else fsl_contrast(design, k)
  if (inherits(design, "fsl_design") && !blocks_given) blocks <- design$blocks
  blocks <- sample_column(blocks, data, "blocks")
  if (is.atomic(blocks) && !is.null(blocks) && is.null(dim(blocks))) check_subject_count(length(blocks), X, data$layout, "blocks")
  B <- check_copies(B)
  alternative <- match.arg(alternative)
  scheme <- match.arg(scheme)
  statistic <- match.arg(statistic)
  members <- block_members(blocks, nrow(X), scheme)
  check_seed(seed)
  rows_out(function(sink, workers)
    with_seed(seed, lm_pvalues(X, D, contrast, members, B, alternative, scheme, threads = thread_count(threads),
                               statistic = statistic, genes = data$genes, sink = sink, workers = workers)))
}

# The thread count, checked. The pvalues_*() functions read it inside
# with_seed(): its default asks the compiled code for the number of
# processors, and that entry saves R's random stream, which creates one in
# a session that had none.
thread_count <- function(threads) {
  check_threads(threads)
  as.integer(threads)
}

# Rows of P are filled a batch of copies at a time.
batch_rows <- 128L

# B = "all" enumerates at most this many distinct copies.
max_enumerated <- 1e5

# P-values of the one-sample t statistics of the columns of X for the
# identity and B - 1 random sign flips (or, for B = "all", every distinct
# one): the intercept of the model with an intercept alone. Signs are drawn
# flip after flip, n at a time, so the flips depend on the seed but not on
# the batch size.
signflip_pvalues <- function(X, B, alternative, batch = batch_rows, threads = 1L, genes = NULL, sink = matrix_sink(),
                             workers = NULL) {
  model <- one_sample_model(X, threads)
  P <- fill_P(model, B, signflip_copies(model, alternative), alternative, batch, threads, sink = sink, workers = workers)
  annotated_P(P, observed_statistic_of(model, "t", threads), genes)
}

# The model of the one-sample test of the columns of X: the intercept alone,
# its sign flipped subject by subject.
one_sample_model <- function(X, threads = 1L) {
  n <- nrow(X)
  linear_model(matrix(1, n, 1L), 1, X, list(seq_len(n)), "signflip", threads)
}

# P-values of the pooled two-sample t statistics (first group minus second)
# of the columns of X for the observed labels and B - 1 random relabellings
# (or every distinct one): the group coefficient of the model with an
# intercept and a group indicator. Each relabelling is one call to
# sample.int(n), so the relabellings depend on the seed but not on the batch
# size.
permutation_pvalues <- function(X, first, B, alternative, batch = batch_rows, threads = 1L, statistic = "t",
                                genes = NULL, sink = matrix_sink(), workers = NULL) {
  n <- nrow(X)
  D <- cbind(1, as.double(first))
  model <- linear_model(D, c(0, 1), X, list(seq_len(n)), "permute", threads)
  what <- sprintf("relabellings of %d subjects as groups of %d and %d", n, sum(first), n - sum(first))
  mirrored <- "a relabelling counted once with the one that swaps the two groups, as they give the same two-sided p-values"
  copies <- relabelling_copies(model, D, list(seq_len(n)), alternative, what, mirrored)
  P <- fill_P(model, B, copies, alternative, batch, threads, statistic, sink, workers)
  annotated_P(P, observed_statistic_of(model, statistic, threads), genes)
}

# Random relabellings of the subjects within each block of `members` (a
# list of subject numbers per block), one column per relabelling: each is
# one call to sample.int() per block, in the order of the blocks.
relabelling <- function(members) {
  n <- sum(lengths(members))
  function(count) {
    vapply(seq_len(count), function(r) {
      sigma <- seq_len(n)
      for (block in members) sigma[block] <- block[sample.int(length(block))]
      sigma
    }, integer(n))
  }
}

# P for a model from linear_model() and its copies (see signflip_copies()):
# row 1 for the identity, rows 2 to B for random copies, or, with B =
# "all", one row for each distinct copy, of the t statistics or of the
# moderated ones (see row_filler()). The rows go to `sink` (see
# matrix_sink()) in batches of at most `batch` rows after the first; the
# draws, and so the rows, do not depend on the batch size or the sink.
fill_P <- function(model, B, copies, alternative, batch, threads, statistic = "t", sink = matrix_sink(),
                   workers = NULL) {
  distinct <- distinct_copies(model, copies, alternative, B, threads)
  if (identical(B, "all")) {
    numbers <- enumerated_copies(distinct, copies)
    B <- length(numbers)
    draw <- function(row, count) copies$draw(numbers[row - 1L + seq_len(count)])
  } else {
    warn_repeats(B, distinct$count, copies)
    draw <- function(row, count) copies$random(count)
  }
  fill_rows <- row_filler(model, alternative, statistic, threads)
  # A sink with an abandon() hears of an error or an interrupt on the way.
  finished <- FALSE
  on.exit(if (!finished && is.function(sink$abandon)) sink$abandon())
  sink$start(B, ncol(model$E), colnames(model$E))
  sink$rows(1L, 1L, function(P, row0) fill_rows(P, row0, copies$identity))
  # A round is one batch, or one batch per worker; the draws are made here,
  # batch after batch, whoever fills the rows.
  fills <- if (is.null(workers)) {
    function(draws, rows) list(function(P, row0) fill_rows(P, row0, draws[[1L]]))
  } else {
    on_workers <- worker_fills(workers, model, alternative, statistic, threads)
    on.exit(on_workers$done(), add = TRUE)
    on_workers$fill
  }
  round <- if (is.null(workers)) 1L else length(workers$cluster)
  # The draws do not depend on the batch size: batches for the workers are
  # kept to about 16 MB, so that a round in flight is small beside P.
  if (!is.null(workers)) batch <- max(1L, min(batch, 2^21 %/% max(1L, ncol(model$E))))
  row <- 2L
  while (row <= B) {
    firsts <- integer(0)
    draws <- list()
    while (row <= B && length(draws) < round) {
      count <- min(B - row + 1L, batch)
      firsts <- c(firsts, row)
      draws[[length(draws) + 1L]] <- draw(row, count)
      row <- row + count
    }
    counts <- vapply(draws, ncol, integer(1L))
    filled <- fills(draws, c(firsts[1L], firsts[length(firsts)] + counts[length(counts)] - 1L))
    for (k in seq_along(filled)) sink$rows(firsts[k], counts[k], filled[[k]])
    if (!is.null(workers)) {
      # The rows received are garbage once in the sink: collected now, the
      # memory of a round is reused by the next instead of piling up.
      rm(filled)
      invisible(gc(verbose = FALSE, full = FALSE))
    }
  }
  P <- sink$finish()
  finished <- TRUE
  P
}

# Where fill_P() puts the rows of P. A sink is a list of three functions:
#   start(B, m, names)    before the first row: the shape of P and its
#                         column names;
#   rows(first, count, fill)  rows first .. first + count - 1, which
#                         fill(M, row0) writes in place into the rows
#                         row0 + 1 .. row0 + count of a double matrix M of
#                         m columns;
#   finish()              after the last row: what fill_P() returns;
#   abandon()             optional: called instead of finish() when the
#                         rows stop on an error or an interrupt.
# This one fills one B x m matrix, each batch written into it in place.
matrix_sink <- function() {
  P <- NULL
  list(
    start = function(B, m, names) P <<- .corvel_new_P(B, m, names),
    rows = function(first, count, fill) fill(P, first - 1L),
    finish = function() P
  )
}

# The t statistics of row 1 of P for a model from linear_model().
observed_t <- function(model, threads = 1L) {
  .corvel_statistics(model$E, model$Q, model$moving, model$V, matrix(seq_len(nrow(model$Q))), threads)[1L, ]
}

# The statistics of row 1 of P for a model from linear_model(): the t
# statistics, or the moderated ones (prior fitted to the observed data),
# by the code that made the row.
observed_statistic_of <- function(model, statistic, threads = 1L) {
  if (statistic == "t") return(observed_t(model, threads))
  .corvel_moderated_statistics(model$E, model$Q, model$moving, model$V, matrix(seq_len(nrow(model$Q))), threads,
                               attr(model$E, "exponents"))[1L, ]
}

# P-values of the contrast's t statistic in the columns of X for the
# identity and B - 1 Freedman-Lane copies (or every distinct one):
# relabellings within the blocks of `members`, or sign flips, drawn as
# pvalues_permutation() and pvalues_signflip() draw theirs.
lm_pvalues <- function(X, D, contrast, members, B, alternative, scheme, batch = batch_rows, threads = 1L,
                       statistic = "t", genes = NULL, sink = matrix_sink(), workers = NULL) {
  n <- nrow(X)
  model <- linear_model(D, contrast, X, members, scheme, threads)
  if (scheme == "signflip") {
    copies <- signflip_copies(model, alternative)
  } else {
    check_movable(model$Q[, 1L], D, members)
    what <- sprintf("relabellings of the residuals of %d subjects%s", n,
                    if (length(members) > 1L) sprintf(" within %d blocks", length(members)) else "")
    copies <- relabelling_copies(model, D, members, alternative, what)
  }
  P <- fill_P(model, B, copies, alternative, batch, threads, statistic, sink, workers)
  annotated_P(P, observed_statistic_of(model, statistic, threads), genes)
}

# An error unless relabelling within the blocks of `members` moves the
# tested direction, saying why it does not.
check_movable <- function(tested, D, members) {
  still <- vapply(members, function(block) diff(range(tested[block])) <= 1e-9 * max(abs(tested)), logical(1L))
  if (!all(still)) return(invisible())
  if (ncol(D) == 1L && diff(range(D)) == 0) stop(sprintf("'design' has only an intercept: relabelling the %d subjects leaves their mean as it is, so there is nothing to test by permutation; to test the mean, use scheme = \"signflip\" (the one-sample test of pvalues_signflip())", nrow(D)), call. = FALSE)
  if (length(members) == 1L) stop("'coef' tests a direction that is the same for every subject (the mean, given the other columns of the design): relabelling the subjects cannot move it, so its estimate would be the same in every copy; to test it, use scheme = \"signflip\"", call. = FALSE)
  stop("'coef' must be a direction that relabelling within blocks can move; the tested direction is constant within every block (a variable of the blocks), so its estimate would be the same in every copy: use scheme = \"signflip\", or other blocks", call. = FALSE)
}

# ---- The copies of the data ----
#
# The copies that a scheme makes, as fill_P() takes them: a list of
#   what      what the copies are, for messages;
#   identity  the draw of the observed data;
#   random(k) k random draws, one per column;
#   draws     the number of draws that can be listed, numbered from 0 (the
#             identity), among which every copy is (a double, Inf past the
#             doubles);
#   draw(i)   the draws numbered i, one per column;
#   bound     the number of distinct copies, the observed data included,
#             from the structure of the draws alone (see distinct_copies()).
# Two draws are the same copy when they give the same statistics for any
# data, and for a two-sided test also when the statistics differ only in
# sign.

# Sign flips of the subjects. A subject that the reduced model fits exactly
# (for instance one with an indicator column of its own) has residual 0 in
# every column, and flipping it changes nothing: the listed draws flip the
# others. Flipping every sign negates every statistic, so for a two-sided
# test a flip and its negation are one copy.
signflip_copies <- function(model, alternative) {
  n <- nrow(model$Q)
  free <- which(rowSums(model$Q[, -1L, drop = FALSE]^2) < 1 - 1e-8)
  two_sided <- alternative == "two.sided"
  list(
    what = paste0(sprintf("sign flips of %d subjects", length(free)),
                  if (length(free) < n) sprintf(" (the signs of the other %d, which the reduced model fits exactly, change nothing)", n - length(free)) else "",
                  if (two_sided) ", a flip and its negation counted once, as they give the same two-sided p-values" else ""),
    identity = matrix(1, n, 1L),
    random = function(count) matrix(sample(c(-1, 1), n * count, replace = TRUE), n, count),
    draws = 2^length(free),
    draw = function(i) {
      signs <- matrix(1, n, length(i))
      for (b in seq_along(free)) signs[free[b], (i %/% 2^(b - 1L)) %% 2 == 1] <- -1
      signs
    },
    bound = 2^(length(free) - two_sided))
}

# Relabellings of the subjects within the blocks of `members`. Relabelling
# moves the rows of the directions that the draws move (model$Q's first
# model$moving columns), so two relabellings are the same copy when they
# differ only by exchanges of subjects whose rows of the design D are equal,
# which are the subjects with equal rows of those directions within a block:
# the listed draws are the arrangements of each block's classes of equal
# design rows. For a two-sided test, when a relabelling within blocks (the
# mirror) maps the tested direction to its negation and each other moving
# direction to itself or its negation (swapping two groups of equal size,
# for instance), a relabelling and its composition with the mirror give
# statistics of opposite signs, and are one copy: the bound is then half
# the number of arrangements.
relabelling_copies <- function(model, D, members, alternative, what,
                               mirrored = "a relabelling counted once with its mirror image, as they give the same two-sided p-values") {
  n <- nrow(D)
  key <- row_keys(D)
  blocks <- lapply(members, function(block) {
    class <- match(key[block], unique(key[block]))
    list(members = block, class = class, sizes = tabulate(class))
  })
  arrangements <- exp(sum(vapply(blocks, function(b) lfactorial(length(b$class)) - sum(lfactorial(b$sizes)), 1)))
  if (arrangements < 2^52) arrangements <- round(arrangements)
  halved <- alternative == "two.sided" && !is.null(mirror_classes(model$Q[, seq_len(model$moving), drop = FALSE], blocks))
  if (halved) what <- paste0(what, ", ", mirrored)
  # the arrangements of each block, made when first asked for
  arranged <- NULL
  list(
    what = what,
    identity = matrix(seq_len(n)),
    random = relabelling(members),
    draws = arrangements,
    draw = function(i) {
      if (is.null(arranged)) arranged <<- block_arrangements(blocks)
      sigma <- matrix(seq_len(n), n, length(i))
      for (b in seq_along(arranged$relabel)) {
        digit <- (i %/% arranged$radix[b]) %% ncol(arranged$relabel[[b]])
        sigma[arranged$members[[b]], ] <- arranged$relabel[[b]][, digit + 1L]
      }
      sigma
    },
    bound = if (halved) arrangements / 2 else arrangements)
}

# The distinct copies: their number, and the numbers of their first draws
# (0, the identity, first) when the draws are listed. The draws are listed,
# up to twice the copies that B = "all" takes, for B = "all" or for a B
# that the bound might not exceed by a wide margin, and told apart by their
# statistics on a few columns of fixed data in general position (values of
# sin(), not random numbers): two draws are one copy when these are equal
# to rounding (for a two-sided test, in absolute value). This also finds
# the copies that the structure misses: a covariate in the reduced model can
# make two relabellings give the same residuals' statistics. Otherwise the
# number is the bound.
distinct_copies <- function(model, copies, alternative, B, threads) {
  listed <- copies$draws <= 2 * max_enumerated && (identical(B, "all") || 16 * B > copies$bound)
  if (!listed) return(list(count = copies$bound, numbers = NULL))
  n <- nrow(model$Q)
  probe <- .corvel_coordinates(matrix((sin(seq_len(3L * n) * 7.3) * 1e3) %% 1 - 0.5, n, 3L), model$V, model$centre, threads)
  i <- seq(0, copies$draws - 1)
  S <- matrix(0, length(i), 3L)
  for (start in seq(1, length(i), by = 4096)) {
    at <- seq(start, min(start + 4095, length(i)))
    S[at, ] <- .corvel_statistics(probe, model$Q, model$moving, model$V, copies$draw(i[at]), threads)
  }
  if (alternative == "two.sided") S <- abs(S)
  numbers <- i[!duplicated(equal_rows(S))]
  list(count = length(numbers), numbers = numbers)
}

# A class number for each row of S, the same for rows equal to a relative
# `tolerance` (against 1 for values below 1): the rows sorted by each column
# in turn, within the classes so far, are cut where two neighbours differ by
# more.
equal_rows <- function(S, tolerance = 1e-9) {
  class <- rep(1L, nrow(S))
  for (k in seq_len(ncol(S))) {
    o <- order(class, S[, k])
    v <- S[o, k]
    apart <- c(TRUE, class[o][-1L] != class[o][-length(o)] | diff(v) > tolerance * pmax(1, abs(v[-1L])))
    class[o] <- cumsum(apart)
  }
  class
}

# One string per row of D, equal for rows with equal values.
row_keys <- function(D) {
  do.call(paste, c(lapply(seq_len(ncol(D)), function(j) sprintf("%a", D[, j] + 0)), sep = " "))
}

# The mirror of relabelling_copies(), or NULL when none is found: for each
# block, the class of equal design rows that each class maps to. The rows
# of `moving` (the moving directions, tested first) of a class's subjects
# are equal; the mirror maps each class to one of the same size and block
# whose rows are its rows with the tested direction negated and the others
# negated or kept, the same choice in every block. Every choice is tried for
# up to 6 other moving directions, and only keeping them past that; a block
# of more than 2000 classes is given up on (its classes would be compared
# pairwise). A mirror missed only leaves the bound twice what it could be.
mirror_classes <- function(moving, blocks, tolerance = 1e-9) {
  others <- ncol(moving) - 1L
  signs <- if (others == 0L) matrix(0, 1L, 0L) else if (others <= 6L) as.matrix(expand.grid(rep(list(c(1, -1)), others))) else matrix(1, 1L, others)
  for (s in seq_len(nrow(signs))) {
    flip <- c(-1, signs[s, ])
    maps <- lapply(blocks, function(b) {
      rows <- moving[b$members[match(seq_along(b$sizes), b$class)], , drop = FALSE]
      mirror_map(rows, b$sizes, flip, tolerance)
    })
    if (!any(vapply(maps, is.null, logical(1L)))) return(maps)
  }
  NULL
}

# For classes with one row each of the moving directions and their sizes,
# the class that each maps to under `flip` (a sign per direction), or NULL.
mirror_map <- function(rows, sizes, flip, tolerance) {
  tested <- sort(rep(rows[, 1L], sizes))
  # the tested direction's values in the block must be symmetric around 0
  if (any(abs(tested + rev(tested)) > tolerance) || nrow(rows) > 2000L) return(NULL)
  target <- rows * rep(flip, each = nrow(rows))
  distance <- matrix(0, nrow(rows), nrow(rows))
  for (k in seq_len(ncol(rows))) distance <- pmax(distance, abs(outer(target[, k], rows[, k], "-")))
  map <- apply(distance <= tolerance, 1L, function(hit) c(which(hit), NA_integer_)[1L])
  if (anyNA(map) || anyDuplicated(map) || any(sizes[map] != sizes)) return(NULL)
  map
}

# The arrangements of the blocks with more than one, for numbering the
# draws in mixed radix (block b's arrangement is digit b, the identity digit
# 0): the blocks' members, their relabellings (one column per arrangement,
# the identity first) and the radix of each digit.
block_arrangements <- function(blocks) {
  moving <- blocks[vapply(blocks, function(b) length(b$sizes) > 1L, logical(1L))]
  relabel <- lapply(moving, function(b) {
    A <- class_arrangements(b$class)
    # in each arrangement the subjects of a class take its positions in order
    at <- order(rep(seq_len(ncol(A)), each = nrow(A)), A)
    R <- matrix(0L, nrow(A), ncol(A))
    R[at] <- rep(b$members[order(b$class)], ncol(A))
    R
  })
  sizes <- vapply(relabel, ncol, 1L)
  list(members = lapply(moving, `[[`, "members"), relabel = relabel, radix = cumprod(c(1, sizes))[seq_along(sizes)])
}

# Every distinct arrangement of the class labels `class` over its positions,
# one per column, `class` itself first: the positions of each class in turn
# chosen among those still free in every arrangement so far.
class_arrangements <- function(class) {
  n <- length(class)
  A <- matrix(0L, n, 1L)
  for (c in seq_len(max(class))) {
    k <- sum(class == c)
    free <- matrix(which(A == 0L), ncol = ncol(A)) - rep((seq_len(ncol(A)) - 1L) * n, each = n - sum(A[, 1L] > 0L))
    choices <- utils::combn(nrow(free), k)
    chosen <- free[as.vector(choices), , drop = FALSE]
    A <- A[, rep(seq_len(ncol(A)), each = ncol(choices)), drop = FALSE]
    A[as.vector(chosen) + rep((seq_len(ncol(A)) - 1L) * n, each = k)] <- c
  }
  identity <- which(colSums(A == class) == n)
  A[, c(identity, seq_len(ncol(A))[-identity]), drop = FALSE]
}

# The numbers of every distinct copy, the identity first, or an error when
# there are too many or only the identity.
enumerated_copies <- function(distinct, copies) {
  if (distinct$count > max_enumerated) stop(sprintf("'B' = \"all\" asks for every distinct copy of the data, and there are %s (%s), more than the %s that are enumerated at most: give a number instead, e.g. B = 1000 random copies", format_count(distinct$count), copies$what, format_count(max_enumerated)), call. = FALSE)
  if (distinct$count < 2) stop(sprintf("'B' = \"all\" asks for every distinct copy of the data, and there is only one, the observed data (%s): there is nothing to compare them with", copies$what), call. = FALSE)
  distinct$numbers
}

# A warning when B rows would have to repeat the `count` distinct copies.
warn_repeats <- function(B, count, copies) {
  if (B <= count) return(invisible())
  advice <- if (count <= max_enumerated) "use B = \"all\" to take each of them once" else sprintf("take B at most %s", format_count(count))
  warning(sprintf("'B' = %d is more than the %s distinct copies of the data (%s): the rows of P would repeat them, and hold no more than those %s; %s", B, format_count(count), copies$what, format_count(count), advice), call. = FALSE)
}

# A count for a message: in full, or in powers of 10 when large.
format_count <- function(count) {
  if (count < 1e15) return(format(count, big.mark = ",", scientific = FALSE))
  if (is.finite(count)) return(sprintf("about %s", format(signif(count, 3))))
  "more than 10^308"
}

# What the compiled code needs to test the contrast `contrast` (one number
# per column of the full-rank design D) in every column of X:
#   Q       an orthonormal basis of the columns of D: first the tested
#           direction, w / |w| with w = D (D'D)^-1 contrast (so the contrast's
#           estimate is w'y and its t statistic w'y / (sigma |w|)), then a
#           basis of the reduced model, the part of D's span orthogonal to w;
#   moving  the number of leading columns of Q that the draws move: the
#           tested direction and the reduced model's directions, except,
#           when relabelling within blocks, those constant within blocks,
#           which the relabelled residuals always miss;
#   V       an orthonormal basis of the space the reduced model leaves
#           (n x (n - p + 1)), no columns when the reduced model is empty;
#   centre  whether the columns are centred first (see E);
#   E       the residuals of X under the reduced model as coordinates in V
#           (X itself when the reduced model is empty), each column first
#           scaled by a power of two to magnitudes below 1 (exact, and no
#           statistic changes, so the p-values do not depend on the units),
#           and centred, then scaled again, when the reduced model holds
#           the constants (which changes nothing but the rounding, and makes
#           an offset cost no precision); a column the reduced model fits
#           exactly (to rounding) gets residuals 0, so its statistics are
#           0 / 0 and its p-values 1. A column whose range spans fewer than
#           512 steps of the doubles at its size is an error: its variation
#           is lost to the rounding of the data.
linear_model <- function(D, contrast, X, members, scheme, threads = 1L) {
  n <- nrow(D)
  decomposition <- qr(D)
  pivot <- decomposition$pivot
  R <- qr.R(decomposition)
  w <- D[, pivot, drop = FALSE] %*% backsolve(R, backsolve(R, contrast[pivot], transpose = TRUE))
  reduced <- qr.Q(decomposition) %*% qr.Q(qr(crossprod(qr.Q(decomposition), w)), complete = TRUE)[, -1L, drop = FALSE]
  tested <- w - reduced %*% crossprod(reduced, w)
  tested <- tested / sqrt(sum(tested^2))
  moving <- 1L + ncol(reduced)
  if (scheme == "permute" && ncol(reduced) > 0L) {
    in_blocks <- vapply(members, function(block) replace(numeric(n), block, 1 / sqrt(length(block))), double(n))
    angles <- svd(crossprod(reduced, in_blocks))
    fixed <- sum(angles$d > 1 - 1e-8)
    if (fixed > 0L) {
      rotation <- qr.Q(qr(angles$u[, seq_len(fixed), drop = FALSE]), complete = TRUE)
      reduced <- reduced %*% rotation[, c(seq(fixed + 1L, length.out = ncol(reduced) - fixed), seq_len(fixed)), drop = FALSE]
      moving <- moving - fixed
    }
  }
  V <- matrix(0, n, 0L)
  centre <- FALSE
  if (ncol(reduced) > 0L) {
    V <- qr.Q(qr(reduced), complete = TRUE)[, -seq_len(ncol(reduced)), drop = FALSE]
    constant <- rep(1 / sqrt(n), n)
    centre <- sum((constant - reduced %*% crossprod(reduced, constant))^2) < 1e-16
  }
  E <- .corvel_coordinates(X, V, centre, threads)
  unresolved <- attr(E, "unresolved")
  if (length(unresolved) > 0L) stop_unresolved(X, unresolved)
  list(Q = cbind(tested, reduced), moving = moving, V = V, centre = centre, E = E)
}

# The error for columns of X whose values agree in all but their last few
# bits (see .corvel_coordinates()), naming the first.
stop_unresolved <- function(X, columns) {
  x <- X[, columns[1L]]
  stop(sprintf("'X' column %s varies by only %s around %s, fewer than 512 steps of the doubles at that size (a range below about 2^-44 of it): what is left of its variation is mostly the rounding of the data to doubles, and its statistics would be rounding noise%s; subtract the offset (or change the units) where the data are made, before they are stored as doubles, or leave the column out",
               column_label(X, columns[1L]), format(diff(range(x)), digits = 3), format(x[which.max(abs(x))], digits = 3),
               if (length(columns) > 1L) sprintf(" (%d columns are like it)", length(columns)) else ""), call. = FALSE)
}

# X as a double matrix, or an error saying what is wrong with it.
data_matrix <- function(X, min_rows) {
  if (is.data.frame(X)) {
    numeric_cols <- vapply(X, is.numeric, logical(1L))
    if (!all(numeric_cols)) stop("'X' must be a numeric matrix or a data frame of numeric columns; columns not numeric: ", describe(names(X)[!numeric_cols]), call. = FALSE)
    X <- as.matrix(X)
  }
  if (!is.matrix(X) || !is.numeric(X)) stop("'X' must be a numeric matrix or a data frame of numeric columns, with one row per subject and one column per variable; got ", describe(X), call. = FALSE)
  if (ncol(X) < 1L) stop("'X' must have at least one column (variable)", call. = FALSE)
  bad <- !is.finite(X)
  if (any(bad)) {
    first_bad <- which(colSums(bad) > 0)[1L]
    where <- if (is.null(colnames(X))) paste("column", first_bad) else paste0("column \"", colnames(X)[first_bad], "\"")
    stop(sprintf("'X' must hold finite values only: it has %d NA, NaN or infinite entries, the first in %s", sum(bad), where), call. = FALSE)
  }
  if (nrow(X) < min_rows) stop(sprintf("'X' must have at least %d rows (subjects); got %d", min_rows, nrow(X)), call. = FALSE)
  # the replacement would copy a double X as well, since the caller holds it too
  if (!is.double(X)) storage.mode(X) <- "double"
  X
}

# TRUE for the subjects of the first group, or an error about 'groups'.
first_group <- function(groups, n) {
  if (!is.atomic(groups) || is.null(groups) || !is.null(dim(groups))) stop("'groups' must be a vector with the group of each subject; got ", describe(groups), call. = FALSE)
  if (length(groups) != n) stop(sprintf("'groups' must have one entry per row of 'X' (%d); got length %d", n, length(groups)), call. = FALSE)
  if (anyNA(groups)) stop("'groups' must not contain NA", call. = FALSE)
  levels <- if (is.factor(groups)) levels(droplevels(groups)) else sort(unique(groups))
  if (length(levels) != 2L) stop(sprintf("'groups' must have exactly two distinct values; got %d: %s", length(levels), describe(as.vector(levels))), call. = FALSE)
  as.vector(groups == levels[1L])
}

# The design as a full-rank double model matrix with one row per row of X,
# or an error about 'design' or 'formula'.
design_matrix <- function(design, formula, X, layout = "subjects_in_rows") {
  n <- nrow(X)
  if (inherits(design, "fsl_design")) {
    if (!is.null(formula)) stop("'formula' is not used with a design from read_fsl_design(), whose matrix is used as given: leave 'formula' out", call. = FALSE)
    if (nrow(design$matrix) != n) stop(sprintf("'design' ('mat' file '%s') has %d rows, but 'X' has %d subjects (rows): the design needs one row per subject, in the order of the data", design$files[["mat"]], nrow(design$matrix), n), call. = FALSE)
    design <- design$matrix
  }
  if (is.data.frame(design)) {
    if (is.null(formula)) stop("'formula' must be given when 'design' is a data frame, e.g. formula = ~ group + age; got NULL", call. = FALSE)
    if (!inherits(formula, "formula") || length(formula) != 2L) stop("'formula' must be a one-sided formula such as ~ group + age; got ", paste(deparse(formula), collapse = " "), call. = FALSE)
    if (nrow(design) != n) stop(sprintf("'design' must have one row per row of 'X' (%d); got %d rows%s", n, nrow(design), orientation_hint(nrow(design), X, layout)), call. = FALSE)
    used <- stats::model.frame(formula, design, na.action = stats::na.pass)
    missing <- names(used)[vapply(used, anyNA, logical(1L))]
    if (length(missing) > 0L) stop("'design' must not contain NA in the variables of 'formula'; NA in: ", describe(missing), call. = FALSE)
    check_levels(used)
    design <- stats::model.matrix(formula, used)
  } else if (!is.null(formula)) {
    stop("'formula' is only for a data frame 'design'; got a formula with ", describe(design), call. = FALSE)
  }
  if (!is.matrix(design) || !(is.numeric(design) || is.logical(design))) stop("'design' must be a numeric model matrix or a data frame with a 'formula'; got ", describe(design), call. = FALSE)
  if (nrow(design) != n) stop(sprintf("'design' must have one row per row of 'X' (%d); got %d rows%s", n, nrow(design), orientation_hint(nrow(design), X, layout)), call. = FALSE)
  if (anyNA(design)) stop(sprintf("'design' must not contain NA; it has %d, the first in column %s", sum(is.na(design)), column_label(design, which(colSums(is.na(design)) > 0)[1L])), call. = FALSE)
  if (any(!is.finite(design))) stop(sprintf("'design' must hold finite values only; column %s has an infinite value", column_label(design, which(colSums(!is.finite(design)) > 0)[1L])), call. = FALSE)
  if (ncol(design) < 1L) stop("'design' must have at least one column", call. = FALSE)
  if (ncol(design) >= n) stop(sprintf("'design' must have fewer columns than 'X' has rows (%d), to leave degrees of freedom for the residuals; got %d columns", n, ncol(design)), call. = FALSE)
  storage.mode(design) <- "double"
  zero <- which(colSums(design != 0) == 0)
  if (length(zero) > 0L) stop(sprintf("'design' must not have a column of zeros; column %s is 0 for every subject (a factor level, or a combination of levels, that no subject has): drop it, with droplevels() for an unused level", column_label(design, zero[1L])), call. = FALSE)
  rank <- qr(design)$rank
  if (rank < ncol(design)) stop(sprintf("'design' must have full column rank (its columns linearly independent); rank %d of %d columns, column %s is a combination of the others", rank, ncol(design), column_label(design, qr(design)$pivot[rank + 1L])), call. = FALSE)
  design
}

# An error for a factor of the model frame `used` with a level that no
# subject has: its column of the model matrix would be all 0.
check_levels <- function(used) {
  for (name in names(used)) {
    values <- used[[name]]
    if (!is.factor(values)) next
    empty <- setdiff(levels(values), as.character(unique(values)))
    if (length(empty) > 0L) stop(sprintf("'design': level \"%s\" of factor '%s' has no subject, so its column of the model matrix would be 0 for everyone: drop it with droplevels(), e.g. design <- droplevels(design)", empty[1L], name), call. = FALSE)
  }
}

# Column j of M by name, or by number when it has none.
column_label <- function(M, j) {
  name <- colnames(M)[j]
  if (is.null(name) || is.na(name) || name == "") as.character(j) else paste0("\"", name, "\"")
}

# The contrast of the tested coefficient, one weight per column of D, or an
# error about 'coef'.
tested_contrast <- function(coef, D) {
  p <- ncol(D)
  if (is.character(coef) && length(coef) == 1L && !is.na(coef)) {
    if (!coef %in% colnames(D)) stop("'coef' must be a column of the design: ", describe(colnames(D)), "; got \"", coef, "\"", call. = FALSE)
    return(as.double(colnames(D) == coef))
  }
  if (is.numeric(coef) && length(coef) == 1L) {
    if (!is_count(coef) || coef < 1 || coef > p) stop(sprintf("'coef' must be a column number of the design, in 1..%d; got %s", p, describe(coef)), call. = FALSE)
    return(replace(numeric(p), coef, 1))
  }
  if (!is.numeric(coef) || length(coef) != p || any(!is.finite(coef)) || all(coef == 0)) stop(sprintf("'coef' must be a column name or number of the design, or a contrast of %d finite weights (one per column) not all 0; got %s", p, describe(coef)), call. = FALSE)
  as.double(coef)
}

# The subjects of each exchangeability block, or an error about 'blocks'.
block_members <- function(blocks, n, scheme) {
  if (is.null(blocks)) return(list(seq_len(n)))
  if (!is.atomic(blocks) || !is.null(dim(blocks))) stop("'blocks' must be NULL or a vector with the block of each subject; got ", describe(blocks), call. = FALSE)
  if (length(blocks) != n) stop(sprintf("'blocks' must have one entry per row of 'X' (%d); got length %d", n, length(blocks)), call. = FALSE)
  if (anyNA(blocks)) stop("'blocks' must not contain NA", call. = FALSE)
  members <- split(seq_len(n), blocks, drop = TRUE)
  alone <- names(members)[lengths(members) < 2L]
  if (scheme == "permute" && length(alone) > 0L) stop(sprintf("'blocks' must have at least 2 subjects in each block to relabel within; block %s has 1 (merge it with another, or use scheme = \"signflip\")", describe(alone[1L])), call. = FALSE)
  unname(members)
}

# B for the pvalues_*() functions: "all", or a whole number of rows.
check_copies <- function(B) {
  if (identical(B, "all")) return(B)
  if (!is_count(B) || B < 2) stop("'B' must be \"all\" or a single whole number of at least 2 (the observed data and at least one random copy); got ", describe(B), call. = FALSE)
  as.integer(B)
}

check_B <- function(B) {
  if (!is_count(B) || B < 2) stop("'B' must be a single whole number of at least 2 (the observed data and at least one random copy); got ", describe(B), call. = FALSE)
  as.integer(B)
}

check_seed <- function(seed) {
  if (!is.null(seed) && !(is.numeric(seed) && length(seed) == 1L && is.finite(seed) && seed == trunc(seed) && abs(seed) <= .Machine$integer.max)) stop("'seed' must be NULL or a single whole number; got ", describe(seed), call. = FALSE)
}

# Evaluates expr after set.seed(seed), then puts the caller's random stream
# back as it was; with a NULL seed, simply evaluates expr.
with_seed <- function(seed, expr) {
  if (is.null(seed)) return(expr)
  with_random_stream_kept({
    set.seed(seed)
    expr
  })
}
