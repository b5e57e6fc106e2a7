#' Bounds for the k smallest p-values, for k = 1 to K
#'
#' Ranks the hypotheses by their observed p-value (row 1 of \code{P}) and
#' computes the \code{\link{corvel}} bound of each top-k list: the set of the
#' k smallest observed p-values, for k = 1, ..., \code{K}. The sets are nested,
#' each one the previous plus the next hypothesis in the ranking, and
#' \code{plot()} on the result shows how many true discoveries a top-k list
#' of any length is guaranteed to hold.
#'
#' Because the \code{corvel()} bounds hold simultaneously over all sets, the
#' whole curve holds at once: with probability at least \code{1 - alpha}
#' (indeed at least 1 - level, the level reported by \code{corvel()}, which
#' is at most \code{alpha}) every top-k
#' list holds at least the TD it is given, so the user may pick the k to
#' report after looking at the curve.
#'
#' \code{P} is prepared once (see \code{\link{corvel_fit}}), or a fit may be
#' passed in its place; each k is then one search with the same
#' \code{budget}, with the result \code{corvel()} gives for that list. The
#' K searches run together as \code{\link{corvel_sets}} runs its sets,
#' shared among \code{threads} threads, a list per thread at a time. A
#' warning about the arguments is given once, not once per k. Hypotheses with
#' tied observed p-values are ranked by column number.
#'
#' When every search completes, TD never decreases as k grows: adding a
#' hypothesis to a set cannot lower its number of true discoveries. A search
#' that stops early (at its budget, or stalled for lack of progress; see
#' \code{patience}) returns a smaller, still valid bound, which can
#' make the curve dip; such values are flagged in \code{completed} and drawn
#' apart by \code{plot()}.
#'
#' @param P A matrix of p-values as taken by \code{\link{corvel}}, for
#'   instance from \code{\link{pvalues_signflip}} or
#'   \code{\link{pvalues_permutation}}, or a fit made by
#'   \code{\link{corvel_fit}} (then \code{family}, \code{delta} and
#'   \code{alpha} come from the fit).
#' @param K Single whole number in 1..\code{ncol(P)}: the largest list
#'   length. `NULL`, the default, stands for the number of hypotheses, at
#'   most 100.
#' @param family,delta,alpha,budget,search,threads,uncalibrated,patience,max_seconds As in \code{\link{corvel}}
#'   for every k; \code{budget} and \code{max_seconds} are those of each
#'   search, and \code{threads} share the searches as in
#'   \code{\link{corvel_sets}}.
#'
#' @return A data frame of class \code{c("corvel_topk", "data.frame")} with
#'   one row per k and the columns
#'   \describe{
#'     \item{k}{the list length.}
#'     \item{hypothesis}{the hypothesis added at k: its column name in
#'       \code{P}, or its column number when \code{P} has no column names.}
#'     \item{p}{its observed p-value.}
#'     \item{TD, TDP, TD_heuristic, exact, completed, timed_out}{the
#'       elements of the \code{corvel()} result for the top-k list.}
#'   }
#'   The arguments \code{family}, \code{delta}, \code{alpha} and
#'   \code{budget}, the test's actual \code{level} (floor(B * alpha) / B, at
#'   most \code{alpha}) and the number of rows \code{B} of \code{P} are kept
#'   as attributes of the same names; \code{print()} says the confidence of
#'   the bounds under the table.
#'
#' @seealso [plot.corvel_topk()]; [corvel()], [corvel_fit()],
#'   [corvel_sets()]; [pvalues_signflip()] and [pvalues_permutation()] to
#'   make `P`.
#' @examples
#' X <- corvel_example$X
#' treated <- corvel_example$group == "treated"
#' P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 500, seed = 1)
#' top <- corvel_topk(P, K = 40)
#' head(top, 25)
#' plot(top)
#' @export
corvel_topk <- function(P, K = NULL, family = "simes", delta = 0L, alpha = 0.05, budget = 10000L,
                        search = c("sharp", "plain"), threads = default_threads(),
                        uncalibrated = FALSE, patience = NULL, max_seconds = Inf) {
  search <- match_search(search)
  check_max_seconds(max_seconds)
  check_threads(threads)
  threads <- as.integer(threads)
  if (!inherits(P, "corvel_fit")) check_list_matrix(P)
  fit <- fit_of(P, family, delta, alpha, threads, uncalibrated, given = c(family = !missing(family), delta = !missing(delta), alpha = !missing(alpha)),
                with_matrix = function(P) {
                  check_list_matrix(P)
                  if (is.null(K)) K <- min(ncol(P), 100L)
                  if (!is_count(K) || K < 1 || K > ncol(P)) stop("'K' must be a single whole number in 1..ncol(P) = 1..", ncol(P), "; got ", describe(K), call. = FALSE)
                  K <<- as.integer(K)
                },
                with_settings = function(family, P) {
                  check_budget(budget)
                  patience <<- check_patience(patience, family)
                })
  # The ranking and the p column are those of P as given (integer or double).
  if (inherits(P, "corvel_fit")) P <- fit_matrix(fit)
  budget <- as.integer(budget)
  ranking <- order(P[1L, ])[seq_len(K)]
  res <- search_lists(fit_pointer(fit, threads), ranking, budget, search == "sharp", threads, patience, as.double(max_seconds))
  bounds <- bound_columns(res, seq_len(K), budget, stalled_open = FALSE)

  out <- data.frame(
    k = seq_len(K),
    hypothesis = if (is.null(colnames(P))) ranking else colnames(P)[ranking],
    p = unname(P[1L, ranking]),
    TD = bounds$TD,
    TDP = bounds$TDP,
    TD_heuristic = res$TD_heuristic,
    exact = bounds$exact,
    completed = bounds$completed,
    timed_out = res$timed_out,
    stringsAsFactors = FALSE
  )
  structure(out, class = c("corvel_topk", "data.frame"),
            family = fit$family, delta = fit$delta, alpha = fit$alpha,
            budget = budget, search = search, level = fit$level, B = fit$B)
}

# The set search of the top-k lists of `ranking`, k = 1..length(ranking),
# each searched as corvel() searches it with its own budget and time limit;
# the columns of .corvel_search_sets(). The lists hold K (K + 1) / 2 indices
# in all, so they go in rounds, list k in round ceiling((1 + ... + k) /
# `most`), of fewer than 2 x `most` indices each (one round up to K = 4471),
# each made when its round comes.
search_lists <- function(ptr, ranking, budget, sharp, threads, patience, max_seconds, most = 1e7) {
  K <- length(ranking)
  round <- ceiling(cumsum(as.double(seq_len(K))) / most)
  parts <- lapply(split(seq_len(K), round), function(ks) {
    lists <- lapply(ks, function(k) sort(ranking[seq_len(k)]))
    .corvel_search_sets(ptr, lists, budget, sharp, threads, patience, max_seconds)
  })
  if (length(parts) == 1L) return(parts[[1L]])
  lapply(stats::setNames(names(parts[[1L]]), names(parts[[1L]])), function(name) unlist(lapply(parts, `[[`, name), use.names = FALSE))
}

# A matrix with a row to rank and a column to list.
check_list_matrix <- function(P) {
  if (!is.matrix(P) || !is.numeric(P)) stop("'P' must be a numeric matrix (double or integer); got ", describe(P), call. = FALSE)
  if (nrow(P) < 1L || ncol(P) < 1L) stop("'P' must have at least one row and one column", call. = FALSE)
}

#' @rdname corvel_topk
#' @param x A result of `corvel_topk()`.
#' @param ... Passed to the data frame's `print()` method.
#' @export
print.corvel_topk <- function(x, ...) {
  NextMethod()
  print_table_confidence(x, "lists")
  invisible(x)
}

#' Plot the bounds of nested top-k lists
#'
#' Draws the lower bounds of a \code{\link{corvel_topk}} result against the
#' list length k with base graphics: the number of true discoveries TD (left
#' panel, with the line TD = k that a list of real effects only would reach)
#' and the true discovery proportion TDP (right panel). Values whose search
#' stopped early (at its budget or stalled), valid but possibly below the
#' exact bound, are
#' drawn as open red triangles.
#'
#' @param x A result of \code{\link{corvel_topk}}.
#' @param which The panels to draw: \code{"TD"}, \code{"TDP"} or both (the
#'   default), side by side.
#' @param ... Further graphical parameters passed to
#'   \code{\link[graphics]{plot.default}} for each panel, such as \code{cex}
#'   or \code{xlim}.
#' @return \code{x}, invisibly.
#' @seealso \code{\link{corvel_topk}}.
#' @export
plot.corvel_topk <- function(x, which = c("TD", "TDP"), ...) {
  which <- match.arg(which, several.ok = TRUE)
  if (nrow(x) == 0L) stop("nothing to plot: 'x' has no rows", call. = FALSE)
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(old))
  }
  # A bound is drawn as exact when its search completed or certified it.
  stopped <- !(x$completed | (if (is.null(x$exact)) FALSE else x$exact))
  subtitle <- if (is.null(attr(x, "family"))) NULL else
    sprintf("family \"%s\", alpha %s%s", attr(x, "family"), format(attr(x, "alpha")),
            if (identical(attr(x, "family"), "numerical")) " (no error guarantee)" else "")
  panel <- function(y, ylim, ylab, title, reference, legend_at, line) {
    defaults <- list(x = x$k, y = y, type = "n", ylim = ylim, xlab = "k (the k smallest p-values)",
                     ylab = ylab, main = title, sub = subtitle)
    do.call(graphics::plot, utils::modifyList(defaults, list(...)))
    reference()
    graphics::lines(x$k, y, type = line, col = "grey40")
    graphics::points(x$k[!stopped], y[!stopped], pch = 19, cex = 0.7)
    if (any(stopped)) {
      graphics::points(x$k[stopped], y[stopped], pch = 2, col = "red")
      graphics::legend(legend_at, legend = c("exact", "search stopped early"),
                       pch = c(19, 2), col = c("black", "red"), bty = "n")
    }
  }
  if ("TD" %in% which) {
    panel(x$TD, c(0, max(x$k)), "TD (lower bound)", "True discoveries",
          function() graphics::abline(0, 1, lty = 2, col = "grey60"), "topleft", "s")
  }
  if ("TDP" %in% which) {
    panel(x$TDP, c(0, 1), "TDP (lower bound)", "True discovery proportion",
          function() graphics::abline(h = c(0, 1), lty = 3, col = "grey80"), "bottomleft", "l")
  }
  invisible(x)
}
