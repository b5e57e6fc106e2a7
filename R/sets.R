#' Bounds for many sets of one p-value matrix
#'
#' Computes the [corvel()] bound of every set in `sets` -- gene sets, clusters
#' of a brain map, regions of a genome -- from one preparation of `P` (see
#' [corvel_fit()]), so the cost of the setup is paid once, not once per set.
#' The bounds hold simultaneously over all sets, so any number of them may be
#' examined, and sets may be chosen after looking at the data. The result of
#' each set is identical to that of a separate [corvel()] call.
#'
#' @param P A matrix of p-values as taken by [corvel()], or a fit made by
#'   [corvel_fit()]. With a fit, `family`, `delta` and `alpha` come from the
#'   fit; passing a different value for any of them is an error.
#' @param sets Either a list of sets, each given as [corvel()] takes `S`
#'   (column indices, a logical vector of length `ncol(P)` or column names of
#'   `P`), whose names, if any, name the sets; or a vector of cluster labels
#'   of length `ncol(P)` (integer, character or factor), one set per distinct
#'   label, where `NA` puts a hypothesis in no set. Sets of labels come in
#'   sorted order of the labels (in the order of the levels for a factor).
#' @inheritParams corvel
#' @param budget Single non-negative whole number: the largest number of
#'   search iterations for each set.
#' @param search `"sharp"` (the default) or `"plain"`, as in [corvel()].
#' @param progress Show a text progress bar? By default in interactive
#'   sessions; the bar appears only when there are more than five sets.
#'
#' @return A data frame of class `c("corvel_sets", "data.frame")` with one row
#'   per set and the columns
#'   \describe{
#'     \item{set}{the name of the set: its name in the list (its position when
#'       the list has no names), or its label.}
#'     \item{size}{the number of hypotheses in the set.}
#'     \item{TD, TDP, TD_heuristic, exact, completed, iter, Queue}{the
#'       elements of the [corvel()] result for the set; `exact` is `TRUE`
#'       when TD is certified to be the exact closed-testing bound.}
#'     \item{seconds}{the time the search of the set took.}
#'   }
#'   The arguments `family`, `delta`, `alpha`, `budget`, `search` and the
#'   test's actual `level` are kept as attributes of the same names.
#' @seealso [corvel()], [corvel_fit()], [corvel_topk()],
#'   [as.data.frame.corvel()] for one [corvel()] result as a row of this
#'   table; [pvalues_signflip()] and [pvalues_permutation()] to make `P`.
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#' P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 500, seed = 1)
#' # gene sets as a named list: by column numbers or by column names
#' gene_sets <- list(effects = corvel_example$effects, first = 1:50,
#'                   named = colnames(P)[c(3, 7, 11, 200)])
#' corvel_sets(P, gene_sets)
#' # a cluster map: one label per hypothesis, NA for none
#' clusters <- rep(c("A", "B", "C", NA), length.out = ncol(P))
#' corvel_sets(corvel_fit(P), clusters)
#' @export
corvel_sets <- function(P, sets, family = "simes", delta = 0L, alpha = 0.05, budget = 10000L,
                        search = c("sharp", "plain"), progress = interactive(),
                        threads = default_threads(), uncalibrated = FALSE) {
  search <- match_search(search)
  check_threads(threads)
  threads <- as.integer(threads)
  if (inherits(P, "corvel_fit")) {
    fit <- P
    check_fit_arguments(fit, family, delta, alpha, missing(family), missing(delta), missing(alpha), uncalibrated)
  } else {
    check_matrix(P)
    family <- check_problem_arguments(family, delta, alpha, uncalibrated)
  }
  check_budget(budget)
  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) stop("'progress' must be TRUE or FALSE; got ", describe(progress), call. = FALSE)
  indices <- set_indices(sets, if (inherits(P, "corvel_fit")) fit$P else P)
  if (!inherits(P, "corvel_fit")) fit <- new_fit(P, family, delta, alpha, threads)
  budget <- as.integer(budget)

  n <- length(indices)
  results <- vector("list", n)
  seconds <- numeric(n)
  bar <- NULL
  if (progress && n > 5L) {
    bar <- utils::txtProgressBar(min = 0, max = n, style = 3)
    on.exit(close(bar))
  }
  for (i in seq_len(n)) {
    started <- proc.time()[["elapsed"]]
    results[[i]] <- search_fit(fit, indices[[i]], budget, search, threads)
    seconds[i] <- proc.time()[["elapsed"]] - started
    if (!is.null(bar)) utils::setTxtProgressBar(bar, i)
  }

  field <- function(name, type) vapply(results, `[[`, type, name)
  out <- data.frame(
    set = names(indices),
    size = unname(lengths(indices)),
    TD = field("TD", integer(1L)),
    TDP = field("TDP", double(1L)),
    TD_heuristic = field("TD_heuristic", integer(1L)),
    exact = field("exact", logical(1L)),
    completed = field("completed", logical(1L)),
    iter = field("iter", integer(1L)),
    Queue = field("Queue", integer(1L)),
    seconds = seconds,
    stringsAsFactors = FALSE
  )
  structure(out, class = c("corvel_sets", "data.frame"),
            family = fit$family, delta = fit$delta, alpha = fit$alpha,
            budget = budget, search = search, level = fit$level)
}

# The sorted column indices of every set, named. A list gives its sets (named
# by position where it has no names), a vector of labels one set per label.
set_indices <- function(sets, P) {
  m <- ncol(P)
  if (is.list(sets) && !is.data.frame(sets)) {
    labels <- names(sets)
    if (is.null(labels)) labels <- rep("", length(sets))
    labels[is.na(labels) | labels == ""] <- as.character(which(is.na(labels) | labels == ""))
    indices <- lapply(seq_along(sets), function(i) {
      tryCatch(column_indices(sets[[i]], P), error = function(e) {
        where <- if (is.null(names(sets)) || is.na(names(sets)[i]) || names(sets)[i] == "") sprintf("set %d", i) else sprintf("set %d (\"%s\")", i, names(sets)[i])
        stop("in 'sets', ", where, ": ", conditionMessage(e), call. = FALSE)
      })
    })
    return(stats::setNames(indices, labels))
  }
  if (is.logical(sets)) stop("'sets' is a logical vector: to bound the one set it selects, pass list(sets) or use corvel()", call. = FALSE)
  if (!(is.factor(sets) || is.numeric(sets) || is.character(sets)) || !is.null(dim(sets))) stop("'sets' must be a list of sets or a vector of cluster labels (integer, character or factor); got ", describe(sets), call. = FALSE)
  if (length(sets) != m) stop("a vector of cluster labels 'sets' must have length ncol(P) = ", m, "; got length ", length(sets), call. = FALSE)
  groups <- if (is.factor(sets)) droplevels(sets) else factor(sets, levels = sort(unique(sets[!is.na(sets)])))
  split(seq_len(m), groups)
}

#' @rdname corvel_sets
#' @param x A result of `corvel_sets()`.
#' @param ... Passed to the data frame's `print()` method.
#' @export
print.corvel_sets <- function(x, ...) {
  NextMethod()
  if (identical(attr(x, "family"), "numerical")) cat(no_guarantee_note, "\n", sep = "")
  invisible(x)
}
