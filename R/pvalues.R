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
#' degrees of freedom for sign flips, \code{n - 2} for two groups), so row 1
#' equals the p-values of \code{\link[stats]{t.test}} (with
#' \code{var.equal = TRUE} for two groups). The error guarantee of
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
#' some row (for instance a column of zeros) gets p-value 1 in that row. A
#' variable with no spread but a non-zero mean gets an infinite statistic and
#' a p-value of 0 or 1.
#'
#' \strong{Memory and speed.} The statistics are computed for a batch of
#' copies at a time, with one matrix product per batch over all columns;
#' the batches are sized so that each of their working matrices holds about
#' a million numbers, whatever the number of variables. Besides a few copies
#' of \code{X}, memory is dominated by the result, \code{B * ncol(X)}
#' doubles.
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
#'
#' @return A \code{B} by \code{ncol(X)} numeric matrix of p-values in
#'   \eqn{[0, 1]}, with the column names of \code{X}: row 1 for the observed
#'   data, rows 2 to \code{B} for the random copies. It is ready for
#'   \code{\link{corvel}} and \code{\link{corvel_topk}}.
#'
#' @seealso [corvel()], [corvel_fit()], [corvel_sets()], [corvel_topk()];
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
pvalues_signflip <- function(X, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL) {
  X <- data_matrix(X, min_rows = 2L)
  B <- check_B(B)
  alternative <- match.arg(alternative)
  check_seed(seed)
  with_seed(seed, signflip_pvalues(X, B, alternative))
}

#' @rdname pvalues
#' @export
pvalues_permutation <- function(X, groups, B = 1000L, alternative = c("two.sided", "greater", "less"), seed = NULL) {
  X <- data_matrix(X, min_rows = 3L)
  first <- first_group(groups, nrow(X))
  B <- check_B(B)
  alternative <- match.arg(alternative)
  check_seed(seed)
  with_seed(seed, permutation_pvalues(X, first, B, alternative))
}

# Rows of P are filled a batch at a time; a batch's working matrices hold
# about this many numbers each.
batch_cells <- 2^20

batch_size <- function(m) max(1L, as.integer(batch_cells %/% max(m, 1L)))

# P-values of the one-sample t statistics of the columns of X for the
# identity and B - 1 random sign flips. Signs are drawn flip after flip, n
# at a time, so the flips depend on the seed but not on the batch size.
#
# Flipping signs leaves each column's sum of squares unchanged, so a batch of
# flips F (b x n) needs only the sums F %*% X; the variance follows as
# (ss - n mean^2) / (n - 1). That difference loses precision when a flip
# leaves a column nearly constant, so those few entries are recomputed
# directly.
signflip_pvalues <- function(X, B, alternative, batch = batch_size(ncol(X))) {
  n <- nrow(X)
  m <- ncol(X)
  ss <- colSums(X^2)
  # a column of zeros has nothing to recompute
  tiny <- ifelse(ss > 0, 1e-8 * ss, -1)
  P <- matrix(0, B, m, dimnames = list(NULL, colnames(X)))
  P[1L, ] <- t_pvalues(colMeans(X) / sqrt(colSums(sweep(X, 2L, colMeans(X))^2) / (n - 1) / n),
                       n - 1, alternative)
  first <- 2L
  while (first <= B) {
    rows <- first:min(B, first + batch - 1L)
    flips <- matrix(sample(c(-1, 1), n * length(rows), replace = TRUE), n, length(rows))
    means <- crossprod(flips, X) / n
    ssd <- sweep(-n * means^2, 2L, ss, `+`)
    imprecise <- which(ssd <= rep(tiny, each = length(rows)), arr.ind = TRUE)
    for (e in seq_len(nrow(imprecise))) {
      y <- X[, imprecise[e, 2L]] * flips[, imprecise[e, 1L]]
      ssd[imprecise[e, 1L], imprecise[e, 2L]] <- sum((y - mean(y))^2)
    }
    P[rows, ] <- t_pvalues(means / sqrt(pmax(ssd, 0) / (n - 1) / n), n - 1, alternative)
    first <- first + length(rows)
  }
  P
}

# P-values of the pooled two-sample t statistics (first group minus second)
# of the columns of X for the observed labels and B - 1 random relabellings.
# Each relabelling is one call to sample.int(n), so the relabellings depend
# on the seed but not on the batch size.
#
# The statistic does not change when a column is shifted, so the columns are
# centred first, which keeps the sums of squares below from cancelling. For
# a batch of relabellings G (b x n, 1 for the subjects put in the first
# group), one product G %*% cbind(X, X^2) gives each group's sums and sums
# of squares; entries whose within-group sum of squares is tiny compared to
# the column's are recomputed directly.
permutation_pvalues <- function(X, first, B, alternative, batch = batch_size(2 * ncol(X))) {
  n <- nrow(X)
  m <- ncol(X)
  n1 <- sum(first)
  n2 <- n - n1
  X <- sweep(X, 2L, colMeans(X))
  ss <- colSums(X^2)
  tiny <- ifelse(ss > 0, 1e-8 * ss, -1)
  XX <- cbind(X, X^2)
  scale <- sqrt((1 / n1 + 1 / n2) / (n - 2))
  group_stats <- function(G) {
    sums <- G %*% XX
    s1 <- sums[, seq_len(m), drop = FALSE]
    q1 <- sums[, m + seq_len(m), drop = FALSE]
    # the columns are centred, so the second group's sum is -s1
    q2 <- sweep(-q1, 2L, ss, `+`)
    ssw <- (q1 - s1^2 / n1) + (q2 - s1^2 / n2)
    imprecise <- which(ssw <= rep(tiny, each = nrow(G)), arr.ind = TRUE)
    for (e in seq_len(nrow(imprecise))) {
      g <- G[imprecise[e, 1L], ] == 1
      x <- X[, imprecise[e, 2L]]
      ssw[imprecise[e, 1L], imprecise[e, 2L]] <- sum((x[g] - mean(x[g]))^2) + sum((x[!g] - mean(x[!g]))^2)
    }
    diff <- s1 / n1 + s1 / n2
    diff / (sqrt(pmax(ssw, 0)) * scale)
  }
  P <- matrix(0, B, m, dimnames = list(NULL, colnames(X)))
  P[1L, ] <- t_pvalues(group_stats(matrix(as.double(first), 1L)), n - 2, alternative)
  row <- 2L
  while (row <= B) {
    rows <- row:min(B, row + batch - 1L)
    G <- t(vapply(rows, function(r) as.double(first[sample.int(n)]), double(n)))
    P[rows, ] <- t_pvalues(group_stats(G), n - 2, alternative)
    row <- row + length(rows)
  }
  P
}

# P-values of t statistics with df degrees of freedom; a statistic that is
# 0 / 0 gets p-value 1.
t_pvalues <- function(t, df, alternative) {
  p <- switch(alternative,
              two.sided = 2 * stats::pt(-abs(t), df),
              greater = stats::pt(t, df, lower.tail = FALSE),
              less = stats::pt(t, df))
  p[is.nan(t)] <- 1
  pmin(p, 1)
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
  storage.mode(X) <- "double"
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
