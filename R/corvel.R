corvel_families <- c("simes", "aorc", "beta", "higher.criticism", "numerical")

#' Lower confidence bound on the true discoveries in a set of hypotheses
#'
#' For a set `S` of hypotheses, computes a lower confidence bound on the
#' number of true discoveries (false null hypotheses) in `S`, "TD", and on
#' their proportion, "TDP" = TD / |S|. The bound rests on a family of
#' critical values calibrated on the rows of `P` and on closed testing: TD is
#' the smallest number of hypotheses of `S` left outside any set of
#' hypotheses that the calibrated local test does not reject. The bounds hold
#' simultaneously for all sets `S`, so `S` may be chosen after looking at the
#' data. A branch-and-bound search finds TD; when it needs more than `budget`
#' iterations it stops early and returns a bound that is still valid, though
#' possibly smaller than the closed-testing value.
#'
#' A long search can be stopped with the usual interrupt (Ctrl-C, or Esc in
#' the R GUI) or by a time limit set with [setTimeLimit()]; control returns to
#' R at once, and a fit passed as `P` stays usable.
#'
#' @param P Numeric (double or integer) matrix of p-values in \[0, 1\] without
#'   NA or NaN, with one column per hypothesis and B rows: row 1 holds the
#'   p-values of the observed data, rows 2 to B those of B - 1 permuted (or
#'   sign-flipped) copies of the data. A double matrix is used in place,
#'   without a copy; an integer matrix is converted to double once.
#'
#'   Or a fit made by [corvel_fit()], which holds the setup that does not
#'   depend on `S`; `family`, `delta` and `alpha` then come from the fit,
#'   and passing a different value for any of them is an error. Make a fit
#'   when bounding more than one set of the same `P`, or use [corvel_sets()].
#' @param S The set of hypotheses of interest: positive column indices of `P`,
#'   a logical vector of length `ncol(P)`, or column names of `P`. It must
#'   select at least one hypothesis (the proportion of an empty set is
#'   undefined) and must not name a hypothesis twice. Negative indices are
#'   not taken to exclude columns (write `setdiff(seq_len(ncol(P)), drop)`),
#'   and a factor is refused: convert it with `as.character()` for names or
#'   `as.integer(as.character())` for numbers.
#' @param family Name of the family of critical-value curves, matched
#'   case-insensitively: one of `"simes"` (the default), `"aorc"`, `"beta"`,
#'   `"higher.criticism"` or `"numerical"`.
#'
#'   Every family that `corvel()` accepts without `uncalibrated = TRUE` has
#'   a local test of level floor(B * alpha) / B, at most `alpha`, under the
#'   complete null: lambda is calibrated on the event that the test rejects,
#'   so that at most floor(B * alpha) of the B rows of `P` are rejected (the
#'   permutation p-value, one plus the number of permuted copies at least as
#'   extreme as the data, over B, is at most `alpha`). For
#'   `"simes"`, `"aorc"` and `"beta"` a row of `P` is rejected at every
#'   lambda from its minimal lambda up. The `"higher.criticism"` critical
#'   values fall as lambda grows, so a row is rejected at every lambda up to
#'   its largest standardised count (k - n p) / sqrt(n p (1 - p)) over the
#'   ranks k whose p-value p is at most k / n, and lambda is that value's
#'   order statistic counted from the largest. The `"beta"` and
#'   `"higher.criticism"` curves do not depend on `delta`, so the `delta`
#'   smallest p-values of a set get no critical value in their test, as they
#'   get none in the calibration. Measured under the complete null
#'   (sign-flip t-tests of 20 subjects, S = all m hypotheses, m = 4, 8 and
#'   12, B = 100 and 200, alpha = 0.1, `delta` 0 to 2, 100 data sets a cell,
#'   searches run to the end), the share of data sets with TD > 0 was 0.03
#'   to 0.16 for simes, beta and higher.criticism, never above alpha plus
#'   two standard errors (0.16), and 0 for aorc. The package's registered C
#'   routine `Corvel`, which no function here calls, keeps the earlier
#'   calibration: for every family the order statistic at floor(B * alpha),
#'   a level of (floor(B * alpha) + 1) / B, above `alpha`, and for these two
#'   families on the rows' minimal lambdas, which does not hold the level
#'   (TD > 0 in every data set for `"higher.criticism"`).
#'
#'   For every family other than `"simes"` the search's bound on a node is
#'   only the number of hypotheses of `S` among those fixed outside the
#'   candidate set: the sharper argument over the ranks of the observed
#'   p-values holds for the simes curve alone, because the other curves
#'   depend on the size of the set tested. Their searches are therefore
#'   longer and more often stop at `budget`; TD remains a valid bound.
#'   Measured on sign-flip data (m = 2000 variables, 10% of them with a real
#'   effect, B = 1000, the 50 smallest p-values), `"simes"` gave the exact
#'   TD = 50 with no search iteration, while `"higher.criticism"` gave TD = 0
#'   in 0.02 s at budget 0, 0.3 s at budget 10 and 3.6 s at budget 100, and
#'   `"beta"` TD = 0 in 0.35 s, 3 s and 29 s: use
#'   `"simes"` unless you have a reason, and try the others from
#'   `budget = 0` on small problems.
#'
#'   The `"aorc"` curve reaches 1 at its last rank for every lambda above 0,
#'   so its calibrated lambda is 0 as soon as floor(B * alpha) rows of
#'   `P` hold only p-values below 1; its local test then rejects only sets
#'   holding an observed p-value of exactly 0, and TD is 0 for continuous
#'   p-values. `corvel()` warns when this happens.
#'
#'   `"numerical"` is not calibrated on `P`: its lambda is the fixed constant
#'   1e-12, so its local test rejects every set of more than `delta`
#'   hypotheses whatever the data, and its result carries no error
#'   guarantee. It is refused unless `uncalibrated = TRUE`; then it warns,
#'   and every printed result says that it has no guarantee.
#' @param delta Single non-negative whole number: the offset of the family.
#'   The curves give no critical value to the `delta` smallest p-values of a
#'   set, which makes the test insensitive to a few very small p-values.
#' @param alpha Single number in \[0, 1): the significance level. Lambda is
#'   calibrated on the floor(B * alpha)-th smallest of the row minima (the
#'   floor(B * alpha)-th largest row value for `"higher.criticism"`), so the
#'   test has level floor(B * alpha) / B <= `alpha`, reported as `level`;
#'   the bounds hold with confidence at least 1 - `alpha`. With
#'   B * alpha < 1 the test could reject nothing: `corvel()` stops with an
#'   error that says how many rows `alpha` needs (about 1 / alpha: B = 20
#'   for `alpha = 0.05`). A value from 1 up to 100 is taken for a
#'   percentage: the error suggests `alpha / 100`.
#' @param budget Single non-negative whole number: the largest number of
#'   search iterations. With 0 no search is run and TD is the bound of the
#'   root of the search, which is valid but often small.
#' @param search `"sharp"` (the default) or `"plain"`: the search to run.
#'   Both give valid bounds. The sharper search stops as soon as no
#'   unexplored part of the problem can lower its best value, and for
#'   `"simes"` it tries, besides the plain search's greedy candidate set, one
#'   built to leave few hypotheses of `S` outside (hypotheses outside `S` are
#'   dropped first, those of `S` as few as possible, smallest p-values first,
#'   then put back while the set stays unrejected). For `"simes"` at
#'   `delta = 0` its bound of each part of the problem first sets aside the
#'   hypotheses that no candidate set there can hold (they would be rejected
#'   whatever else is kept) and recalibrates without them, which raises TD,
#'   and it splits a part of the problem first on a hypothesis that holds a
#'   permuted row of `P` at or below the calibrated lambda there (with it in
#'   the set it takes a rank; without it the row, and lambda, may rise).
#'   It usually proves TD exact in far fewer iterations. For the other families that candidate
#'   set would cost seconds (every test of it recalibrates over all of `P`)
#'   without raising TD, so they keep the plain one. `"plain"` runs the search of the package's registered
#'   routine `Corvel`, node by node, for comparison or to reproduce earlier
#'   results.
#' @param patience Single whole number of at least 1, `Inf`, or `NULL`: a
#'   search also stops, before `budget`, once neither its best value
#'   TD_heuristic nor its running lower bound has changed for `patience`
#'   iterations more than it had run up to their last change (a search whose
#'   values last moved at iteration c stops at iteration 2 c + `patience`).
#'   TD is then valid, as at the budget, and `stalled` is `TRUE`; `Inf` runs
#'   every search to the end or to `budget`. `NULL` (the default) is 1000
#'   for `"simes"` and 100 for the other families. A `"simes"` iteration
#'   takes a fraction of a millisecond at 2 x 10^4 hypotheses and B = 1000,
#'   and some searches still certify TD after several hundred iterations
#'   without change, when their best value drops to meet the bound. An
#'   iteration of the other families recalibrates over all of `P` and can
#'   take a tenth of a second, while their TD hardly ever moves after the
#'   first hundred. The sharper search also stops, stalled, when the gap
#'   between TD_heuristic and its running lower bound is out of reach at the
#'   pace it has closed so far: after i iterations, with a gap g left of the
#'   g0 at its start, once g i > `patience` (g0 - g + 2). A gap of one or two
#'   keeps it going for about as long as before; a wide gap that closes by
#'   one now and then, which would take thousands of iterations to close, stops
#'   it within a few hundred.
#' @param max_seconds Single non-negative number, or `Inf` (the default): a
#'   search also stops once it has run that many seconds, and `timed_out` is
#'   then `TRUE`. TD is then valid, as at the budget. Unlike `budget` and
#'   `patience`, where it stops depends on the machine and its load, so the
#'   same call may give a different TD from one run to the next; the default
#'   sets no limit.
#' @param uncalibrated `TRUE` to allow `family = "numerical"`, which is not
#'   calibrated on `P` and carries no error guarantee; `FALSE` (the default)
#'   refuses it with an error.
#' @param threads Single whole number from 1 to 4 times the number of
#'   processors: the number of threads that share the work over the rows of `P` (the ordering of the rows, their
#'   minimal lambdas and every recalibration of the search). The results are
#'   the same for any number. By default `getOption("Corvel.threads")`, and
#'   when that option is unset the number of cores available, at most 2. A
#'   build of the package without OpenMP always runs on one thread. An
#'   interrupt (Ctrl-C or [setTimeLimit()]) stops the call within a fraction
#'   of a second on any number of threads.
#'
#' @return A list of class `"corvel"` with the elements
#'   \describe{
#'     \item{TD}{integer, the lower confidence bound on the number of true
#'       discoveries in `S`.}
#'     \item{TD_heuristic}{integer, the best value found by the search's
#'       heuristic; the closed-testing value lies between TD and it, and
#'       equals both when the search completed.}
#'     \item{TDP}{double, TD / |S|.}
#'     \item{iter}{integer, the number of search iterations used.}
#'     \item{Queue}{integer, the number of search nodes left unexplored.}
#'     \item{size}{integer, |S|.}
#'     \item{B}{integer, the number of rows of `P`.}
#'     \item{family, delta, alpha, budget}{the arguments, with `family` in
#'       lower case.}
#'     \item{level}{double, the level the test actually has,
#'       floor(B * alpha) / B, at most `alpha`.}
#'     \item{completed}{logical, `TRUE` when the search ran out of nodes
#'       within the budget, so that TD is the closed-testing value; `FALSE`
#'       when it stopped at the budget (or `budget` was 0), so that TD is a
#'       valid but possibly smaller bound.}
#'     \item{exact}{logical, `TRUE` when TD equals TD_heuristic. The
#'       closed-testing value lies between the two, so TD is then exact
#'       whether or not the search completed; `FALSE` means TD is valid but
#'       may be below the exact bound.}
#'     \item{search}{the search that was run, `"sharp"` or `"plain"`.}
#'     \item{stalled}{logical, `TRUE` when the search stopped before its
#'       budget because its values had stopped changing, or its gap closed
#'       too slowly to close within reach (see `patience`).}
#'     \item{patience}{the argument.}
#'     \item{timed_out}{logical, `TRUE` when the search stopped because it
#'       had run `max_seconds`.}
#'     \item{max_seconds}{the argument.}
#'   }
#'
#' @seealso [summary.corvel()] and [as.data.frame.corvel()] for a result;
#'   [corvel_fit()] to prepare `P` once, [corvel_sets()] for many sets and
#'   [corvel_topk()] for the top-k lists of one `P`; [pvalues_signflip()]
#'   and [pvalues_permutation()] to make `P` from raw data.
#' @examples
#' # 15 subjects, 40 variables of which the first 10 have a real effect:
#' # one-sample t-tests on the data and on 199 random sign flips of it
#' set.seed(1)
#' X <- matrix(rnorm(15 * 40), 15, 40)
#' X[, 1:10] <- X[, 1:10] + 1.5
#' P <- pvalues_signflip(X, B = 200, seed = 1)
#' res <- corvel(P, S = 1:10)
#' res
#' summary(res)
#' # the 20 smallest p-values, chosen after looking at the data
#' as.data.frame(corvel(P, S = order(P[1, ])[1:20]), set = "top 20")
#' # many sets of one P: prepare once
#' fit <- corvel_fit(P)
#' corvel(fit, S = 11:40)$TD
#' @export
corvel <- function(P, S, family = "simes", delta = 0L, alpha = 0.05, budget = 10000L,
                   search = c("sharp", "plain"), threads = default_threads(), uncalibrated = FALSE,
                   patience = NULL, max_seconds = Inf) {
  search <- match_search(search)
  check_max_seconds(max_seconds)
  check_threads(threads)
  threads <- as.integer(threads)
  fit <- fit_of(P, family, delta, alpha, threads, uncalibrated, given = c(family = !missing(family), delta = !missing(delta), alpha = !missing(alpha)),
                with_matrix = function(P) S <<- column_indices(S, P), with_settings = function(family, P) check_budget(budget))
  search_fit(fit, S, as.integer(budget), search, threads, check_patience(patience, fit$family), max_seconds)
}

# The corvel() result of one search of a prepared problem; a patience of 0
# runs to the budget.
search_fit <- function(fit, S, budget, search, threads, patience = 0L, max_seconds = Inf) {
  res <- .corvel_search(fit_pointer(fit, threads), S, budget, search == "sharp", threads, patience, as.double(max_seconds))
  res$size <- length(S)
  res$B <- fit$B
  res$family <- fit$family
  res$delta <- fit$delta
  res$alpha <- fit$alpha
  res$budget <- budget
  res$level <- fit$level
  bounds <- bound_columns(res, length(S), budget, stalled_open = FALSE)
  res$TDP <- bounds$TDP
  res$completed <- bounds$completed
  res$exact <- bounds$exact
  res$patience <- if (patience == 0L) Inf else patience
  res$max_seconds <- max_seconds
  res$search <- search
  class(res) <- "corvel"
  res
}

# The shape of a matrix P; its values are checked where it is prepared (see
# prepare_fit()), in the one pass the preparation makes over P.
check_matrix <- function(P) {
  if (!is.matrix(P) || !is.numeric(P)) stop("'P' must be a numeric matrix (double or integer); got ", describe(P), call. = FALSE)
  if (nrow(P) < 1L) stop("'P' must have at least one row: the observed p-values", call. = FALSE)
  invisible(P)
}

# The values of P: no NA or NaN, and all in [0, 1]. Each test is a pass over
# P, so this runs only once the preparation has found a fault, to name it.
check_values <- function(P) {
  if (anyNA(P)) stop_na(P)
  # min() and max() scan P in place; range() would copy it.
  p_range <- if (length(P) > 0L) c(min(P), max(P)) else c(0, 1)
  if (p_range[1L] < 0 || p_range[2L] > 1) stop("'P' must hold p-values in [0, 1]; its values range over [", format(p_range[1L]), ", ", format(p_range[2L]), "]", call. = FALSE)
  invisible(P)
}

# The columns TD, TDP, exact and completed of searches, from the core's
# columns in `res` (TD, TD_heuristic, and for `completed` Queue and stalled;
# one value per set) and the sizes of the sets. TDP is TD / size; a set of
# size 0 is not searched, its TD is 0 and its TDP NA (`empty_TDP = NA`, the
# set tables) or 0 (`empty_TDP = 0`). exact: TD equals TD_heuristic.
# completed: a set of size 0, or a search whose queue ran out with a budget
# above 0 and, with `stalled_open`, that did not stall (the set tables count
# a stalled search as open; corvel() and the top-k lists look only at the
# queue). NULL when `res` has no Queue.
bound_columns <- function(res, sizes, budget, stalled_open = TRUE, empty_TDP = NA) {
  TDP <- res$TD / pmax(sizes, 1L)
  if (is.na(empty_TDP)) TDP <- ifelse(sizes > 0L, TDP, NA_real_)
  completed <- NULL
  if (!is.null(res$Queue)) {
    done <- res$Queue == 0L & budget != 0L
    if (stalled_open) done <- done & !res$stalled
    completed <- sizes == 0L | done
  }
  list(TD = res$TD, TDP = TDP, exact = res$TD == res$TD_heuristic, completed = completed)
}

# Names the first NA or NaN of P in column order, where the fix begins.
stop_na <- function(P) {
  bad <- is.na(P)
  first <- which(bad)[1L] - 1L
  row <- first %% nrow(P) + 1L
  col <- first %/% nrow(P) + 1L
  name <- if (is.null(colnames(P))) "" else paste0(" (\"", colnames(P)[col], "\")")
  stop(sprintf("'P' must not contain NA or NaN values: it has %d, the first in row %d, column %d%s",
               sum(bad), row, col, name), call. = FALSE)
}

# Checks family, delta and alpha, and that the uncalibrated family is asked
# for explicitly; returns the family in lower case.
check_problem_arguments <- function(family, delta, alpha, uncalibrated = FALSE) {
  if (!is.character(family) || length(family) != 1L || is.na(family)) stop("'family' must be a single string; got ", describe(family), call. = FALSE)
  if (!tolower(family) %in% corvel_families) stop("'family' must be one of ", paste0("\"", corvel_families, "\"", collapse = ", "), "; got \"", family, "\"", call. = FALSE)
  if (!is.logical(uncalibrated) || length(uncalibrated) != 1L || is.na(uncalibrated)) stop("'uncalibrated' must be TRUE or FALSE; got ", describe(uncalibrated), call. = FALSE)
  if (tolower(family) == "numerical" && !uncalibrated) stop("family \"numerical\" carries no error guarantee: it is not calibrated on 'P' (its lambda is the fixed constant 1e-12), so its local test rejects every set of more than 'delta' hypotheses whatever the data; use another family, such as \"simes\", or pass uncalibrated = TRUE to run it anyway", call. = FALSE)
  if (!is_count(delta)) stop("'delta' must be a single non-negative whole number; got ", describe(delta), call. = FALSE)
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha) || alpha < 0 || alpha >= 1) stop_alpha(alpha)
  tolower(family)
}

# An alpha from 1 up to 100 is most likely a percentage.
stop_alpha <- function(alpha) {
  hint <- if (is.numeric(alpha) && length(alpha) == 1L && is.finite(alpha) && alpha >= 1 && alpha < 100)
    sprintf("; for a level of %s%%, use alpha = %s", format(alpha), format(alpha / 100)) else ""
  stop("'alpha' must be a single number in [0, 1); got ", describe(alpha), hint, call. = FALSE)
}

match_search <- function(search) {
  if (!is.character(search) || length(search) < 1L || anyNA(search) || !all(search %in% c("sharp", "plain"))) stop("'search' must be \"sharp\" or \"plain\"; got ", describe(search), call. = FALSE)
  search[1L]
}

# The thread count when none is given: the option "Corvel.threads", else the
# cores OpenMP sees, at most 2.
default_threads <- function() {
  threads <- getOption("Corvel.threads")
  if (is.null(threads)) min(2L, .corvel_cores()) else threads
}

# Every function that takes a thread count checks it here: a whole number
# from 1 to max_threads().
check_threads <- function(threads) {
  if (!is_count(threads) || threads < 1) stop("'threads' must be a single whole number of at least 1; got ", describe(threads), call. = FALSE)
  if (threads > max_threads()) stop("'threads' must be at most ", max_threads(), " (4 x the ", .corvel_cores(), " processors available); got ", describe(threads), call. = FALSE)
}

# The most threads a call may ask for, as the compiled code allows: four
# times the processors OpenMP reports. Far more threads than processors only
# cost memory and hand-overs; tens of thousands exhaust the system.
max_threads <- function() 4L * .corvel_cores()

# The patience as the core takes it: 0 for none. NULL is the family's
# default: 1000 for "simes", whose iterations cost a few recalibrations over
# the rows below lambda, 100 for the other families, whose every
# recalibration is a pass over all of P.
check_patience <- function(patience, family) {
  if (is.null(patience)) return(if (identical(family, "simes")) 1000L else 100L)
  if (!is.numeric(patience) || length(patience) != 1L || is.na(patience) || patience < 1 || (is.finite(patience) && (patience != trunc(patience) || patience > .Machine$integer.max))) stop("'patience' must be a single whole number of at least 1, Inf, or NULL for the family's default; got ", describe(patience), call. = FALSE)
  if (is.finite(patience)) as.integer(patience) else 0L
}

check_max_seconds <- function(max_seconds) {
  if (!is.numeric(max_seconds) || length(max_seconds) != 1L || is.na(max_seconds) || max_seconds < 0) stop("'max_seconds' must be a single non-negative number of seconds, or Inf for no limit; got ", describe(max_seconds), call. = FALSE)
}

# How a search that did not complete ended, for print() and summary().
search_ended <- function(x, patience = FALSE) {
  if (x$budget == 0L) return("not run (budget 0)")
  if (isTRUE(x$timed_out)) return(sprintf("stopped after %s at its time limit of %s seconds", n_iterations(x$iter), format(x$max_seconds)))
  if (isTRUE(x$stalled)) return(if (patience) sprintf("stopped after %s without progress (patience %d)", n_iterations(x$iter), x$patience) else sprintf("stopped after %s without progress", n_iterations(x$iter)))
  sprintf("stopped at the budget of %s", n_iterations(x$budget))
}

check_budget <- function(budget) {
  if (!is_count(budget)) stop("'budget' must be a single non-negative whole number; got ", describe(budget), call. = FALSE)
}

#' Print a Corvel bound
#'
#' Shows TD, TDP and the size of the set, the family, the confidence of the
#' bound (1 - `alpha`, with the test's level when the B rows of `P` put it
#' below `alpha`), and whether TD is the exact closed-testing bound:
#' when the search completed, or when TD equals TD_heuristic. Otherwise TD is
#' valid but possibly smaller, and the exact bound is at most TD_heuristic.
#'
#' @param x A result of [corvel()].
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @seealso [summary.corvel()] for the bound in words.
#' @export
print.corvel <- function(x, ...) {
  cat("Corvel lower bound on true discoveries\n")
  cat(sprintf("  family \"%s\", delta %d; TD with %s\n",
              x$family, x$delta, confidence_words(x$alpha, x$level, x$B, x$family)))
  cat(sprintf("  set size %d\n  TD       %d\n  TDP      %s\n", x$size, x$TD, format(x$TDP, digits = 4)))
  if (x$family == "numerical") cat("  ", no_guarantee_note, "\n", sep = "")
  if (x$completed) {
    cat(sprintf("  search completed in %s: TD is the exact closed-testing bound\n", n_iterations(x$iter)))
  } else if (isTRUE(x$exact)) {
    ended <- search_ended(x)
    cat(sprintf("  search %s, but TD equals TD_heuristic: TD is the exact closed-testing bound\n", ended))
  } else if (x$budget == 0L) {
    cat(sprintf("  search not run (budget 0): TD is valid but may be below the exact bound, which is at most TD_heuristic = %d\n", x$TD_heuristic))
    cat("  ", stop_advice(x$budget, FALSE, x$patience), "\n", sep = "")
  } else {
    cat(sprintf("  search %s with %d nodes left: TD is valid but may be below the exact bound, which is at most TD_heuristic = %d\n",
                search_ended(x, patience = TRUE), x$Queue, x$TD_heuristic))
    cat("  ", stop_advice(x$budget, isTRUE(x$stalled), x$patience, isTRUE(x$timed_out)), "\n", sep = "")
  }
  invisible(x)
}

#' Summarise a Corvel bound in words
#'
#' States what the bound of a [corvel()] result means: with confidence
#' 1 - `alpha` (at least: the test's level, floor(B * alpha) / B, may be
#' below `alpha`), at least TD of the |S| hypotheses of the set are true discoveries, that is
#' TDP >= TD / |S|, simultaneously with the bounds of every other set of the
#' same `P`; and whether TD is the exact closed-testing bound or a valid but
#' possibly smaller one. For family `"numerical"`, which is not calibrated on
#' `P`, it says instead that the result carries no error guarantee.
#'
#' @param object A result of [corvel()].
#' @param x A result of `summary()` on a [corvel()] result.
#' @param ... Ignored.
#' @return `summary()` returns a list of class `"summary.corvel"` with the
#'   elements `TD`, `TDP`, `size`, `TD_heuristic`, `exact`, `completed`,
#'   `family`, `alpha`, `level`, `B`, `confidence` (1 - level, at least
#'   1 - `alpha`) and
#'   `statement`, the sentences that its `print()` method shows. `print()`
#'   returns `x` invisibly.
#' @seealso [print.corvel()], [as.data.frame.corvel()], [corvel()].
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#' P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 500, seed = 1)
#' summary(corvel(P, S = order(P[1, ])[1:20]))
#' @export
summary.corvel <- function(object, ...) {
  x <- object
  confidence <- 1 - x$level
  claim <- if (x$TD == 0L) {
    sprintf("no true discovery can be claimed among the %s in the set: TD = 0.",
            if (x$size == 1L) "1 hypothesis" else paste(x$size, "hypotheses"))
  } else {
    sprintf("at least %d of the %d hypotheses in the set are true discoveries (false null hypotheses): TDP >= %s.",
            x$TD, x$size, format(x$TDP, digits = 4))
  }
  bound <- sprintf("With %s, %s", confidence_words(x$alpha, x$level, x$B), claim)
  together <- paste("The bound holds simultaneously with those of all other sets of the same P,",
                    "so the set may have been chosen after looking at the data.")
  how <- if (x$completed) {
    "It is the exact closed-testing bound: the search completed."
  } else if (isTRUE(x$exact)) {
    "It is the exact closed-testing bound: TD equals TD_heuristic, although the search did not complete."
  } else {
    ended <- if (x$budget == 0L) "was not run (budget 0)" else sub("the budget", "its budget", search_ended(x, patience = TRUE), fixed = TRUE)
    sprintf(paste("It is valid but may be below the exact closed-testing bound, which is at most TD_heuristic = %d",
                  "(the best value the search found, not a confidence bound): the search %s; %s."),
            x$TD_heuristic, ended, stop_advice(x$budget, isTRUE(x$stalled), x$patience, isTRUE(x$timed_out)))
  }
  statement <- if (x$family == "numerical") {
    c(sprintf(paste("Family \"numerical\" is not calibrated on P: its test rejects every set of more than delta = %d",
                    "hypotheses whatever the data, so TD = %d carries no error guarantee."), x$delta, x$TD), how)
  } else {
    c(bound, together, how)
  }
  structure(list(TD = x$TD, TDP = x$TDP, size = x$size, TD_heuristic = x$TD_heuristic,
                 exact = x$exact, completed = x$completed, family = x$family, alpha = x$alpha,
                 level = x$level, B = x$B, confidence = confidence, statement = statement),
            class = "summary.corvel")
}

#' @rdname summary.corvel
#' @export
print.summary.corvel <- function(x, ...) {
  cat(sprintf("Corvel bound (family \"%s\"): TD = %d of %d, TDP = %s\n\n", x$family, x$TD, x$size, format(x$TDP, digits = 4)))
  writeLines(strwrap(x$statement, width = 0.9 * getOption("width"), exdent = 0))
  invisible(x)
}

#' A Corvel bound as a one-row data frame
#'
#' Turns a [corvel()] result into one row with the columns of a
#' [corvel_sets()] table, so that it can be bound with [rbind()] to such a
#' table (one made with `statistic = FALSE, rejected = FALSE` and without a
#' description, so that it has no columns beyond these) or to other results.
#'
#' @param x A result of [corvel()].
#' @param row.names `NULL` or a single row name.
#' @param optional Ignored; present for the generic.
#' @param set The value of the `set` column: a name for the set.
#' @param ... Ignored.
#' @return A data frame with one row and the columns `set`, `size`, `TD`,
#'   `TDP`, `TD_heuristic`, `exact`, `completed`, `stalled`, `iter`, `Queue` and
#'   `seconds`. [corvel()] does not time its search, so `seconds` is `NA`
#'   ([corvel_sets()] fills it in).
#' @seealso [corvel_sets()], [summary.corvel()].
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#' P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 500, seed = 1)
#' rbind(as.data.frame(corvel(P, S = 1:50), set = "first 50"),
#'       corvel_sets(P, list(effects = corvel_example$effects),
#'                   statistic = FALSE, rejected = FALSE))
#' @export
as.data.frame.corvel <- function(x, row.names = NULL, optional = FALSE, set = "S", ...) {
  if (!is.character(set) || length(set) != 1L) stop("'set' must be a single string; got ", describe(set), call. = FALSE)
  data.frame(set = set, size = x$size, TD = x$TD, TDP = x$TDP, TD_heuristic = x$TD_heuristic,
             exact = x$exact, completed = x$completed, stalled = isTRUE(x$stalled), iter = x$iter, Queue = x$Queue,
             seconds = NA_real_, row.names = row.names, stringsAsFactors = FALSE)
}

# What every printed result of the uncalibrated family says.
no_guarantee_note <- "family \"numerical\" is not calibrated on P: these bounds carry no error guarantee"

# What may narrow the gap between TD and TD_heuristic, by how the search
# stopped. A stalled search stopped before its budget, so a larger budget
# alone repeats it exactly; only more patience lets it go on.
stop_advice <- function(budget, stalled, patience, timed_out = FALSE) {
  if (budget == 0L) return("a 'budget' above 0 runs the search, which may narrow the gap")
  if (timed_out) return("a larger 'max_seconds' lets the search run on, which may narrow the gap")
  if (stalled) return(sprintf("a larger 'budget' alone gives the same result, as the search stopped before reaching it; a 'patience' above %s (Inf: up to the budget) lets it run on, which may narrow the gap but takes longer and often does not", format(patience)))
  "a larger 'budget' may narrow the gap"
}

n_iterations <- function(n) paste(n, if (n == 1L) "iteration" else "iterations")

# The 1-based column indices of P that S selects, sorted; stops with a
# message naming 'S' for anything that does not select a set of distinct
# columns (or selects none, unless `empty`).
column_indices <- function(S, P, empty = FALSE) {
  m <- ncol(P)
  if (is.factor(S)) stop("'S' is a factor, whose values are codes of its levels: convert it with as.character(S) to select columns by name, or with as.integer(as.character(S)) for column numbers (as.integer(S) alone gives the level codes)", call. = FALSE)
  if (!is.numeric(S) && !is.logical(S) && !is.character(S)) stop("'S' must be column indices, a logical vector of length ncol(P) or column names of 'P'; got ", describe(S), call. = FALSE)
  if (anyNA(S)) stop("'S' must not contain NA", call. = FALSE)
  if (is.logical(S) && length(S) != m) stop("a logical 'S' must have length ncol(P) = ", m, "; got length ", length(S), call. = FALSE)
  if (is.character(S) && length(S) > 0L && is.null(colnames(P))) stop("'S' holds column names but 'P' has none", call. = FALSE)
  if (is.character(S) && !all(S %in% colnames(P))) stop("'S' names columns that 'P' does not have: ", paste0("\"", setdiff(S, colnames(P)), "\"", collapse = ", "), call. = FALSE)
  if (is.character(S) && any(colnames(P)[duplicated(colnames(P))] %in% S)) stop("'S' names columns whose name occurs more than once in colnames(P): ", paste0("\"", intersect(S, colnames(P)[duplicated(colnames(P))]), "\"", collapse = ", "), call. = FALSE)
  if (is.numeric(S) && !all(is.finite(S) & S == trunc(S))) stop("'S' must hold whole column numbers; got ", describe(S[!is.finite(S) | S != trunc(S)]), call. = FALSE)
  if (is.numeric(S) && any(S < 0)) stop("'S' holds negative indices (", describe(S[S < 0]), "): excluding columns is not supported; to select all the others, use S = setdiff(seq_len(ncol(P)), ", deparse_indices(-S[S < 0]), ")", call. = FALSE)
  if (is.numeric(S) && !all(S >= 1 & S <= m)) stop("'S' must hold column indices in 1..", m, "; got ", describe(S[S < 1 | S > m]), call. = FALSE)
  idx <- if (is.logical(S)) which(S) else if (is.character(S)) match(S, colnames(P)) else as.integer(S)
  if (anyDuplicated(idx)) stop("'S' must not select a hypothesis twice; repeated: ", describe(S[duplicated(idx)]), call. = FALSE)
  if (length(idx) == 0L && !empty) stop("'S' must select at least one hypothesis", call. = FALSE)
  sort(idx)
}

# Indices as R code to paste: 5 or c(1, 5).
deparse_indices <- function(x) {
  x <- unique(x)
  if (length(x) == 1L) format(x) else paste0("c(", paste(vapply(x, format, ""), collapse = ", "), ")")
}

is_count <- function(x) {
  is.numeric(x) && length(x) == 1L && is.finite(x) && x >= 0 && x == trunc(x) && x <= .Machine$integer.max
}

# A short rendering of an argument for an error message: the first few
# values of an atomic vector, otherwise its type or class.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.matrix(x)) return(paste0("a ", typeof(x), " matrix"))
  if (length(dim(x)) > 2L) return(paste0(if (identical(class(x), "array")) "an array" else paste0("an object of class \"", class(x)[1L], "\""),
                                         " of ", typeof(x), " values, of dimensions ", paste(dim(x), collapse = " x ")))
  if (!is.atomic(x) || is.factor(x)) return(paste0("an object of class \"", class(x)[1L], "\""))
  if (length(x) == 0L) return(paste0("a ", typeof(x), " vector of length 0"))
  shown <- utils::head(x, 5L)
  shown <- if (is.character(shown)) paste0("\"", shown, "\"") else vapply(shown, format, "")
  shown <- paste(shown, collapse = ", ")
  if (length(x) > 5L) shown <- paste0(shown, ", ... (length ", length(x), ")")
  shown
}
