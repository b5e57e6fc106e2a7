# Expression data in: SummarizedExperiment and ExpressionSet objects, and
# genes x samples matrices, as the subjects x variables matrices that the
# pvalues_*() functions compute on. Bioconductor keeps features (genes,
# probes) in rows and samples in columns; P keeps samples (copies) in rows
# and genes in columns, so the data are transposed here, once.

# The data of a pvalues_*() call:
#   X        the subjects x variables matrix (samples x genes): an
#            object's assay transposed, a genes x samples matrix transposed,
#            or X itself;
#   genes    an object's row annotations (rowData() or fData()) as a data
#            frame with one row per column of X, in the same order, its row
#            names the object's row names; NULL for a matrix;
#   samples  an object's sample data (colData() or pData()) as a data frame
#            with one row per row of X; NULL for a matrix;
#   layout   "object", "genes_in_rows" or "subjects_in_rows", for the hints
#            of messages about the orientation.
# With collapse = "max_iqr", the columns are reduced to one probe per gene
# (see collapse_probes()).
expression_input <- function(X, assay = NULL, genes_in_rows = FALSE, collapse = "none", id = NULL) {
  if (!is.logical(genes_in_rows) || length(genes_in_rows) != 1L || is.na(genes_in_rows)) stop("'genes_in_rows' must be TRUE (genes in rows, samples in columns, as Bioconductor keeps them) or FALSE (subjects in rows); got ", describe(genes_in_rows), call. = FALSE)
  if (!is.null(id) && collapse == "none") stop("'id' chooses the identifier by which collapse = \"max_iqr\" keeps one probe per gene, and is used only with it; to match gene sets to a column of the genes' annotations, give 'id' to corvel_sets()", call. = FALSE)
  data <- if (is_summarized_experiment(X)) {
    summarized_experiment_data(X, assay)
  } else if (is_expression_set(X)) {
    expression_set_data(X, assay)
  } else {
    if (!is.null(assay)) stop("'assay' chooses an assay of a SummarizedExperiment or ExpressionSet; 'X' is ", describe(X), ": leave 'assay' out", call. = FALSE)
    if (genes_in_rows) list(X = transposed_matrix(X), genes = NULL, samples = NULL, layout = "genes_in_rows")
    else list(X = X, genes = NULL, samples = NULL, layout = "subjects_in_rows")
  }
  if (collapse == "none") return(data)
  collapse_probes(data, id)
}

is_summarized_experiment <- function(X) isS4(X) && inherits(X, "SummarizedExperiment")
is_expression_set <- function(X) isS4(X) && inherits(X, "ExpressionSet")

# A genes x samples matrix or data frame of numeric columns (one column per
# sample) as a samples x genes matrix.
transposed_matrix <- function(X) {
  if (is.data.frame(X)) {
    numeric_cols <- vapply(X, is.numeric, logical(1L))
    if (!all(numeric_cols)) stop("'X' with genes_in_rows = TRUE must be a numeric matrix or a data frame of numeric columns, one per sample; columns not numeric: ", describe(names(X)[!numeric_cols]), call. = FALSE)
    X <- as.matrix(X)
  }
  if (!is.matrix(X) || !is.numeric(X)) stop("'X' with genes_in_rows = TRUE must be a numeric matrix (or a data frame of numeric columns) with one row per gene and one column per sample; got ", describe(X), call. = FALSE)
  t(X)
}

summarized_experiment_data <- function(X, assay) {
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) stop("'X' is a SummarizedExperiment, which needs the package SummarizedExperiment to be read; install it (from Bioconductor, or r-bioc-summarizedexperiment on Debian), or pass t(assay) as a samples x genes matrix", call. = FALSE)
  available <- SummarizedExperiment::assayNames(X)
  count <- length(SummarizedExperiment::assays(X))
  if (count == 0L) stop("'X' is a SummarizedExperiment without an assay: add the expression values with assay(X, \"exprs\") <- values", call. = FALSE)
  which <- assay_choice(assay, available, count)
  values <- SummarizedExperiment::assay(X, which, withDimnames = TRUE)
  list(X = assay_matrix(values, which, available),
       genes = annotation_frame(SummarizedExperiment::rowData(X), rownames(X)),
       samples = annotation_frame(SummarizedExperiment::colData(X), colnames(X)),
       layout = "object")
}

expression_set_data <- function(X, assay) {
  if (!requireNamespace("Biobase", quietly = TRUE)) stop("'X' is an ExpressionSet, which needs the package Biobase to be read; install it (from Bioconductor, or r-bioc-biobase on Debian), or pass t(exprs(X)) as a samples x genes matrix", call. = FALSE)
  available <- Biobase::assayDataElementNames(X)
  # exprs() first, as ExpressionSet() makes it
  available <- c(intersect("exprs", available), setdiff(available, "exprs"))
  which <- assay_choice(assay, available, length(available))
  name <- if (is.numeric(which)) available[which] else which
  list(X = assay_matrix(Biobase::assayDataElement(X, name), name, available),
       genes = annotation_frame(Biobase::fData(X), Biobase::featureNames(X)),
       samples = annotation_frame(Biobase::pData(X), Biobase::sampleNames(X)),
       layout = "object")
}

# The assay chosen by 'assay': a name among `available`, or a number up to
# `count`; the first when NULL.
assay_choice <- function(assay, available, count) {
  if (is.null(assay)) return(1L)
  listed <- if (length(available) > 0L) describe(available) else "none named"
  if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
    if (!assay %in% available) stop(sprintf("'assay' must name an assay of 'X' (%s); got \"%s\"", listed, assay), call. = FALSE)
    return(assay)
  }
  if (!is_count(assay) || assay < 1 || assay > count) stop(sprintf("'assay' must be the name or number (1 to %d) of an assay of 'X' (%s); got %s", count, listed, describe(assay)), call. = FALSE)
  as.integer(assay)
}

# An assay (genes x samples: a matrix, or a matrix-like object such as a
# sparse or delayed one) as a samples x genes double matrix.
assay_matrix <- function(values, which, available) {
  values <- as.matrix(values)
  label <- if (is.character(which)) sprintf("\"%s\"", which) else if (length(available) >= which && nzchar(available[which])) sprintf("%d (\"%s\")", which, available[which]) else as.character(which)
  if (!is.numeric(values)) stop(sprintf("the assay %s of 'X' must hold numbers (expression values); it holds %s values: choose another with 'assay'", label, typeof(values)), call. = FALSE)
  t(values)
}

# Annotations (a DataFrame or data frame) as a data frame with the given row
# names, columns kept as they are (no names made syntactic).
annotation_frame <- function(annotations, names) {
  frame <- as.data.frame(annotations, optional = TRUE, stringsAsFactors = FALSE)
  if (!is.null(names) && nrow(frame) == length(names)) rownames(frame) <- make.unique(as.character(names))
  frame
}

# The data with one probe per gene: for each identifier (the column `id` of
# the genes' annotations, or the probes' names when `id` is NULL), the probe
# whose values have the largest interquartile range over the samples (as
# stats::IQR() computes it), the first of them in case of ties. The kept
# probes stay in their order, and the columns are named by the identifier.
# Probes without an identifier (NA or "") are dropped, with a message.
collapse_probes <- function(data, id) {
  X <- data$X
  if (is.data.frame(X) || !is.matrix(X) || !is.numeric(X)) X <- data_matrix(X, min_rows = 1L)
  ids <- probe_ids(data, id, ncol(X))
  missing <- is.na(ids) | ids == ""
  if (all(missing)) stop(sprintf("collapse = \"max_iqr\" needs an identifier for each probe, and %s none", if (is.null(id)) "the probes' names give" else sprintf("the column \"%s\" gives", id)), call. = FALSE)
  if (any(missing)) message(sprintf("collapse = \"max_iqr\": %d of the %d probes have no identifier (NA or \"\") in %s and were left out", sum(missing), length(ids), if (is.null(id)) "their names" else sprintf("the column \"%s\"", id)))
  spread <- column_iqr(X)
  candidates <- which(!missing)
  # order() is stable: among probes of equal spread the first comes first
  ranked <- candidates[order(match(ids[candidates], unique(ids[candidates])), -spread[candidates])]
  kept <- sort(ranked[!duplicated(ids[ranked])])
  collapsed <- X[, kept, drop = FALSE]
  colnames(collapsed) <- ids[kept]
  data$X <- collapsed
  if (!is.null(data$genes)) data$genes <- data$genes[kept, , drop = FALSE]
  data
}

# The identifier of each of the m probes: the column `id` of the genes'
# annotations, or the probes' names.
probe_ids <- function(data, id, m) {
  if (is.null(id)) {
    if (is.null(colnames(data$X))) stop("collapse = \"max_iqr\" keeps one probe per gene, but the probes have no names to tell the genes by: name the rows (genes) of the data, or give 'id', a column of the genes' annotations", call. = FALSE)
    return(colnames(data$X))
  }
  if (!is.character(id) || length(id) != 1L || is.na(id)) stop("'id' must be the name of a column of the genes' annotations (rowData() or fData()), such as \"ENTREZID\"; got ", describe(id), call. = FALSE)
  if (is.null(data$genes)) stop(sprintf("'id' (\"%s\") names a column of the genes' annotations, which only a SummarizedExperiment or ExpressionSet has; for a matrix, name its genes by their identifiers (rownames) and leave 'id' out", id), call. = FALSE)
  if (!id %in% names(data$genes)) stop(sprintf("'id' must be a column of the genes' annotations: %s; got \"%s\"", if (ncol(data$genes) > 0L) describe(names(data$genes)) else "there is none", id), call. = FALSE)
  values <- data$genes[[id]]
  if (!is.atomic(values)) stop(sprintf("'id' (\"%s\") must be a column with one identifier per probe; it holds %s", id, describe(values)), call. = FALSE)
  as.character(values)
}

# The interquartile range of every column of X, as stats::IQR() computes it
# (quantiles of type 7), from one sort of all columns at once.
column_iqr <- function(X) {
  n <- nrow(X)
  if (n == 0L) return(numeric(ncol(X)))
  sorted <- matrix(X[order(col(X), X)], n)
  quantile7 <- function(p) {
    h <- (n - 1) * p + 1
    lo <- floor(h)
    hi <- min(lo + 1, n)
    sorted[lo, ] + (h - lo) * (sorted[hi, ] - sorted[lo, ])
  }
  quantile7(0.75) - quantile7(0.25)
}

# A single string given for `arg` (groups or blocks) names a column of the
# sample data (colData() or pData()): that column; anything else as given.
sample_column <- function(value, data, arg) {
  if (!(is.character(value) && length(value) == 1L && !is.na(value))) return(value)
  if (is.null(data$samples)) stop(sprintf("'%s' is the single name \"%s\", which would name a column of the sample data of a SummarizedExperiment or ExpressionSet; for a matrix 'X', give the %s of each subject", arg, value, if (arg == "groups") "group" else "block"), call. = FALSE)
  if (!value %in% names(data$samples)) stop(sprintf("'%s' must name a column of the sample data of 'X' (colData() or pData()): %s; got \"%s\"", arg, if (ncol(data$samples) > 0L) describe(names(data$samples)) else "it has none", value), call. = FALSE)
  data$samples[[value]]
}

# What to say when `count` entries given for the subjects do not match the
# rows of X: to transpose, when they match its columns instead.
orientation_hint <- function(count, X, layout) {
  if (count == nrow(X) || count != ncol(X)) return("")
  switch(layout,
    subjects_in_rows = "; it matches the number of columns of 'X' instead: if the samples are the columns of 'X' (genes in rows, as Bioconductor keeps them), pass t(X) or genes_in_rows = TRUE",
    genes_in_rows = "; it matches the number of genes of 'X' instead: with genes_in_rows = TRUE the columns of 'X' are the samples; if its rows are, leave genes_in_rows out",
    "")
}

# The error for `arg` with `count` entries where X has nrow(X) subjects.
check_subject_count <- function(count, X, layout, arg) {
  if (count == nrow(X)) return(invisible())
  stop(sprintf("'%s' must have one entry per row of 'X' (%d); got length %d%s", arg, nrow(X), count, orientation_hint(count, X, layout)), call. = FALSE)
}

# P with what it was made from: `statistic`, the observed statistic of
# each column (those whose p-values are row 1), and for data from an
# object `genes`, the row annotations of its columns.
annotated_P <- function(P, statistic, genes = NULL) {
  if (is.list(P) && !is.null(P$rows)) {
    # the compact store of a sink (see compact_sink()) keeps them beside its rows
    P$rows$statistic <- unname(statistic)
    P$rows["genes"] <- list(genes)
    return(P)
  }
  if (inherits(P, "corvel_pfile")) {
    P$statistic <- unname(statistic)
    P["genes"] <- list(genes)
    return(P)
  }
  # in place: P was just made, and `attr<-` would copy the whole matrix
  .corvel_keep_attribute(P, "statistic", unname(statistic))
  if (!is.null(genes)) .corvel_keep_attribute(P, "genes", genes)
  P
}

#' The observed statistics of a p-value matrix
#'
#' A `P` made by [pvalues_signflip()], [pvalues_permutation()] or
#' [pvalues_lm()] keeps the observed statistic of each column, those whose
#' p-values are its row 1, as `attr(P, "statistic")`: the one-sample t of
#' sign flips, the two-sample t (first group minus second), or the t (or
#' moderated t) of the tested coefficient. Their signs tell the direction of
#' each effect.
#'
#' @param P A matrix made by one of the pvalues functions, or a fit of it
#'   made by [corvel_fit()].
#' @return A numeric vector with one statistic per column of `P`, named by
#'   `colnames(P)`.
#' @seealso [pvalues]
#' @examples
#' X <- corvel_example$X
#' P <- pvalues_permutation(X, corvel_example$group, B = 200, seed = 1)
#' head(observed_statistic(P))
#' @export
observed_statistic <- function(P) {
  if (inherits(P, "corvel_fit")) P <- fit_matrix(P)
  if (inherits(P, "corvel_pfile") && !is.null(P$statistic)) return(stats::setNames(P$statistic, P$names))
  statistic <- attr(P, "statistic", exact = TRUE)
  if (!is.matrix(P) || is.null(statistic)) stop("'P' must be a matrix made by pvalues_signflip(), pvalues_permutation() or pvalues_lm() (or its fit), which keeps the observed statistics; got ", if (is.matrix(P)) "a matrix without them" else describe(P), call. = FALSE)
  stats::setNames(statistic, colnames(P))
}
