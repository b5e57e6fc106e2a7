#' Prepare a p-value matrix once for the bounds of many sets
#'
#' Everything [corvel()] computes before it looks at the set of interest --
#' the order of every row of `P`, the minimal lambda of every row, the
#' calibrated lambda and the order of the observed p-values -- depends only
#' on `P`, `family`, `delta` and `alpha`. `corvel_fit()` computes it once and
#' keeps it, so that [corvel()], [corvel_sets()] and [corvel_topk()] called
#' with the fit in place of `P` answer each new set with the search alone.
#' The calibrated lambdas of the sets the searches leave out are remembered
#' too (in a memo of bounded size), which speeds up later searches of related
#' sets. Results are identical to those of separate [corvel()] calls on the
#' matrix.
#'
#' Make a fit when more than one set of the same `P` is to be bounded: the
#' setup costs about as much as sorting every row of `P` (seconds for 10^4
#' hypotheses and 10^3 permutations) and takes memory about half the size of
#' `P` for the row orders.
#'
#' The fit keeps a reference to `P` (no copy is made of a double matrix), and
#' no function of the package changes `P`. The prepared record lives in
#' memory only: a fit saved with [saveRDS()] and read back with [readRDS()],
#' or carried to another R process, is prepared again from its `P` the first
#' time it is used, which repeats the setup once. The file holds `P` once.
#'
#' **Compact fits.** With `precision = "single"` the fit keeps no `P`:
#' every row of `P` is stored sorted, each p-value rounded up to the nearest
#' single-precision float (values below the smallest normal float, about
#' 1.2e-38, are raised to it; 0 and 1 stay), beside the order of its columns.
#' That is 8 bytes per entry of `P` in all, against 12 for `P` and its
#' orders, and a compact fit read back from a file is prepared again from
#' its stored rows without sorting them. The bounds are those of the
#' rounded `P`: the same rounding applied to the observed row and to every
#' copy keeps the rows exchangeable, so the bounds keep their guarantee.
#' They can differ from those of `P` itself by a little, either way: each
#' p-value moves up by less than one part in 2^23 (about 1.2e-7), and
#' p-values that round to the same float become ties. The default
#' `"double"` keeps `P` as it is.
#' [corvel()], [corvel_sets()], [corvel_topk()] and [corvel_tdp_clusters()]
#' take a compact fit as they take any other; [corvel_brain()] and
#' [corvel_surface()] build one from the rows of `P` as they are made, so
#' that `P` is never whole in memory.
#'
#' @inheritParams corvel
#' @param threads Single whole number from 1 to 4 times the number of
#'   processors: the number of threads that share the preparation (see [corvel()]). Each later search takes its
#'   own `threads` argument.
#' @param precision `"double"` (the default) to keep `P` as given, or
#'   `"single"` for a compact fit (see above).
#'
#' **P in a file.** `P` may also be a file opened by [corvel_pfile()] (as
#' `pvalues_*(..., backing = path)` return it). With `"single"` the compact
#' fit is built from the file's rows, a batch at a time, so that `P` is
#' never whole in memory: the fit takes 8 bytes per entry of `P`, the file
#' 8. With `"double"` the matrix is read into memory first. Either way the
#' fit is the one of the matrix the file holds: identical results.
#' @return An object of class `"corvel_fit"`: a list with the elements `P`
#'   (the matrix, stored as double; a compact fit has no `P` but `rows`,
#'   the rows stored sorted: `values`, the bits of the rounded p-values as
#'   an m x B integer matrix, `orders`, their 0-based columns, and `names`,
#'   the column names of `P` if any), `family` (in lower case), `delta`,
#'   `alpha`, `B` and `m` (the numbers of rows and columns of `P`), `level`
#'   (the test's level, floor(B * alpha) / B, at most `alpha`) and `core`, an
#'   environment holding the external pointer to the prepared record.
#' @seealso [corvel()], [corvel_sets()], [corvel_topk()]; [pvalues_signflip()]
#'   and [pvalues_permutation()] to make `P`.
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#' P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 500, seed = 1)
#' fit <- corvel_fit(P)
#' fit
#' corvel(fit, S = order(P[1, ])[1:20])$TD
#' corvel(fit, S = corvel_example$effects)$TD
#' @export
corvel_fit <- function(P, family = "simes", delta = 0L, alpha = 0.05, threads = default_threads(),
                       uncalibrated = FALSE, precision = c("double", "single")) {
  from_file <- inherits(P, "corvel_pfile")
  if (!from_file) check_matrix(P)
  family <- check_problem_arguments(family, delta, alpha, uncalibrated)
  check_threads(threads)
  precision <- check_precision(precision)
  if (from_file) return(pfile_fit(P, family, delta, alpha, as.integer(threads), precision))
  if (precision == "single") {
    if (floor(nrow(P) * alpha) < 1) stop(few_rows_message(nrow(P), alpha), call. = FALSE)
    return(new_compact_fit(compact_store(P, as.integer(threads)), nrow(P), ncol(P), family, delta, alpha, as.integer(threads)))
  }
  new_fit(P, family, delta, alpha, as.integer(threads))
}

check_precision <- function(precision) {
  if (identical(precision, c("double", "single"))) return("double")
  if (!is.character(precision) || length(precision) != 1L || is.na(precision) || !precision %in% c("double", "single")) stop("'precision' must be \"double\" or \"single\"; got ", describe(precision), call. = FALSE)
  precision
}

# ---- The compact store ----

# The compact store of P (see corvel_fit()): the m x B integer matrices
# `values` and `orders`, and `names`, the column names of P (absent when it
# has none).
compact_store <- function(P, threads) {
  rows <- .corvel_new_rows(nrow(P), ncol(P))
  given <- P
  if (is.integer(P)) storage.mode(P) <- "double"
  tryCatch(.corvel_compact_rows(P, rows, 0L, threads), error = function(e) {
    check_values(given)
    stop(e)
  })
  if (!is.null(colnames(P))) rows$names <- colnames(P)
  rows$statistic <- attr(P, "statistic", exact = TRUE)
  rows$genes <- attr(P, "genes", exact = TRUE)
  rows
}

# A sink of fill_P() (see matrix_sink()) that builds the compact store of P
# from its batches of rows, so that P is never whole in memory: finish()
# gives the store (`rows`) and row 1 of P as made (`observed`, doubles).
# Every batch is filled into the same buffer, grown only when a batch is
# larger than any before: a block of its own per batch left
# dead blocks for R's collector, which let gigabytes of them pile up beside
# a store of tens of gigabytes.
compact_sink <- function(threads) {
  rows <- NULL
  observed <- NULL
  buffer <- NULL
  m <- 0L
  columns <- NULL
  list(
    start = function(B, m_, names) {
      m <<- m_
      columns <<- names
      rows <<- .corvel_new_rows(B, m_)
      if (!is.null(names)) rows$names <<- names
    },
    rows = function(first, count, fill) {
      if (is.null(buffer) || nrow(buffer) < count) {
        buffer <<- NULL
        buffer <<- .corvel_new_P(count, m, NULL)
      }
      fill(buffer, 0L)
      if (first == 1L) observed <<- stats::setNames(buffer[1L, ], columns)
      .corvel_compact_rows(buffer, rows, first - 1L, threads, count)
    },
    finish = function() list(rows = rows, observed = observed)
  )
}

# The fit of a compact store of B rows of m p-values, just written (so not
# checked again), with the warnings of new_fit().
new_compact_fit <- function(rows, B, m, family, delta, alpha, threads) {
  core <- new.env(parent = emptyenv())
  fit <- structure(list(rows = rows, family = family, delta = as.integer(delta), alpha = alpha,
                        B = B, m = m, level = test_level(B, alpha), core = core),
                   class = "corvel_fit")
  core$ptr <- prepare_fit(fit, threads, checked = TRUE)
  fit_warnings(fit)
  fit
}

# P with every p-value rounded as the compact store rounds it, as doubles:
# a compact fit of P is the fit of this matrix.
round_up_to_float <- function(P) {
  if (is.integer(P)) storage.mode(P) <- "double"
  .corvel_round_to_float(P)
}

# Whether a fit keeps its rows in the compact store.
is_compact <- function(fit) is.null(fit$P) && !is.null(fit$rows)

# What the checks of a function given a fit read in place of P: P itself,
# or for a compact fit its observed row (rounded, as the fit reads it) as a
# 1 x m matrix with the column names. Column numbers, names and row 1 are
# all they read.
fit_matrix <- function(fit) {
  if (!is_compact(fit)) return(fit$P)
  shown <- matrix(fit_observed(fit), 1L, dimnames = list(NULL, fit$rows$names))
  # the statistic and the genes' annotations of the P the rows came from
  if (!is.null(fit$rows$statistic)) attr(shown, "statistic") <- fit$rows$statistic
  if (!is.null(fit$rows$genes)) attr(shown, "genes") <- fit$rows$genes
  shown
}

# The observed row as the fit reads it, named by the columns.
fit_observed <- function(fit) {
  if (!is_compact(fit)) return(fit$P[1L, ])
  stats::setNames(.corvel_observed(fit_pointer(fit)), fit$rows$names)
}

# The fit a function that takes "a matrix of p-values or a fit" works on.
# A fit is checked, and a family, delta or alpha passed with it (`given`,
# logical with the names "family", "delta" and "alpha") must be its own; a
# matrix is checked with the settings and prepared. Each caller checks its
# own arguments in two hooks, so that its errors come in the order they
# always have: `with_matrix(P)` once the matrix is known to be one (before
# the settings of a matrix are checked), `with_settings(family, P)` once
# the settings are (before a matrix is prepared), each given the matrix
# (a fit's own for a fit) and the family in lower case. The settings in
# effect are the fit's: fit$family, fit$delta, fit$alpha.
fit_of <- function(P, family, delta, alpha, threads, uncalibrated, given,
                   with_matrix = function(P) NULL, with_settings = function(family, P) NULL) {
  if (inherits(P, "corvel_fit")) {
    check_fit_arguments(P, family, delta, alpha, !given[["family"]], !given[["delta"]], !given[["alpha"]], uncalibrated)
    shown <- fit_matrix(P)
    with_matrix(shown)
    with_settings(P$family, shown)
    return(P)
  }
  check_matrix(P)
  with_matrix(P)
  family <- check_problem_arguments(family, delta, alpha, uncalibrated)
  with_settings(family, P)
  new_fit(P, family, delta, alpha, threads)
}

# Prepares checked arguments, with the warning about the uncalibrated
# family; refuses a P with too few rows for alpha. The values of P are
# checked by the preparation; the warning comes once they have passed.
new_fit <- function(P, family, delta, alpha, threads) {
  B <- nrow(P)
  if (floor(B * alpha) < 1) stop(few_rows_message(B, alpha), call. = FALSE)
  given <- P
  if (is.integer(P)) storage.mode(P) <- "double"
  core <- new.env(parent = emptyenv())
  fit <- structure(list(P = P, family = family, delta = as.integer(delta), alpha = alpha,
                        B = B, m = ncol(P), level = test_level(B, alpha), core = core),
                   class = "corvel_fit")
  core$ptr <- prepare_fit(fit, threads, given)
  fit_warnings(fit)
  fit
}

fit_warnings <- function(fit) {
  family <- fit$family
  if (family == "numerical") warning("family \"numerical\" is not calibrated on 'P': its lambda is the fixed constant 1e-12, so its local test rejects every set of more than 'delta' hypotheses whatever the data, and its result carries no error guarantee", call. = FALSE)
  if (family == "aorc" && .corvel_lambda(fit$core$ptr) == 0) warning(aorc_message(), call. = FALSE)
}

aorc_message <- function() {
  paste0("the calibrated lambda of family \"aorc\" is 0, as it is whenever at least floor(B * alpha) rows of 'P' ",
         "hold only p-values below 1 (continuous p-values do): its local test then rejects only sets holding ",
         "an observed p-value of exactly 0, so TD is 0 for every set without one, whatever the data; ",
         "use another family, such as \"simes\"")
}

# The level of the calibrated test: lambda is the floor(B * alpha)-th
# smallest row value, so under the complete null the observed row is
# rejected with probability at most floor(B * alpha) / B <= alpha.
test_level <- function(B, alpha) floor(B * alpha) / B

# The least number of rows n with floor(n * alpha) >= 1, by the same
# floating-point arithmetic as the calibration: 1 / alpha rounded up, then
# moved by the rounding of n * alpha. Inf for alpha = 0.
rows_needed <- function(alpha) {
  if (!(alpha > 0)) return(Inf)
  n <- ceiling(1 / alpha)
  while (n > 1 && floor((n - 1) * alpha) >= 1) n <- n - 1
  while (floor(n * alpha) < 1) n <- n + 1
  n
}

# With B * alpha < 1 the test can reject no row, the observed one included:
# every bound would be 0.
few_rows_message <- function(B, alpha) {
  needed <- rows_needed(alpha)
  fix <- if (is.finite(needed)) sprintf("alpha = %s needs at least B = %s rows (the observed row and %s permuted copies)",
                                        format(alpha), format(needed, scientific = FALSE), format(needed - 1, scientific = FALSE))
    else "no number of rows suffices with alpha = 0: use alpha > 0"
  # B * alpha may round to just below 1 (49 * (1 / 49)): shown in full then
  product <- format(B * alpha)
  if (product == "1") product <- format(B * alpha, digits = 17)
  sprintf("too few rows of 'P' for alpha = %s: with B = %d rows, B * alpha = %s < 1, so the test can reject nothing and every bound would be 0; %s",
          format(alpha), B, product, fix)
}

# The line under a table of bounds (corvel_sets(), corvel_topk()) that says
# their confidence, or nothing once the table has lost its attributes.
print_table_confidence <- function(x, what) {
  alpha <- attr(x, "alpha")
  level <- attr(x, "level")
  B <- attr(x, "B")
  if (identical(attr(x, "family"), "numerical")) {
    cat(no_guarantee_note, "\n", sep = "")
  } else if (!is.null(alpha) && !is.null(level) && !is.null(B)) {
    cat(sprintf("TD: lower bounds with %s, simultaneously for all %s\n", confidence_words(alpha, level, B), what))
  }
}

# The confidence a result holds, in words: 1 - alpha, and with it the
# test's level when the B rows of P put that level below alpha. The
# uncalibrated family holds none.
confidence_words <- function(alpha, level, B, family = "") {
  percent <- format(100 * (1 - alpha), digits = 4)
  if (identical(family, "numerical"))
    sprintf("no error guarantee (alpha %s, B = %d rows of P)", format(alpha), B)
  else if (isTRUE(all.equal(level, alpha, tolerance = 1e-12)))
    sprintf("%s%% confidence (alpha %s, B = %d rows of P)", percent, format(alpha), B)
  else
    sprintf("%s%% confidence (alpha %s; with B = %d rows of P the test's level is %s)",
            percent, format(alpha), B, format(level, digits = 4))
}

# The prepared record of a fit. The preparation makes the one pass over P
# that finds an NA, a NaN or a value outside [0, 1]; when it fails, `given`
# (P as the caller passed it, integer or double) is checked here for the
# message that names the fault, and any other failure is passed on. A
# compact store is checked unless it was just written (`checked`).
prepare_fit <- function(fit, threads, given = fit$P, checked = FALSE) {
  if (is_compact(fit)) return(.corvel_prepare_rows(fit$rows, fit$family, fit$delta, as.double(fit$alpha), threads, checked))
  tryCatch(.corvel_prepare(fit$P, fit$family, fit$delta, as.double(fit$alpha), threads),
           error = function(e) {
             check_values(given)
             stop(e)
           })
}

# The external pointer of a fit, after checking that the fit is one; a fit
# whose record is not in memory (read back from a file) is prepared again.
fit_pointer <- function(fit, threads = 1L) {
  ok <- is.list(fit) && all(c("family", "delta", "alpha", "core") %in% names(fit)) &&
    is.environment(fit$core) && has_rows(fit) &&
    is.character(fit$family) && length(fit$family) == 1L && fit$family %in% corvel_families &&
    is_count(fit$delta) && is.numeric(fit$alpha) && length(fit$alpha) == 1L
  if (!ok) stop("'P' is of class \"corvel_fit\" but is not a fit made by corvel_fit()", call. = FALSE)
  ptr <- fit$core$ptr
  if (is.null(ptr) || !.corvel_is_prepared(ptr)) {
    if (!is.null(ptr) && typeof(ptr) != "externalptr") stop("'P' is of class \"corvel_fit\" but is not a fit made by corvel_fit()", call. = FALSE)
    if (!is_compact(fit)) check_matrix(fit$P)
    ptr <- prepare_fit(fit, threads)
    fit$core$ptr <- ptr
  }
  ptr
}

# Whether a fit list holds its rows: P as a double matrix, or a compact
# store of two integer matrices.
has_rows <- function(fit) {
  if (!is.null(fit$P)) return(is.matrix(fit$P) && is.double(fit$P))
  rows <- fit$rows
  is.list(rows) && is.matrix(rows$values) && is.integer(rows$values) && is.matrix(rows$orders) && is.integer(rows$orders)
}

# A family, delta or alpha passed with a fit must be the fit's own.
check_fit_arguments <- function(fit, family, delta, alpha, no_family, no_delta, no_alpha,
                                uncalibrated = FALSE) {
  fit_pointer(fit)
  if (!no_family || !no_delta || !no_alpha) {
    given <- check_problem_arguments(family, delta, alpha, uncalibrated || fit$family == "numerical")
    mismatch <- function(name, value, kept) {
      stop(sprintf("'%s' is %s but the fit was prepared with %s = %s; leave '%s' out, or make a new fit with corvel_fit()",
                   name, value, name, kept, name), call. = FALSE)
    }
    quoted <- function(x) paste0("\"", x, "\"")
    if (!no_family && given != fit$family) mismatch("family", quoted(family), quoted(fit$family))
    if (!no_delta && delta != fit$delta) mismatch("delta", format(delta), format(fit$delta))
    if (!no_alpha && alpha != fit$alpha) mismatch("alpha", format(alpha), format(fit$alpha))
  }
  invisible(fit)
}

#' Print a prepared problem
#'
#' Shows the size of `P`, the family, `delta`, the confidence of the bounds
#' (1 - `alpha`, with the test's level when the B rows of `P` put it below
#' `alpha`), and the memory the prepared record holds beyond `P`.
#'
#' @param x A result of [corvel_fit()].
#' @param ... Ignored.
#' @return `x`, invisibly.
#' @export
print.corvel_fit <- function(x, ...) {
  compact <- is_compact(x)
  cat("Corvel prepared problem\n")
  if (compact) {
    cat(sprintf("  %d hypotheses, B = %d rows of P stored sorted in single precision, with their orders (%s)\n", x$m, x$B, format_bytes(8 * x$B * x$m)))
  } else {
    cat(sprintf("  %d hypotheses, B = %d rows of P (%s)\n", x$m, x$B, format_bytes(8 * x$B * x$m)))
  }
  cat(sprintf("  family \"%s\", delta %d; bounds with %s\n",
              x$family, x$delta, confidence_words(x$alpha, x$level, x$B, x$family)))
  if (x$family == "numerical") cat("  ", no_guarantee_note, "\n", sep = "")
  ptr <- x$core$ptr
  if (!is.null(ptr) && .corvel_is_prepared(ptr)) {
    cat(sprintf("  the prepared record holds %s beyond %s\n", format_bytes(.corvel_problem_bytes(ptr)), if (compact) "the stored rows" else "P"))
  } else {
    cat(sprintf("  the prepared record is not in memory (read back from a file?): it is prepared again from %s when first used\n", if (compact) "the stored rows" else "P"))
  }
  invisible(x)
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KB", "MB", "GB")
  power <- max(0, min(3, floor(log(max(bytes, 1), 1024))))
  if (power == 0) sprintf("%d bytes", as.integer(bytes)) else sprintf("%.1f %s", bytes / 1024^power, units[power + 1])
}
