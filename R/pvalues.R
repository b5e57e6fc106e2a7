#' Permutation p-value matrices from raw data
#'
#' Turn a subjects-by-variables data matrix into the matrix \code{P} that
#' \code{\link{corvel}} takes: one t-test per variable (column of \code{X}),
#' computed on the observed data (row 1 of \code{P}) and on \code{B - 1}
#' randomly sign-flipped or relabelled copies of it (rows 2 to \code{B}).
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
#' freedom at hand, about 10 ns a value. Besides \code{X} itself (and, for
#' two groups, the centred data in a matrix the size of \code{X}), memory is
#' the result, \code{B * ncol(X)} doubles.
#'
#' Designs with covariates, contrasts or exchangeability blocks are for
#' \code{\link{pvalues_lm}()}: \code{pvalues_signflip(X)} gives the rows of
#' \code{pvalues_lm(X, matrix(1, nrow(X)), 1, scheme = "signflip")} and
#' \code{pvalues_permutation(X, groups)} those of \code{pvalues_lm(X,
#' cbind(1, groups == first), 2)}, for the same seed, within rounding.
#'
#' @param X The data: a numeric matrix, or a data frame of numeric columns,
#'   with one row per subject and one column per variable (hypothesis). No
#'   NA, NaN or infinite values.
#' @param groups For \code{pvalues_permutation()}: the group of each subject,
#'   a vector (factor, character, numeric or logical) with one entry per row
#'   of \code{X} and exactly two distinct values, without NA. The first group
#'   is the first level of a factor, otherwise the smaller of the two sorted
#'   values; each group needs at least one subject, and the two together at
#'   least 3.
#' @param B Single whole number of at least 2: the number of rows of the
#'   result, the observed data plus \code{B - 1} random copies.
#' @param alternative \code{"two.sided"} (the default), \code{"greater"} or
#'   \code{"less"}: the direction of the effects to detect. \code{"greater"}
#'   looks for a positive mean (one sample) or a larger mean in the first
#'   group (two groups).
#' @param seed \code{NULL} (the default) or a single whole number. With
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
#'
#' @return A \code{B} by \code{ncol(X)} numeric matrix of p-values in
#'   \eqn{[0, 1]}, with the column names of \code{X}: row 1 for the observed
#'   data, rows 2 to \code{B} for the random copies. It is ready for
#'   \code{\link{corvel}} and \code{\link{corvel_topk}}.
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
#' @name pvalues
NULL

#' @rdname pvalues
#' @export
pvalues_signflip <- function(X, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL,
                             threads = default_threads()) {
  X <- data_matrix(X, min_rows = 2L)
  B <- check_B(B)
  alternative <- match.arg(alternative)
  check_seed(seed)
  with_seed(seed, signflip_pvalues(X, B, alternative, threads = thread_count(threads)))
}

#' @rdname pvalues
#' @export
pvalues_permutation <- function(X, groups, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL,
                                threads = default_threads()) {
  X <- data_matrix(X, min_rows = 3L)
  first <- first_group(groups, nrow(X))
  B <- check_B(B)
  alternative <- match.arg(alternative)
  check_seed(seed)
  with_seed(seed, permutation_pvalues(X, first, B, alternative, threads = thread_count(threads)))
}

#' Permutation p-values for one coefficient of a linear model
#'
#' For a subjects-by-variables data matrix \code{X} and a design with
#' covariates, fit the same linear model to every column of \code{X} and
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
#' the tested variable: the rows of \code{P} are then (approximately)
#' exchangeable with row 1, as \code{corvel()} requires. Permuting the data
#' themselves instead would break the link between the data and the
#' covariates and give copies of another distribution.
#'
#' With \code{scheme = "signflip"} the copies multiply the reduced model's
#' residuals by random signs instead (one sign per subject): for designs
#' whose errors are symmetric but not exchangeable, such as errors of
#' different variances; with an intercept alone as the design and the
#' intercept tested, this is the one-sample sign-flip test of
#' \code{\link{pvalues_signflip}()}.
#'
#' \strong{Blocks.} With \code{blocks}, the residuals are relabelled only
#' within each block (for example the repeated measures of one subject, or
#' the subjects of one site), every block independently. A block of one
#' subject cannot be relabelled and is an error, and so is a tested
#' direction that relabelling within blocks cannot move (the intercept of a
#' model without covariates, or a variable constant within every block):
#' its estimate would be the same in every copy. Sign flips are drawn per
#' subject, so with \code{scheme = "signflip"} blocks do not change the
#' copies.
#'
#' \strong{Degenerate variables.} A variable that the reduced model fits
#' exactly, to rounding (a column of zeros, or a constant one when the
#' reduced model has an intercept), has no residuals to relabel and gets
#' p-value 1 in every row; \code{lm()} would report a t statistic made of
#' rounding errors for it.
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
#'   with one row per subject and one column per variable (hypothesis); for
#'   genes measured over samples, pass the samples as rows (\code{t()} of a
#'   genes-by-samples matrix). No NA, NaN or infinite values. \code{X} is
#'   not modified.
#' @param design The design: a numeric model matrix with one row per row of
#'   \code{X} and full column rank, usually with an intercept column (as
#'   \code{\link[stats]{model.matrix}} makes it), or a data frame of
#'   variables with one row per row of \code{X}, turned into the model
#'   matrix by \code{model.matrix(formula, design)}. No NA. Not modified.
#' @param coef The tested coefficient: a column name of the model matrix
#'   (e.g. \code{"grouptreated"}), or a column number, or a numeric contrast
#'   with one weight per column, not all 0 (e.g. \code{c(0, 1, -1)} for the
#'   difference of two coefficients).
#' @param blocks \code{NULL} (the default: all subjects exchangeable) or a
#'   vector with the exchangeability block of each subject (one entry per
#'   row of \code{X}, no NA); relabelling stays within blocks, and each
#'   block needs at least 2 subjects unless \code{scheme = "signflip"}.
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
#'   data, rows 2 to \code{B} for the copies. It is ready for
#'   \code{\link{corvel}}, \code{\link{corvel_fit}} and \code{\link{corvel_topk}}.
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
#' @export
pvalues_lm <- function(X, design, coef, B = 1000L, blocks = NULL, alternative = c("two.sided", "greater", "less"),
                       seed = NULL, threads = default_threads(), scheme = c("permute", "signflip"), formula = NULL) {
  X <- data_matrix(X, min_rows = 2L)
  D <- design_matrix(design, formula, X)
  contrast <- tested_contrast(coef, D)
  B <- check_B(B)
  alternative <- match.arg(alternative)
  scheme <- match.arg(scheme)
  members <- block_members(blocks, nrow(X), scheme)
  check_seed(seed)
  with_seed(seed, lm_pvalues(X, D, contrast, members, B, alternative, scheme, threads = thread_count(threads)))
}

# The thread count, checked. The pvalues_*() functions read it inside
# with_seed(): its default asks the compiled code for the number of
# processors, and that entry saves R's random stream, which creates one in
# a session that had none.
thread_count <- function(threads) {
  check_threads(threads)
  as.integer(threads)
}

# Rows of P are filled a batch of random copies at a time.
batch_rows <- 128L

# P-values of the one-sample t statistics of the columns of X for the
# identity and B - 1 random sign flips: the intercept of the model with an
# intercept alone. Signs are drawn flip after flip, n at a time, so the
# flips depend on the seed but not on the batch size.
signflip_pvalues <- function(X, B, alternative, batch = batch_rows, threads = 1L) {
  n <- nrow(X)
  model <- linear_model(matrix(1, n, 1L), 1, X, list(seq_len(n)), "signflip")
  draw <- function(count) matrix(sample(c(-1, 1), n * count, replace = TRUE), n, count)
  fill_P(model, B, draw, matrix(1, n, 1L), alternative, batch, threads)
}

# P-values of the pooled two-sample t statistics (first group minus second)
# of the columns of X for the observed labels and B - 1 random relabellings:
# the group coefficient of the model with an intercept and a group
# indicator. Each relabelling is one call to sample.int(n), so the
# relabellings depend on the seed but not on the batch size.
permutation_pvalues <- function(X, first, B, alternative, batch = batch_rows, threads = 1L) {
  n <- nrow(X)
  model <- linear_model(cbind(1, as.double(first)), c(0, 1), X, list(seq_len(n)), "permute", threads)
  fill_P(model, B, relabelling(list(seq_len(n))), matrix(seq_len(n)), alternative, batch, threads)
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

# P for a model from linear_model(): row 1 with the draw `identity`, rows 2
# to B with draw(count) for batches of `batch` rows, each batch written into
# P in place by the compiled code.
fill_P <- function(model, B, draw, identity, alternative, batch, threads) {
  P <- .corvel_new_P(B, ncol(model$E), colnames(model$E))
  .corvel_fill_rows(P, 0L, model$E, model$Q, model$moving, model$V, identity, alternative, threads)
  row <- 2L
  while (row <= B) {
    count <- min(B - row + 1L, batch)
    .corvel_fill_rows(P, row - 1L, model$E, model$Q, model$moving, model$V, draw(count), alternative, threads)
    row <- row + count
  }
  P
}

# P-values of the contrast's t statistic in the columns of X for the
# identity and B - 1 Freedman-Lane copies: relabellings within the blocks
# of `members`, or sign flips, drawn as pvalues_permutation() and
# pvalues_signflip() draw theirs.
lm_pvalues <- function(X, D, contrast, members, B, alternative, scheme, batch = batch_rows, threads = 1L) {
  n <- nrow(X)
  model <- linear_model(D, contrast, X, members, scheme, threads)
  tested <- model$Q[, 1L]
  still <- vapply(members, function(block) diff(range(tested[block])) <= 1e-9 * max(abs(tested)), logical(1L))
  if (scheme == "permute" && all(still)) stop("'coef' must be a direction that relabelling within blocks can move; the tested direction is constant within every block (an intercept, or a variable of the blocks), so its estimate would be the same in every copy: use scheme = \"signflip\", or other blocks", call. = FALSE)
  if (scheme == "signflip") {
    draw <- function(count) matrix(sample(c(-1, 1), n * count, replace = TRUE), n, count)
    identity <- matrix(1, n, 1L)
  } else {
    draw <- relabelling(members)
    identity <- matrix(seq_len(n))
  }
  fill_P(model, B, draw, identity, alternative, batch, threads)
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
#   E       the residuals of X under the reduced model as coordinates in V
#           (X itself when the reduced model is empty), computed after
#           centring X when the reduced model holds the constants, which
#           changes nothing but the rounding; a column the reduced model fits
#           exactly (to rounding) gets residuals 0, so its statistics are
#           0 / 0 and its p-values 1.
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
  E <- X
  V <- matrix(0, n, 0L)
  if (ncol(reduced) > 0L) {
    V <- qr.Q(qr(reduced), complete = TRUE)[, -seq_len(ncol(reduced)), drop = FALSE]
    constant <- rep(1 / sqrt(n), n)
    centre <- sum((constant - reduced %*% crossprod(reduced, constant))^2) < 1e-16
    E <- .corvel_coordinates(X, V, centre, threads)
  }
  list(Q = cbind(tested, reduced), moving = moving, V = V, E = E)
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
design_matrix <- function(design, formula, X) {
  n <- nrow(X)
  if (is.data.frame(design)) {
    if (is.null(formula)) stop("'formula' must be given when 'design' is a data frame, e.g. formula = ~ group + age; got NULL", call. = FALSE)
    if (!inherits(formula, "formula") || length(formula) != 2L) stop("'formula' must be a one-sided formula such as ~ group + age; got ", paste(deparse(formula), collapse = " "), call. = FALSE)
    if (nrow(design) != n) stop(sprintf("'design' must have one row per row of 'X' (%d); got %d rows", n, nrow(design)), call. = FALSE)
    used <- stats::model.frame(formula, design, na.action = stats::na.pass)
    missing <- names(used)[vapply(used, anyNA, logical(1L))]
    if (length(missing) > 0L) stop("'design' must not contain NA in the variables of 'formula'; NA in: ", describe(missing), call. = FALSE)
    design <- stats::model.matrix(formula, used)
  } else if (!is.null(formula)) {
    stop("'formula' is only for a data frame 'design'; got a formula with ", describe(design), call. = FALSE)
  }
  if (!is.matrix(design) || !(is.numeric(design) || is.logical(design))) stop("'design' must be a numeric model matrix or a data frame with a 'formula'; got ", describe(design), call. = FALSE)
  if (nrow(design) != n) stop(sprintf("'design' must have one row per row of 'X' (%d); got %d rows%s", n, nrow(design), if (nrow(design) == ncol(X)) " (if the subjects are the columns of 'X', pass t(X))" else ""), call. = FALSE)
  if (anyNA(design)) stop(sprintf("'design' must not contain NA; it has %d, the first in column %s", sum(is.na(design)), column_label(design, which(colSums(is.na(design)) > 0)[1L])), call. = FALSE)
  if (any(!is.finite(design))) stop(sprintf("'design' must hold finite values only; column %s has an infinite value", column_label(design, which(colSums(!is.finite(design)) > 0)[1L])), call. = FALSE)
  if (ncol(design) < 1L) stop("'design' must have at least one column", call. = FALSE)
  if (ncol(design) >= n) stop(sprintf("'design' must have fewer columns than 'X' has rows (%d), to leave degrees of freedom for the residuals; got %d columns", n, ncol(design)), call. = FALSE)
  storage.mode(design) <- "double"
  rank <- qr(design)$rank
  if (rank < ncol(design)) stop(sprintf("'design' must have full column rank (its columns linearly independent); rank %d of %d columns, column %s is a combination of the others", rank, ncol(design), column_label(design, qr(design)$pivot[rank + 1L])), call. = FALSE)
  design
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
  env <- globalenv()
  had_seed <- exists(".Random.seed", envir = env, inherits = FALSE)
  if (had_seed) saved <- get(".Random.seed", envir = env, inherits = FALSE)
  on.exit(if (had_seed) assign(".Random.seed", saved, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  set.seed(seed)
  expr
}
