#' TDP clusters: the largest connected regions whose TDP reaches a level
#'
#' Finds regions in which at least a proportion `tdp` of the hypotheses are
#' active: connected sets of voxels (or of hypotheses on any graph) whose
#' bound on the true discovery proportion is at least `tdp`, as large as the
#' rule below allows. The bounds are those of the fit, so they hold
#' simultaneously with those of every other set bounded on it: with
#' confidence 1 - alpha, every cluster holds at least TD active hypotheses.
#'
#' **The clusters.** A supra-threshold cluster is a connected component of
#' the hypotheses whose observed p-value is at most some t. Over all t these
#' clusters form a tree (a cluster at t lies inside one cluster at every
#' larger t), built once per fit and graph and kept for later queries at
#' other levels. A TDP cluster is a supra-threshold cluster whose TD, as
#' [corvel()] bounds it (the sharper search, with `budget` and `patience`),
#' gives TD / size >= `tdp`; the clusters returned are disjoint.
#'
#' **What "largest" means.** For family `"simes"` every cluster of the fit
#' has a quick bound from one lambda valid for all sets of the fit (the
#' lambda calibrated without the hypotheses no unrejected set can hold):
#' TD >= the largest (rank in the set - k - delta + 1) over its hypotheses,
#' k the least whole number with k lambda at or above the hypothesis's
#' p-value. The largest clusters whose quick bound reaches `tdp` are taken,
#' each is replaced by the next larger cluster for as long as that one's
#' searched bound reaches `tdp`, and of what is reached the clusters inside
#' no other are returned. So every cluster whose quick bound reaches `tdp`
#' lies inside a returned one, and the next larger cluster of each returned
#' one has a searched TDP below `tdp`. (A larger cluster further up may
#' reach `tdp` again: the rule does not look past the first one that
#' fails.) For the other families no quick bound is known (their bound in
#' the search is the count of the set's hypotheses that every candidate set
#' leaves out, 0 before any search), so the tree is searched from its
#' largest clusters down: a cluster that reaches `tdp` is returned and the
#' clusters inside it are not searched. Then every cluster that reaches
#' `tdp` lies inside a returned one, but one search is run per cluster
#' examined, which on a large brain takes long; clusters whose size is out
#' of reach of the heuristic value of a larger cluster are skipped unsearched.
#'
#' @param x A result of [corvel_brain()] (the graph is the voxel grid of its
#'   mask, with its `connectivity`, positive and negative voxels apart when
#'   it was made with `split_signs = TRUE`), a result of [corvel_surface()]
#'   (the graph is its mesh, `x$adjacency`, signs apart likewise), or a fit
#'   made by [corvel_fit()] with an `adjacency`.
#' @param tdp Single number in (0, 1]: the level the clusters' TDP must
#'   reach.
#' @param adjacency With a fit, the graph over its hypotheses (the columns
#'   of `P`): a list with, for every hypothesis, the indices of its
#'   neighbours (such as neighbouring sites along a genome, made by
#'   [genome_adjacency()], or the vertices of a surface mesh), or a
#'   symmetric square matrix with a zero diagonal (non-zero entries for
#'   neighbours; a dense matrix, or a sparse one of the Matrix package).
#'   Must be `NULL` for a brain or surface result.
#' @param budget,patience As in [corvel_sets()], for the search of each
#'   cluster examined; the patience is 100 by default for every family, as
#'   a query searches many nested clusters, most of them large.
#' @param threads As in [corvel_sets()].
#' @param ... Nothing: an argument not named above (a misspelt one, say) is
#'   an error.
#'
#' @return For a brain result, an object of class
#'   `c("corvel_tdp_clusters", "corvel_brain")`: a [corvel_brain()] result
#'   whose `table` (printed, summarised, mapped and plotted as for threshold
#'   clusters; no `rest` row) and `labels` are those of the TDP clusters,
#'   numbered by decreasing size, with `settings$tdp` the level and the
#'   element `tree`, a list with `clusters` (the number of supra-threshold
#'   clusters in the tree), `built` (whether this call built the tree),
#'   `searches` (the searches this call ran), `raised` (the clusters whose
#'   quick bound alone was below the level) and `seconds` (`tree` and
#'   `query`).
#'
#'   For a surface result, likewise an object of class
#'   `c("corvel_tdp_clusters", "corvel_surface")`: its `table` (no `rest`
#'   row, no `peaks`), `labels`, `sets`, `settings$tdp` and `tree` are those
#'   of the TDP clusters.
#'
#'   For a fit, an object of class `"corvel_tdp_clusters"`, a list with
#'   `table` (a data frame with one row per cluster in decreasing size:
#'   `cluster`, `size`, `TD`, `TDP`, `exact`, `threshold`, the largest
#'   observed p-value in the cluster, and `quick`, its quick bound),
#'   `labels` (for every hypothesis its cluster number, `NA` outside every
#'   cluster, ready for [corvel_sets()]), `tdp`, `fit`, `tree` as above, and
#'   `settings`. With an adjacency made by [genome_adjacency()], also
#'   `regions`, a data frame with one row per cluster in the same order:
#'   `cluster`, `chromosome`, `start` and `end` (the first and last
#'   position of its sites, as given), `size`, `TD`, `TDP` and `exact`;
#'   printed in place of the table, and written as BED by [write_bed()].
#' @seealso [corvel_brain()], [corvel_sets()].
#' @examples
#' # hypotheses along a line, neighbours left and right
#' set.seed(1)
#' X <- matrix(rnorm(15 * 40), 15)
#' X[, 11:20] <- X[, 11:20] + 1.2
#' P <- pvalues_signflip(X, B = 200, seed = 1)
#' fit <- corvel_fit(P)
#' line <- lapply(1:40, function(i) setdiff(c(i - 1, i + 1), c(0, 41)))
#' res <- corvel_tdp_clusters(fit, tdp = 0.7, adjacency = line)
#' res
#' corvel_tdp_clusters(fit, tdp = 0.9, adjacency = line)$table
#' @export
corvel_tdp_clusters <- function(x, tdp = 0.7, adjacency = NULL, budget = 10000L, patience = 100L,
                                threads = default_threads(), ...) {
  if (...length() > 0L) stop("unknown argument in '...' (", dots_names(...), "): corvel_tdp_clusters() takes x, tdp, adjacency, budget, patience and threads", call. = FALSE)
  brain <- inherits(x, "corvel_brain")
  surface <- inherits(x, "corvel_surface")
  if (!brain && !surface && !inherits(x, "corvel_fit")) stop("'x' must be a result of corvel_brain() or a fit made by corvel_fit(), or a result of corvel_surface(); got ", describe(x), call. = FALSE)
  if (!is.numeric(tdp) || length(tdp) != 1L || is.na(tdp) || !(tdp > 0 && tdp <= 1)) stop("'tdp' must be a single number in (0, 1]; got ", describe(tdp), call. = FALSE)
  if (brain && !is.null(adjacency)) stop("'adjacency' must be NULL for a brain result, whose graph is its voxel grid", call. = FALSE)
  if (surface && !is.null(adjacency)) stop("'adjacency' must be NULL for a surface result, whose graph is its mesh", call. = FALSE)
  if (!brain && !surface && is.null(adjacency)) stop("a fit needs an 'adjacency': the neighbours of every hypothesis, as a list or a symmetric matrix", call. = FALSE)
  check_budget(budget)
  check_threads(threads)
  fit <- if (brain || surface) x$fit else x
  patience <- check_patience(patience, fit$family)
  ptr <- fit_pointer(fit, as.integer(threads))

  started <- proc.time()[["elapsed"]]
  found <- cluster_tree(fit, ptr, if (brain) x else NULL, if (surface) surface_graph(x) else adjacency)
  tree_seconds <- proc.time()[["elapsed"]] - started
  if (found$built && fit$family != "simes") message(sprintf("family \"%s\" has no quick bound, so the tree of clusters is searched from its largest clusters down, one search per cluster examined; searches of large clusters seldom bound them above 0", fit$family))
  started <- proc.time()[["elapsed"]]
  res <- .corvel_tdp_clusters(ptr, found$ptr, as.double(tdp), as.integer(budget), patience, as.integer(threads))
  query_seconds <- proc.time()[["elapsed"]] - started

  k <- length(res$node)
  labels <- res$labels
  tree <- list(clusters = res$nodes, built = found$built, searches = res$searches,
               raised = res$raised, seconds = c(tree = if (found$built) tree_seconds else 0, query = query_seconds))
  bounds <- tdp_cluster_bounds(res)
  if (k == 0L) message(sprintf("no supra-threshold cluster reaches TDP >= %s", format(tdp)))
  if (surface) return(surface_tdp_result(x, bounds, labels, tdp, tree))
  if (brain) {
    rows <- cluster_rows(bounds, seq_len(k), labels, x$stat, x$voxels, x$geometry, x$effect)
    out <- x
    out$table <- rows$table
    out$rest <- NULL
    out$labels <- labels
    # the local maxima and atlas regions of the brain result describe its
    # own clusters, not these
    out$peaks <- NULL
    out$regions <- NULL
    out$atlas <- NULL
    out$sets <- bounds
    out$settings$tdp <- tdp
    out$settings$clusters_given <- FALSE
    out$tree <- tree
    class(out) <- c("corvel_tdp_clusters", "corvel_brain")
    return(out)
  }
  table <- data.frame(cluster = seq_len(k), size = res$size, TD = res$TD, TDP = bounds$TDP, exact = bounds$exact,
                      threshold = res$threshold, quick = res$quick)
  out <- list(table = table, labels = labels, tdp = tdp, fit = fit, tree = tree,
              settings = list(family = fit$family, delta = fit$delta, alpha = fit$alpha, level = fit$level,
                              budget = as.integer(budget), patience = if (patience == 0L) Inf else patience))
  if (inherits(adjacency, "corvel_genome_adjacency")) out$regions <- genome_regions(adjacency, labels, table)
  structure(out, class = "corvel_tdp_clusters")
}

# The bounds of the clusters a query found, one row per cluster as
# corvel_sets() gives them for sets: `set` (the cluster's number), `size`,
# `TD`, `TDP` = TD / size and `exact` (TD reached the heuristic value, so it
# is the exact bound).
tdp_cluster_bounds <- function(res) {
  bounds <- bound_columns(res[c("TD", "TD_heuristic")], res$size, budget = NULL, empty_TDP = 0)
  data.frame(set = as.character(seq_along(res$node)), size = res$size, TD = bounds$TD, TDP = bounds$TDP,
             exact = bounds$exact, stringsAsFactors = FALSE)
}

# The fit's tree for this graph, built on first use and kept in the fit.
cluster_tree <- function(fit, ptr, brain, adjacency) {
  key <- if (is.null(brain)) list(adjacency = adjacency) else grid_key(brain)
  trees <- fit$core$trees
  for (entry in trees) if (identical(entry$key, key) && identical(entry$problem, ptr)) return(list(ptr = entry$ptr, built = FALSE))
  tree <- if (is.null(brain)) {
    tryCatch(.corvel_list_tree(ptr, neighbour_lists(adjacency, fit$m)),
             error = function(e) stop("'adjacency': ", conditionMessage(e), call. = FALSE))
  } else grid_tree(ptr, brain)
  fit$core$trees <- c(trees, list(list(key = key, problem = ptr, ptr = tree)))
  list(ptr = tree, built = TRUE)
}

# The neighbour lists of an adjacency given as a list or a square matrix.
neighbour_lists <- function(adjacency, m) {
  # genome_adjacency() made its lists of whole indices already
  if (inherits(adjacency, "corvel_genome_adjacency") && length(adjacency) == m) {
    attributes(adjacency) <- NULL
    return(adjacency)
  }
  if (is.list(adjacency) && !is.data.frame(adjacency)) {
    if (length(adjacency) != m) stop("a list must have one element per hypothesis (ncol(P) = ", m, "); got length ", length(adjacency), call. = FALSE)
    return(lapply(seq_len(m), function(i) {
      v <- adjacency[[i]]
      if (is.null(v)) return(integer(0))
      if (!is.numeric(v) || anyNA(v) || any(v != round(v))) stop("element ", i, " must hold whole numbers, the indices of its neighbours; got ", describe(v), call. = FALSE)
      as.integer(v)
    }))
  }
  if (inherits(adjacency, "sparseMatrix")) {
    if (!requireNamespace("Matrix", quietly = TRUE)) stop("a sparse matrix needs the package Matrix", call. = FALSE)
    if (!identical(dim(adjacency), c(m, m))) stop("a matrix must be ", m, " x ", m, " (ncol(P)); got ", paste(dim(adjacency), collapse = " x "), call. = FALSE)
    triplets <- methods::as(methods::as(adjacency, "generalMatrix"), "TsparseMatrix")
    # A pattern matrix (class "ngCMatrix" and kin) has no values: its
    # entries are the edges.
    on <- if (methods::.hasSlot(triplets, "x")) triplets@x != 0 else rep(TRUE, length(triplets@i))
    if (anyNA(on)) stop("a matrix must not hold NA; got ", sum(is.na(on)), " NA entr", if (sum(is.na(on)) == 1L) "y" else "ies", " in the sparse matrix", call. = FALSE)
    return(unname(split(triplets@j[on] + 1L, factor(triplets@i[on] + 1L, levels = seq_len(m)))))
  }
  if (is.matrix(adjacency) && (is.numeric(adjacency) || is.logical(adjacency))) {
    if (!identical(dim(adjacency), c(m, m))) stop("a matrix must be ", m, " x ", m, " (ncol(P)); got ", paste(dim(adjacency), collapse = " x "), call. = FALSE)
    if (anyNA(adjacency)) stop("a matrix must not hold NA", call. = FALSE)
    on <- which(adjacency != 0, arr.ind = TRUE)
    return(unname(split(unname(on[, 2L]), factor(on[, 1L], levels = seq_len(m)))))
  }
  stop("must be a list of neighbour indices or a square matrix; got ", describe(adjacency), call. = FALSE)
}

#' @rdname corvel_tdp_clusters
#' @param max_rows Single whole number: the largest number of clusters shown.
#' @export
print.corvel_tdp_clusters <- function(x, max_rows = 25L, ...) {
  if (inherits(x, c("corvel_brain", "corvel_surface"))) {
    NextMethod()
  } else {
    if (!is_count(max_rows)) stop("'max_rows' must be a single non-negative whole number; got ", describe(max_rows), call. = FALSE)
    s <- x$settings
    cat(sprintf("Corvel TDP clusters: connected sets of the %d hypotheses with TDP >= %s\n", x$fit$m, format(x$tdp)))
    cat(sprintf("  TD: at least TD hypotheses of the cluster are active, with %s for all clusters at once\n      (family \"%s\"); TDP = TD / size\n",
                confidence_words(s$alpha, s$level, x$fit$B, s$family), s$family))
    if (is.null(x$regions)) {
      cat("  threshold: the largest observed p-value in the cluster; quick: its quick bound\n")
    } else {
      cat("  regions along the genome: start and end are the first and last position of the region's sites\n")
    }
    if (s$family == "numerical") cat("  ", no_guarantee_note, "\n", sep = "")
    if (nrow(x$table) == 0L) cat("\n  no cluster\n") else {
      cat("\n")
      shown <- utils::head(if (is.null(x$regions)) x$table else x$regions, max_rows)
      shown$TDP <- sprintf("%.3f", shown$TDP)
      if (is.null(x$regions)) {
        shown$threshold <- format(shown$threshold, digits = 3)
      } else {
        shown[c("start", "end")] <- lapply(shown[c("start", "end")], format, scientific = FALSE)
      }
      print(shown, row.names = FALSE, right = TRUE)
      if (nrow(x$table) > max_rows) cat(sprintf("  ... and %d smaller clusters\n", nrow(x$table) - max_rows))
      if (!all(x$table$exact)) cat("  exact FALSE: the search stopped before the end; TD is valid but may be below the exact bound\n")
    }
  }
  writeLines(strwrap(sprintf("%s in the tree; %d of the clusters needed the search to reach the level; %d %s run%s",
                             count_of(x$tree$clusters, "supra-threshold cluster"), x$tree$raised, x$tree$searches,
                             if (x$tree$searches == 1L) "search" else "searches",
                             if (x$tree$built) " (the tree built by this call)" else " (the tree kept from an earlier call)"),
                     width = 78L, indent = 2L, exdent = 6L))
  invisible(x)
}

#' @rdname corvel_tdp_clusters
#' @param row.names,optional As for [as.data.frame()].
#' @param what `"table"` (the default) for the clusters' table, or
#'   `"regions"` for the regions of a fit given a [genome_adjacency()].
#' @export
as.data.frame.corvel_tdp_clusters <- function(x, row.names = NULL, optional = FALSE, what = "table", ...) {
  if (!is.character(what) || length(what) != 1L || !what %in% c("table", "regions")) stop("'what' must be \"table\" or \"regions\"; got ", describe(what), call. = FALSE)
  if (what == "regions" && is.null(x$regions)) stop("this result has no regions: give corvel_tdp_clusters() a fit and an adjacency made by genome_adjacency()", call. = FALSE)
  out <- x[[what]]
  rownames(out) <- row.names
  out
}

#' @rdname corvel_tdp_clusters
#' @param object A result of `corvel_tdp_clusters()`.
#' @export
summary.corvel_tdp_clusters <- function(object, ...) {
  if (inherits(object, c("corvel_brain", "corvel_surface"))) return(NextMethod())
  tab <- object$table
  statement <- c(
    sprintf("TDP clusters at level %s: %s with %d of the %d hypotheses.", format(object$tdp), count_of(nrow(tab), "cluster"),
            sum(tab$size), object$fit$m),
    sprintf("With %s, simultaneously for every cluster, at least TD of each cluster's hypotheses are active (%d in all).",
            confidence_words(object$settings$alpha, object$settings$level, object$fit$B, object$settings$family),
            sum(tab$TD)))
  structure(list(clusters = nrow(tab), in_clusters = sum(tab$size), TD = sum(tab$TD), exact = all(tab$exact),
                 statement = statement), class = "summary.corvel_tdp_clusters")
}

#' @rdname corvel_tdp_clusters
#' @export
print.summary.corvel_tdp_clusters <- function(x, ...) {
  cat("Corvel TDP clusters\n\n")
  writeLines(strwrap(x$statement, width = 0.9 * getOption("width"), exdent = 2))
  invisible(x)
}

#' @rdname corvel_tdp_clusters
#' @details `plot()` of a brain result draws slices as [plot.corvel_brain()]
#'   does; of a fit's result, every hypothesis's -log10 observed p-value
#'   against its column number, the members of each cluster coloured by
#'   the cluster's TDP, the others grey.
#' @importFrom graphics plot points legend
#' @export
plot.corvel_tdp_clusters <- function(x, ...) {
  if (inherits(x, c("corvel_brain", "corvel_surface"))) return(NextMethod())
  p <- fit_observed(x$fit)
  height <- -log10(pmax(p, .Machine$double.xmin))
  warm <- grDevices::colorRampPalette(c("#FDB44B", "#E8552D", "#A50F15"))(10)
  inside <- !is.na(x$labels)
  tdp <- x$table$TDP[x$labels[inside]]
  plot(seq_along(p), height, pch = 16, cex = 0.6, col = "grey70", xlab = "hypothesis (column of P)",
       ylab = "-log10 observed p-value",
       main = sprintf("TDP clusters at level %s: %s", format(x$tdp), count_of(nrow(x$table), "cluster")))
  if (any(inside)) {
    points(which(inside), height[inside], pch = 16, cex = 0.8, col = warm[pmin(10L, 1L + floor(10 * tdp))])
    legend("topright", legend = sprintf("cluster %d: TDP %.2f", x$table$cluster, x$table$TDP)[seq_len(min(6L, nrow(x$table)))],
           pch = 16, col = warm[pmin(10L, 1L + floor(10 * x$table$TDP))][seq_len(min(6L, nrow(x$table)))], bty = "n", cex = 0.8)
  }
  invisible(x)
}
