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
#' @param sort The order of the rows: `"TD"` (the default) by TD, then TDP,
#'   `"TDP"` by TDP, then TD, both from the largest down, sets of size 0
#'   last and ties in the order of `sets`; or `"none"`, the order of `sets`.
#' @param statistic The observed statistic of each column of `P`, whose sign
#'   splits every set into its genes with a positive and with a negative
#'   statistic for the columns `TD_up` and `TD_down`: `NULL` (the default)
#'   takes the attribute `"statistic"` of `P` (of the fit's `P` for a fit)
#'   when it has one, and gives no such columns when it has none; a numeric
#'   vector of length `ncol(P)`; or `FALSE` for no such columns. A column
#'   whose statistic is 0 or `NA` is in neither part.
#' @param rejected `TRUE` (the default) for the column `rejected`, the genes
#'   of each set that closed testing rejects one by one; `FALSE` for none.
#'   Each gene of the sets is searched once, however many sets hold it (a
#'   fraction of the time of the sets' own searches), and not at all when
#'   a set that holds it has an exact TD of 0.
#' @return A data frame of class `c("corvel_sets", "data.frame")` with one row
#'   per set, in the order of `sort`, and the columns
#'   \describe{
#'     \item{set}{the name of the set: its name in the list (its position when
#'       the list has no names), or its label.}
#'     \item{size}{the number of hypotheses in the set.}
#'     \item{TD, TDP}{the lower bound on the number of the set's own
#'       hypotheses that are active (false null hypotheses), and TD / size.}
#'     \item{TD_up, TD_down}{only with a statistic (see `statistic`): the TD of
#'       the set's hypotheses with a positive and with a negative statistic.
#'       They hold simultaneously with TD, and with the bounds of every other
#'       set, since closed testing bounds every subset at once; TD_up +
#'       TD_down is at most TD when all three are exact.}
#'     \item{description}{only when the source of the sets describes them (as
#'       the second field of a GMT file): the set's description, `NA` for an
#'       empty one.}
#'     \item{rejected}{only with `rejected = TRUE`: a list, named by set, of
#'       the set's genes (column names, or column numbers when `P` has no
#'       column names) whose
#'       TD alone is 1, which closed testing rejects one by one; empty when
#'       none. An exact TD is at least their number, and may be larger: a
#'       set's bound may rest on genes none of which is rejected alone.}
#'     \item{dropped}{only for a gene-set collection: the number of the
#'       set's genes that are not columns of `P`.}
#'     \item{TD_heuristic, exact, completed, stalled, iter, Queue}{the
#'       elements of the [corvel()] result for the set; `exact` is `TRUE`
#'       when TD is certified to be the exact closed-testing bound, and
#'       `stalled` when the search stopped before its budget because its
#'       values had stopped changing (see `patience`).}
#'     \item{seconds}{the time the search of the set took.}
#'     \item{exact_up, exact_down}{with TD_up and TD_down: whether each is
#'       certified to be the exact closed-testing bound.}
#'   }
#'   The arguments `family`, `delta`, `alpha`, `budget`, `search`,
#'   `patience` (`Inf` for none), `sort` (unless `"none"`), the test's actual
#'   `level` (floor(B * alpha) / B, at most `alpha`) and the number of rows
#'   `B` of `P` are kept as attributes of the same names. `print()` shows a
#'   header with the number of sets with TD > 0, the family, alpha and the
#'   level, then the
#'   first `n` rows (the set's name and description cut to fit the width,
#'   the rejected genes abbreviated), how to see the rest, the confidence of
#'   the bounds and, when some TD is below its TD_heuristic, how many
#'   searches stopped at the budget (a larger `budget` may narrow the gap)
#'   and how many stalled (a larger `budget` alone gives the same result).
#'   `summary()` counts the sets with TD > 0, with TDP of at least 0.5, with
#'   an exact TD, and with a gene rejected alone.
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
#' table <- corvel_sets(P, gmt, statistic = colMeans(X[treated, ] - X[!treated, ]))
#' table
#' table$rejected[["treatment_response"]]
#' corvel_sets(P, gmt, sort = "TDP")
#' @export
corvel_sets <- function(P, sets, family = "simes", delta = 0L, alpha = 0.05, budget = 10000L,
                        search = c("sharp", "plain"), progress = interactive(),
                        threads = default_threads(), uncalibrated = FALSE, patience = NULL,
                        id = NULL, unique_names = FALSE, sort = c("TD", "TDP", "none"), statistic = NULL,
                        rejected = TRUE) {
  search <- match_search(search)
  sort <- match_sort(sort)
  check_flag(rejected, "rejected")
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
  stat <- set_statistic(statistic, fit_matrix(fit))

  n <- length(indices)
  sizes <- unname(lengths(indices))
  bar <- NULL
  if (progress && n > 5L) {
    # the sets, then their parts of each sign and their genes, at most
    total <- n + 2L * n * !is.null(stat) + if (rejected) length(unique(unlist(indices, use.names = FALSE))) else 0L
    bar <- utils::txtProgressBar(min = 0, max = total, style = 3)
    on.exit(close(bar))
  }
  ptr <- fit_pointer(fit, threads)
  res <- search_index_sets(ptr, indices, budget, search == "sharp", threads, patience, bar)
  parts <- if (is.null(stat) && !rejected) list() else
    subset_bounds(ptr, fit$m, indices, res$TD_heuristic, stat, rejected, budget, search == "sharp", threads, patience, bar, n)
  if (!is.null(bar)) utils::setTxtProgressBar(bar, total)

  bounds <- bound_columns(res, sizes, budget)
  # the answer first, then what the search did
  out <- data.frame(set = names(indices), size = sizes, TD = bounds$TD, TDP = bounds$TDP, stringsAsFactors = FALSE)
  if (!is.null(parts$up)) {
    out$TD_up <- parts$up$TD
    out$TD_down <- parts$down$TD
  }
  description <- attr(indices, "description")
  if (!is.null(description) && !all(is.na(description) | description == "")) out$description <- ifelse(is.na(description) | description == "", NA_character_, as.character(description))
  # named by set, so that table$rejected[["name"]] finds a set's genes
  columns <- colnames(fit_matrix(fit))
  if (rejected) out$rejected <- stats::setNames(lapply(parts$rejected, function(s) if (is.null(columns)) s else columns[s]),
                                                names(indices))
  if (!is.null(parsed$dropped)) out$dropped <- parsed$dropped
  out$TD_heuristic <- res$TD_heuristic
  out$exact <- bounds$exact
  out$completed <- bounds$completed
  out$stalled <- res$stalled
  out$iter <- res$iter
  out$Queue <- res$Queue
  out$seconds <- res$seconds
  if (!is.null(parts$up)) {
    out$exact_up <- parts$up$exact
    out$exact_down <- parts$down$exact
  }
  out <- structure(sort_sets(out, sort), class = c("corvel_sets", "data.frame"),
                   family = fit$family, delta = fit$delta, alpha = fit$alpha,
                   budget = budget, search = search, level = fit$level, B = fit$B,
                   patience = if (patience == 0L) Inf else patience)
  # a table in the order of the sets (as the images' pipelines keep it)
  # carries the attributes it always has
  if (sort != "none") attr(out, "sort") <- sort
  out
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
    named <- named_set_indices(sets, P)
    if (!is.null(named)) return(stats::setNames(named, labels))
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

# The sorted column indices of a list of sets that are all column names
# (or NULL), from one match() over the names of all sets, so that
# colnames(P) is hashed once rather than once per set; the same indices as
# column_indices() gives set by set. NULL when some set is of another kind,
# or names a column that P lacks or has twice, or names one twice: the sets
# are then read one by one, whose messages name the set at fault.
named_set_indices <- function(sets, P) {
  if (is.null(colnames(P)) || length(sets) == 0L || !all(vapply(sets, function(s) is.null(s) || is.character(s), NA))) return(NULL)
  genes <- unlist(sets, use.names = FALSE)
  set_of <- rep.int(seq_along(sets), lengths(sets))
  at <- match(genes, colnames(P))
  if (anyNA(genes) || anyNA(at) || anyDuplicated(set_of * (ncol(P) + 1) + at)) return(NULL)
  twice <- colnames(P)[duplicated(colnames(P))]
  if (length(twice) > 0L && any(genes %in% twice)) return(NULL)
  lapply(split(at, factor(set_of, levels = seq_along(sets))), sort)
}

# Whether a collection holds column numbers (a data frame's numbers) rather
# than genes.
is_numbered <- function(collection) {
  is.list(collection) && length(collection) > 0L && all(vapply(collection, is.numeric, NA))
}
