#' Read gene sets from a GMT file
#'
#' Reads a file in the GMT format of gene-set collections: one set per line,
#' tab-separated, with the set's name, a description, then its genes. Blank
#' lines are skipped, Windows line ends are read as well, empty fields are
#' dropped, and a gene named twice in one set is kept once.
#'
#' @param file Path of the GMT file (it may be compressed with gzip).
#' @return A named list with one character vector of genes per set (a set
#'   may be empty), in the order of the file; the descriptions are kept as
#'   the attribute `"description"`.
#' @seealso [corvel_sets()], which takes the path of a GMT file as `sets`.
#' @examples
#' sets <- read_gmt(system.file("extdata", "example_sets.gmt", package = "Corvel"))
#' lengths(sets)
#' @export
read_gmt <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file)) stop("'file' must be the path of a GMT file; got ", describe(file), call. = FALSE)
  if (!file.exists(file)) stop("'file' does not exist: \"", file, "\"", call. = FALSE)
  lines <- sub("\r$", "", readLines(file, warn = FALSE))
  number <- which(grepl("[^[:space:]]", lines))
  fields <- strsplit(lines[number], "\t", fixed = TRUE)
  short <- which(lengths(fields) < 2L)
  if (length(short) > 0L) stop(sprintf("'file' is not a GMT file: line %d has no tab between a set's name and its description: \"%s\"", number[short[1L]], substr(lines[number[short[1L]]], 1L, 60L)), call. = FALSE)
  genes <- lapply(fields, function(f) {
    g <- f[-(1:2)]
    unique(g[nzchar(g)])
  })
  structure(stats::setNames(genes, vapply(fields, `[`, "", 1L)),
            description = vapply(fields, `[`, "", 2L))
}

# A gene-set collection in `sets` as a named list of character vectors of
# genes: a GMT file path, a data frame of sets and genes, or a
# GeneSetCollection. NULL for anything else, which set_indices() takes.
gene_collection <- function(sets) {
  if (is.character(sets) && length(sets) == 1L && !is.na(sets) && file.exists(sets) && !dir.exists(sets)) return(read_gmt(sets))
  if (is.data.frame(sets)) return(gene_table_sets(sets))
  if (inherits(sets, "GeneSetCollection")) {
    if (!requireNamespace("GSEABase", quietly = TRUE)) stop("'sets' is a GeneSetCollection, which needs the package GSEABase to be read; install it, or pass the sets as a named list of genes", call. = FALSE)
    return(lapply(GSEABase::geneIds(sets), function(g) unique(as.character(g))))
  }
  NULL
}

# The sets of a data frame with one row per set and gene: the columns "set"
# and "gene" when it has them, else its first two columns.
gene_table_sets <- function(df) {
  columns <- if (all(c("set", "gene") %in% names(df))) c("set", "gene") else if (ncol(df) >= 2L) names(df)[1:2] else NULL
  if (is.null(columns)) stop("a data frame 'sets' must have a column of set names and a column of genes (named \"set\" and \"gene\", or its first two columns); got ", ncol(df), " column", if (ncol(df) == 1L) "" else "s", call. = FALSE)
  set <- as.character(df[[columns[1L]]])
  gene <- as.character(df[[columns[2L]]])
  keep <- !is.na(set) & !is.na(gene) & nzchar(gene)
  lapply(split(gene[keep], factor(set[keep], levels = unique(set[!is.na(set)]))), unique)
}

# Column indices of the genes of every set among the column names of P, with
# the count of each set's genes that P does not have; one message for all.
match_genes <- function(collection, P) {
  if (is.null(colnames(P))) stop("'sets' names genes but 'P' has no column names to match them to: set colnames(P) to the genes of its columns", call. = FALSE)
  dup <- unique(colnames(P)[duplicated(colnames(P))])
  indices <- lapply(collection, function(genes) sort(match(genes, colnames(P), nomatch = 0L)))
  dropped <- vapply(indices, function(i) sum(i == 0L), integer(1L))
  indices <- lapply(indices, function(i) i[i > 0L])
  ambiguous <- intersect(unlist(collection, use.names = FALSE), dup)
  if (length(ambiguous) > 0L) stop("'sets' names genes whose name occurs more than once in colnames(P): ", describe(ambiguous), call. = FALSE)
  if (sum(dropped) > 0L) {
    missing <- unique(unlist(lapply(collection, setdiff, colnames(P)), use.names = FALSE))
    message(sprintf("%d of the %d genes named in 'sets' (%d distinct) are not columns of 'P' and were dropped, from %d of the %d sets; the column 'dropped' counts them per set",
                    sum(dropped), sum(lengths(collection)), length(missing), sum(dropped > 0L), length(collection)))
  }
  list(indices = indices, dropped = unname(dropped))
}
