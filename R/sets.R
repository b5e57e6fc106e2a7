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
#'   (column numbers, a logical vector of length `ncol(P)` or column names
#'   of `P`), whose names, if any, name the sets; a set may be empty (such
#'   as `which(p <= 0.01)` when no p-value is that small, or `NULL`), which
#'   gives a row of size 0 with TD 0 and TDP `NA`. Or a vector of cluster
#'   labels of length `ncol(P)`, one set per distinct label: whole numbers
#'   of at least 1, where 0 and `NA` put a hypothesis in no set (as in the
#'   labels of [brain_clusters()] and of [corvel_tdp_clusters()]), or names
#'   (character or factor), where `NA` puts a hypothesis in no set; negative
#'   or fractional numbers are an error. Sets of labels come in sorted order
#'   of the labels (in the order of the levels for a factor).
#'
#'   Or a gene-set collection, whose genes are matched to `colnames(P)`: the
#'   path of a GMT file (see [read_gmt()]), a data frame with one row per
#'   set and gene (its columns `set` and `gene`, or else its first two
#'   columns, as collection packages return them), or a
#'   `GeneSetCollection` (with the package GSEABase installed). A data
#'   frame with msigdbr's columns, `gs_name` and one or more of
#'   `gene_symbol`, `entrez_gene` and `ensembl_gene`, is read as set =
#'   `gs_name` and gene = the gene column that `id` names or else the one
#'   that names the most columns of `P`, with a message saying which; its
#'   `gs_description` (or `gs_exact_source`) describes the set. Genes that
#'   are not columns of `P` are dropped, with one message for all sets, and
#'   the table gets a column `dropped` with their number per set; a set none
#'   of whose genes was measured gets a row of size 0 with TD 0. A
#'   collection none of whose genes is a column of `P` is an error.
#'
#'   Numbers are column numbers, in a list as in a data frame. When the
#'   column names of `P` are identifiers made of digits (such as Entrez
#'   IDs), a number could be either, so numbers in `sets` are an error:
#'   pass the identifiers as strings (`as.character()`), or column numbers
#'   `i` as the names `colnames(P)[i]` or as a logical vector.
#' @inheritParams corvel
#' @param budget Single non-negative whole number: the largest number of
#'   search iterations for each set.
#' @param search `"sharp"` (the default) or `"plain"`, as in [corvel()].
#' @param progress Show a text progress bar? By default in interactive
#'   sessions; the bar appears only when there are more than five sets.
#' @param id `NULL` (the default) to match the genes of a gene-set
#'   collection to `colnames(P)`, or the name of a column of `attr(P,
#'   "genes")`, the row annotations that a `P` made from a
#'   `SummarizedExperiment` or `ExpressionSet` keeps (see [pvalues]), such
#'   as `"ENTREZID"` or `"SYMBOL"`, to match them to that column. A gene of
#'   several probes then stands for all of them: each probe stays a
#'   hypothesis of its own (to keep one per gene, make `P` with `collapse =
#'   "max_iqr"`). With `id`, the sets of a list are identifiers too (numbers
#'   are read as identifiers, such as Entrez IDs, not as column numbers).
#'   For a data frame with msigdbr's columns, `id` may also name its gene
#'   column (`"gene_symbol"`, `"entrez_gene"` or `"ensembl_gene"`) when that
#'   is not a column of `attr(P, "genes")`.
#' @param unique_names Set names must differ, so that the rows of the table
#'   can be told apart: with `FALSE` (the default), names that occur more
#'   than once are an error; with `TRUE` the repeats are renamed by
#'   [make.unique()] (`"A"`, `"A.1"`, ...), with a message.
#' @param threads Single whole number from 1 to 4 times the number of
#'   processors: the number of threads.
#'   Sets are searched in parallel, each on one thread, with the results of
#'   a serial run whatever the number (for `"beta"`, whose critical values
#'   come from R, one set at a time, sharing the work over the rows of `P`
#'   as [corvel()] does). By default as in [corvel()]. An interrupt stops
#'   the searches within a fraction of a second.
#'
#' @return A data frame of class `c("corvel_sets", "data.frame")` with one row
#'   per set and the columns
#'   \describe{
#'     \item{set}{the name of the set: its name in the list (its position when
#'       the list has no names), or its label.}
#'     \item{size}{the number of hypotheses in the set.}
#'     \item{TD, TDP, TD_heuristic, exact, completed, stalled, iter, Queue}{the
#'       elements of the [corvel()] result for the set; `exact` is `TRUE`
#'       when TD is certified to be the exact closed-testing bound, and
#'       `stalled` when the search stopped before its budget because its
#'       values had stopped changing (see `patience`).}
#'     \item{seconds}{the time the search of the set took.}
#'     \item{dropped}{only for a gene-set collection: the number of the
#'       set's genes that are not columns of `P`.}
#'   }
#'   The arguments `family`, `delta`, `alpha`, `budget`, `search`,
#'   `patience` (`Inf` for none), the test's actual `level` (floor(B * alpha)
#'   / B, at most `alpha`) and the number of rows `B` of `P` are kept as
#'   attributes of the same names. `print()` shows the table, the confidence
#'   of the bounds and, when some TD is below its TD_heuristic, how many
#'   searches stopped at the budget (a larger `budget` may narrow the gap)
#'   and how many stalled (a larger `budget` alone gives the same result).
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
#' # a GMT file of gene sets, matched to the column names of P
#' gmt <- system.file("extdata", "example_sets.gmt", package = "Corvel")
#' table <- corvel_sets(P, gmt)
#' table[order(-table$TDP), ]
#' @export
corvel_sets <- function(P, sets, family = "simes", delta = 0L, alpha = 0.05, budget = 10000L,
                        search = c("sharp", "plain"), progress = interactive(),
                        threads = default_threads(), uncalibrated = FALSE, patience = NULL,
                        id = NULL, unique_names = FALSE) {
  search <- match_search(search)
  if (!is.null(id) && !(is.character(id) && length(id) == 1L && !is.na(id))) stop("'id' must be NULL or the name of a column of attr(P, \"genes\"), such as \"ENTREZID\"; got ", describe(id), call. = FALSE)
  if (!is.logical(unique_names) || length(unique_names) != 1L || is.na(unique_names)) stop("'unique_names' must be TRUE or FALSE; got ", describe(unique_names), call. = FALSE)
  check_threads(threads)
  threads <- as.integer(threads)
  parsed <- NULL
  fit <- fit_of(P, family, delta, alpha, threads, uncalibrated, given = c(family = !missing(family), delta = !missing(delta), alpha = !missing(alpha)),
                with_settings = function(family, P) {
                  check_budget(budget)
                  patience <<- check_patience(patience, family)
                  if (!is.logical(progress) || length(progress) != 1L || is.na(progress)) stop("'progress' must be TRUE or FALSE; got ", describe(progress), call. = FALSE)
                  parsed <<- sets_of(sets, P, id, unique_names)
                })
  indices <- parsed$indices
  budget <- as.integer(budget)

  n <- length(indices)
  sizes <- unname(lengths(indices))
  searched <- which(sizes > 0L)
  # Sets without a measured hypothesis: TD 0, exactly.
  res <- list(TD = integer(n), TD_heuristic = integer(n), iter = integer(n), Queue = integer(n),
              stalled = logical(n), seconds = numeric(n))
  bar <- NULL
  if (progress && n > 5L) {
    bar <- utils::txtProgressBar(min = 0, max = n, style = 3)
    on.exit(close(bar))
  }
  # With a bar, rounds of sets between its updates, at most about 100 of
  # them; without, one call (which checks for an interrupt between its own
  # rounds of sets).
  ptr <- fit_pointer(fit, threads)
  round <- if (is.null(bar)) max(1L, length(searched)) else max(64L * threads, ceiling(length(searched) / 100))
  for (r in seq_len(ceiling(length(searched) / round))) {
    chosen <- searched[((r - 1L) * round + 1L):min(length(searched), r * round)]
    part <- .corvel_search_sets(ptr, indices[chosen], budget, search == "sharp", threads, patience)
    for (name in names(res)) res[[name]][chosen] <- part[[name]]
    if (!is.null(bar)) utils::setTxtProgressBar(bar, max(chosen))
  }
  if (!is.null(bar)) utils::setTxtProgressBar(bar, n)

  bounds <- bound_columns(res, sizes, budget)
  out <- data.frame(
    set = names(indices),
    size = sizes,
    TD = bounds$TD,
    TDP = bounds$TDP,
    TD_heuristic = res$TD_heuristic,
    exact = bounds$exact,
    completed = bounds$completed,
    stalled = res$stalled,
    iter = res$iter,
    Queue = res$Queue,
    seconds = res$seconds,
    stringsAsFactors = FALSE
  )
  if (!is.null(parsed$dropped)) out$dropped <- parsed$dropped
  structure(out, class = c("corvel_sets", "data.frame"),
            family = fit$family, delta = fit$delta, alpha = fit$alpha,
            budget = budget, search = search, level = fit$level, B = fit$B,
            patience = if (patience == 0L) Inf else patience)
}

# The sets of corvel_sets() as column indices of P (`indices`, see
# set_indices()), and for a gene-set collection the number of each set's
# genes that are not columns of P (`dropped`; NULL for other sets). With
# `id`, the genes of the sets are matched to that column of attr(P,
# "genes") rather than to colnames(P). Set names must differ, or are made
# to with `unique_names`.
sets_of <- function(sets, P, id = NULL, unique_names = FALSE) {
  targets <- gene_targets(P, id, sets)
  collection <- gene_collection(sets, P, targets)
  if (is.null(collection) && !is.null(targets$id)) collection <- identifier_sets(sets, targets$id)
  dropped <- NULL
  if (is_numbered(collection)) {
    indices <- set_indices(collection, P)
  } else if (is.null(collection)) {
    indices <- set_indices(sets, P)
  } else {
    matched <- match_genes(collection, P, targets)
    indices <- matched$indices
    dropped <- matched$dropped
  }
  # labels are distinct by construction
  if (!is.null(collection) || is.list(sets)) names(indices) <- unique_set_names(names(indices), unique_names)
  # The description of each set (NA where the source has none), which the
  # table shows as its column `description`: a GMT file's second field, a
  # data frame's gs_description (or gs_exact_source), a GeneSet's
  # description, or the attribute "description" of a list of sets (as
  # read_gmt() returns it).
  attr(indices, "description") <- set_descriptions(if (is.null(collection)) sets else collection, length(indices))
  list(indices = indices, dropped = dropped)
}

# The sorted column indices of every set, named. A list gives its sets (named
# by position where it has no names; a set may be empty), a vector of
# labels one set per label, where 0 and NA are no set.
set_indices <- function(sets, P) {
  m <- ncol(P)
  if (is.list(sets) && !is.data.frame(sets)) {
    labels <- names(sets)
    if (is.null(labels)) labels <- rep("", length(sets))
    labels[is.na(labels) | labels == ""] <- as.character(which(is.na(labels) | labels == ""))
    ambiguous <- digit_names(P)
    indices <- lapply(seq_along(sets), function(i) {
      where <- if (is.null(names(sets)) || is.na(names(sets)[i]) || names(sets)[i] == "") sprintf("set %d", i) else sprintf("set %d (\"%s\")", i, names(sets)[i])
      if (is.null(sets[[i]])) return(integer(0))
      if (ambiguous && is.numeric(sets[[i]])) stop_ambiguous_numbers(sprintf("in 'sets', %s holds numbers", where), P, "as.character(s) for a set s", "colnames(P)[s], or a logical vector")
      tryCatch(column_indices(sets[[i]], P, empty = TRUE), error = function(e) {
        stop("in 'sets', ", where, ": ", conditionMessage(e), call. = FALSE)
      })
    })
    return(stats::setNames(indices, labels))
  }
  if (is.logical(sets)) stop("'sets' is a logical vector: to bound the one set it selects, pass list(sets) or use corvel()", call. = FALSE)
  if (!(is.factor(sets) || is.numeric(sets) || is.character(sets)) || !is.null(dim(sets))) stop("'sets' must be a list of sets or a vector of cluster labels (integer, character or factor); got ", describe(sets), call. = FALSE)
  if (length(sets) != m) stop("a vector of cluster labels 'sets' must have length ncol(P) = ", m, "; got length ", length(sets), call. = FALSE)
  if (is.numeric(sets)) {
    bad <- !is.na(sets) & !(is.finite(sets) & sets >= 0 & sets == trunc(sets))
    if (any(bad)) stop("numeric cluster labels in 'sets' must be whole numbers of at least 1, with 0 or NA for no cluster; got ", describe(unique(sets[bad])), " (use character labels for names)", call. = FALSE)
    sets[!is.na(sets) & sets == 0] <- NA
  }
  groups <- if (is.factor(sets)) droplevels(sets) else factor(sets, levels = sort(unique(sets[!is.na(sets)])))
  split(seq_len(m), groups)
}

# Whether a collection holds column numbers (a data frame's numbers) rather
# than genes.
is_numbered <- function(collection) {
  is.list(collection) && length(collection) > 0L && all(vapply(collection, is.numeric, NA))
}

#' @rdname corvel_sets
#' @param x A result of `corvel_sets()`.
#' @param ... Passed to the data frame's `print()` method.
#' @export
print.corvel_sets <- function(x, ...) {
  NextMethod()
  print_table_confidence(x, "sets")
  budget <- attr(x, "budget")
  if (!is.null(x$exact) && !is.null(x$stalled) && !is.null(budget)) {
    open <- !x$exact & !x$completed
    stalled <- sum(open & x$stalled)
    stopped <- sum(open & !x$stalled)
    if (stalled + stopped > 0L) cat(sprintf("%s TD below TD_heuristic: TD is valid but may be below the exact bound, which is at most TD_heuristic (an upper limit found by the search, not a confidence bound)\n",
                                            if (stalled + stopped == 1L) "1 set has" else paste(stalled + stopped, "sets have")))
    patience <- attr(x, "patience")
    searches <- function(n) if (n == 1L) "1 search" else paste(n, "searches")
    if (stopped > 0L) cat(sprintf("  %s %s: %s\n", searches(stopped),
                                  if (budget == 0L) "not run (budget 0)" else paste("stopped at the budget of", n_iterations(budget)),
                                  stop_advice(budget, FALSE, patience)))
    if (stalled > 0L) cat(sprintf("  %s stopped without progress (patience %s) before the budget: %s\n", searches(stalled),
                                  format(patience), stop_advice(budget, TRUE, patience)))
  }
  invisible(x)
}
