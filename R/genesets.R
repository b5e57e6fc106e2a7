#' Read gene sets from a GMT file
#'
#' Reads a file in the GMT format of gene-set collections: one set per line,
#' tab-separated, with the set's name, a description, then its genes. Blank
#' lines are skipped, Windows line ends are read as well, empty fields are
#' dropped, and a gene named twice in one set is kept once. A line with a
#' name and a description but no gene is a set with no genes.
#'
#' The file must be UTF-8 (or ASCII) text. A file that is empty, a gzip
#' file cut short, a line with a NUL byte or with bytes of another encoding
#' (such as Latin-1 or UTF-16), and a line with no tab after the set's
#' name or nothing after that tab, are errors naming the file and the line.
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
  gmt_sets(file, "file")
}

# The sets of the GMT file at `path`; errors name the argument `arg`, the
# file and, where the fault lies in one line, the line.
gmt_sets <- function(path, arg) {
  lines <- gmt_lines(path, arg)
  number <- which(grepl("[^[:space:]]", lines))
  if (length(number) == 0L) stop(sprintf("'%s' (\"%s\") holds no gene set: it has no line with a set's name", arg, path), call. = FALSE)
  lines <- lines[number]
  no_tab <- which(!grepl("\t", lines, fixed = TRUE))
  if (length(no_tab) > 0L) stop(sprintf("'%s' (\"%s\") is not a GMT file: line %d has no tab between a set's name and its description: \"%s\"", arg, path, number[no_tab[1L]], substr(lines[no_tab[1L]], 1L, 60L)), call. = FALSE)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  # strsplit() drops a trailing empty field, so "name\t" comes back alone.
  name_only <- which(lengths(fields) < 2L)
  if (length(name_only) > 0L) stop(sprintf("'%s' (\"%s\"), line %d: set \"%s\" has no genes and no description, only its name and a tab; a GMT line is the name, a tab, a description (which may be empty), then the genes, so a set with no genes is written \"%s\\t\\t\"", arg, path, number[name_only[1L]], fields[[name_only[1L]]][1L], fields[[name_only[1L]]][1L]), call. = FALSE)
  genes <- lapply(fields, function(f) {
    g <- f[-(1:2)]
    unique(g[nzchar(g)])
  })
  structure(stats::setNames(genes, vapply(fields, `[`, "", 1L)),
            description = vapply(fields, `[`, "", 2L))
}

# The lines of a text file, gzipped or not, as UTF-8 without line ends. A
# file that cannot be such text (missing, a directory, empty, cut short,
# holding a NUL byte or another encoding) is an error naming it.
gmt_lines <- function(path, arg) {
  where <- sprintf("'%s' (\"%s\")", arg, path)
  if (dir.exists(path)) stop(where, " is a directory, not a GMT file: give the path of a file in it", call. = FALSE)
  if (!file.exists(path)) stop(where, " does not exist (working directory \"", getwd(), "\")", call. = FALSE)
  stored <- readBin(path, "raw", file.size(path))
  bytes <- if (is_gzip(stored)) gunzip_checked(path, stored, where) else stored
  if (length(bytes) == 0L) stop(where, " is empty: a GMT file holds one gene set per line", call. = FALSE)
  utf16 <- "; convert it to UTF-8, for instance with iconv -f UTF-16 -t UTF-8 in a shell, or in R writeLines(readLines(file(path, encoding = \"UTF-16\")), new_path)"
  if (length(bytes) >= 2L && (identical(bytes[1:2], as.raw(c(0xff, 0xfe))) || identical(bytes[1:2], as.raw(c(0xfe, 0xff)))))
    stop(where, " is UTF-16 text (it starts with a UTF-16 byte-order mark)", utf16, call. = FALSE)
  nul <- which(bytes == as.raw(0L))
  if (length(nul) > 0L) {
    head_bytes <- bytes[seq_len(min(length(bytes), 1000L))]
    if (mean(head_bytes == as.raw(0L)) > 0.25) stop(where, " seems to be UTF-16 text (every other byte is 0)", utf16, call. = FALSE)
    stop(sprintf("%s holds a NUL byte in line %d, which would cut the line short there: the file is damaged or not text; write it again as plain text", where, line_of(bytes, nul[1L])), call. = FALSE)
  }
  if (length(bytes) >= 3L && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf)))) bytes <- bytes[-(1:3)]
  # Split as bytes: a line of another encoding is no string of the locale.
  lines <- strsplit(rawToChar(bytes), "\n", fixed = TRUE, useBytes = TRUE)[[1L]]
  bad <- which(!validUTF8(lines))
  if (length(bad) > 0L) stop(sprintf("%s is not UTF-8 text: line %d holds bytes of another encoding (Latin-1 perhaps); convert the file to UTF-8, for instance with iconv -f LATIN1 -t UTF-8 in a shell, or in R writeLines(iconv(readLines(path), \"latin1\", \"UTF-8\"), new_path)", where, bad[1L]), call. = FALSE)
  Encoding(lines) <- "UTF-8"
  sub("\r$", "", lines)
}

is_gzip <- function(bytes) length(bytes) >= 2L && identical(bytes[1:2], as.raw(c(0x1f, 0x8b)))

# The line (counted from 1) holding byte `at`.
line_of <- function(bytes, at) sum(bytes[seq_len(at - 1L)] == as.raw(0x0a)) + 1L

# The content of a gzipped file. R's reader stops quietly where a cut file
# ends, so the length is checked against the one the gzip trailer records
# (modulo 2^32); a file of several gzip members records only its last
# member's length, which is then at most the whole.
gunzip_checked <- function(path, stored, where) {
  con <- gzfile(path, "rb")
  on.exit(close(con))
  chunks <- list()
  repeat {
    chunk <- readBin(con, "raw", 2^24)
    if (length(chunk) == 0L) break
    chunks[[length(chunks) + 1L]] <- chunk
  }
  bytes <- unlist(chunks, use.names = FALSE)
  if (is.null(bytes)) bytes <- raw(0)
  n <- length(stored)
  recorded <- if (n >= 18L) sum(as.integer(stored[(n - 3L):n]) * 256^(0:3)) else -1
  if (recorded == length(bytes) %% 2^32 || (recorded < length(bytes) && several_members(stored))) return(bytes)
  stop(sprintf("%s is a gzip file cut short: its content stops in line %d, short of the length its gzip trailer records, so that line and any after it are missing; download or copy the file again", where, line_of(bytes, length(bytes) + 1L)), call. = FALSE)
}

# Whether the start of another gzip member follows the first.
several_members <- function(stored) {
  at <- which(stored == as.raw(0x1f))
  at <- at[at > 1L & at <= length(stored) - 2L]
  any(stored[at + 1L] == as.raw(0x8b) & stored[at + 2L] == as.raw(0x08))
}

# What the genes of gene sets are matched to: `names`, one per column of P
# (colnames(P), or with `id` that column of attr(P, "genes") as strings);
# `id`, the column's name (NULL for colnames(P)); `where`, those names in
# words, for messages; and `frame_gene`, the gene column of an msigdbr-shaped
# data frame that `id` names instead (NULL when it does not).
gene_targets <- function(P, id, sets) {
  colnames_P <- list(names = colnames(P), id = NULL, where = "colnames(P)", frame_gene = NULL)
  if (is.null(id)) return(colnames_P)
  genes <- attr(P, "genes", exact = TRUE)
  if (is_msigdbr_frame(sets) && id %in% intersect(msigdbr_gene_columns, names(sets)) && !id %in% names(genes))
    return(replace(colnames_P, "frame_gene", list(id)))
  if (is.null(genes)) stop(sprintf("'id' (\"%s\") names a column of attr(P, \"genes\"), the genes' annotations that a P made from a SummarizedExperiment or ExpressionSet keeps, and 'P' has none: make P from the object with pvalues_*(), or leave 'id' out to match colnames(P)", id), call. = FALSE)
  if (!id %in% names(genes)) stop(sprintf("'id' must be a column of attr(P, \"genes\"): %s; got \"%s\"", if (ncol(genes) > 0L) describe(names(genes)) else "it has none", id), call. = FALSE)
  values <- genes[[id]]
  if (!is.atomic(values) || length(values) != ncol(P)) stop(sprintf("'id' (\"%s\") must be a column of attr(P, \"genes\") with one identifier per column of 'P' (%d); it holds %s", id, ncol(P), describe(values)), call. = FALSE)
  list(names = as.character(values), id = id, where = sprintf("the column \"%s\" of attr(P, \"genes\")", id), frame_gene = NULL)
}

# A gene-set collection in `sets` as a named list of character vectors of
# genes: a GMT file path, a data frame of sets and genes, or a
# GeneSetCollection, with the sets' descriptions as the attribute
# "description" where the source has them. NULL for anything else, which
# set_indices() takes. A single string is a path unless it can be the one
# label of a P of one column; a data frame's numbers are column numbers,
# returned as numbers for set_indices(), as in a list of sets, unless the
# genes are matched to a column of attr(P, "genes"), whose identifiers they
# then are.
gene_collection <- function(sets, P, targets = gene_targets(P, NULL, sets)) {
  if (is.character(sets) && length(sets) == 1L && !is.na(sets) && (ncol(P) != 1L || file.exists(sets))) return(gmt_sets(sets, "sets"))
  if (is_msigdbr_frame(sets)) return(msigdbr_sets(sets, targets))
  if (is.data.frame(sets)) return(gene_table_sets(sets, P, targets))
  if (inherits(sets, "GeneSetCollection")) {
    if (!requireNamespace("GSEABase", quietly = TRUE)) stop("'sets' is a GeneSetCollection, which needs the package GSEABase to be read; install it, or pass the sets as a named list of genes", call. = FALSE)
    genes <- lapply(GSEABase::geneIds(sets), function(g) unique(as.character(g)))
    description <- vapply(as.list(sets), function(set) paste(GSEABase::description(set), collapse = " "), "")
    return(structure(genes, description = description))
  }
  NULL
}

# A list of sets whose genes are identifiers of the column `id` of attr(P,
# "genes"): each set as distinct strings (numbers, such as Entrez IDs, as
# their digits), named as set_indices() names them.
identifier_sets <- function(sets, id) {
  if (!is.list(sets)) stop(sprintf("'id' (\"%s\") matches the genes of gene sets, and 'sets' is %s, not gene sets: give a list of sets of identifiers, a GMT file, a data frame or a GeneSetCollection, or leave 'id' out", id, describe(sets)), call. = FALSE)
  labels <- names(sets)
  if (is.null(labels)) labels <- rep("", length(sets))
  blank <- is.na(labels) | labels == ""
  labels[blank] <- as.character(which(blank))
  genes <- lapply(seq_along(sets), function(i) {
    s <- sets[[i]]
    if (is.null(s)) return(character(0))
    if (!(is.character(s) || is.numeric(s) || is.factor(s)) || !is.null(dim(s))) stop(sprintf("in 'sets', set %d (\"%s\") must be a vector of identifiers of the column \"%s\" of attr(P, \"genes\"); got %s", i, labels[i], id, describe(s)), call. = FALSE)
    s <- identifier_strings(s)
    unique(s[!is.na(s) & nzchar(s)])
  })
  structure(stats::setNames(genes, labels), description = attr(sets, "description", exact = TRUE))
}

# Identifiers as strings: whole numbers (Entrez IDs read as numbers) by
# their digits, never in scientific notation; NA stays NA.
identifier_strings <- function(x) {
  if (!is.numeric(x)) return(as.character(x))
  out <- as.character(x)
  whole <- !is.na(x) & is.finite(x) & x == trunc(x)
  out[whole] <- sprintf("%.0f", x[whole])
  out
}

# The gene columns of msigdbr's data frames, in the order they are preferred
# when they name equally many columns of P.
msigdbr_gene_columns <- c("gene_symbol", "entrez_gene", "ensembl_gene")

# Whether `sets` is a data frame with msigdbr's columns: gs_name and a gene
# column.
is_msigdbr_frame <- function(sets) {
  is.data.frame(sets) && "gs_name" %in% names(sets) && any(msigdbr_gene_columns %in% names(sets))
}

# The sets of an msigdbr-shaped data frame: set = gs_name, gene = the gene
# column that `id` names (targets$frame_gene) or else the one whose values
# name the most of targets$names; one message says which columns were used.
# The description of a set is its first gs_description (or gs_exact_source).
msigdbr_sets <- function(df, targets) {
  candidates <- intersect(msigdbr_gene_columns, names(df))
  gene_column <- targets$frame_gene
  if (is.null(gene_column)) {
    hits <- vapply(candidates, function(column) {
      values <- unique(as.character(df[[column]]))
      if (is.null(targets$names)) 0L else sum(values %in% targets$names)
    }, 0L)
    gene_column <- candidates[which.max(hits)]
    how <- if (length(candidates) == 1L) "" else sprintf(" (of %s, the one that names the most of %s: %d genes)", paste(candidates, collapse = ", "), targets$where, max(hits))
  } else {
    how <- " (named by 'id')"
  }
  described <- intersect(c("gs_description", "gs_exact_source"), names(df))[1L]
  message(sprintf("'sets' read as msigdbr's columns: set = gs_name, gene = %s%s%s", gene_column, how,
                  if (is.na(described)) "" else sprintf(", description = %s", described)))
  set <- as.character(df$gs_name)
  gene <- df[[gene_column]]
  gene <- identifier_strings(gene)
  keep <- !is.na(set) & !is.na(gene) & nzchar(gene)
  levels <- unique(set[!is.na(set)])
  sets <- lapply(split(gene[keep], factor(set[keep], levels = levels)), unique)
  description <- rep(NA_character_, length(levels))
  if (!is.na(described)) {
    text <- as.character(df[[described]])
    first <- !is.na(set) & !duplicated(set)
    description <- text[first][match(levels, set[first])]
  }
  structure(sets, description = description)
}

# The sets of a data frame with one row per set and gene: the columns "set"
# and "gene" when it has them, else its first two columns. The genes are
# identifiers when they are matched to a column of attr(P, "genes").
gene_table_sets <- function(df, P, targets = gene_targets(P, NULL, df)) {
  columns <- if (all(c("set", "gene") %in% names(df))) c("set", "gene") else if (ncol(df) >= 2L) names(df)[1:2] else NULL
  if (is.null(columns)) stop("a data frame 'sets' must have a column of set names and a column of genes (named \"set\" and \"gene\", or its first two columns); got ", ncol(df), " column", if (ncol(df) == 1L) "" else "s", call. = FALSE)
  set <- as.character(df[[columns[1L]]])
  gene <- df[[columns[2L]]]
  numbers <- is.numeric(gene) && is.null(targets$id)
  if (numbers && digit_names(P)) stop_ambiguous_numbers(sprintf("the column \"%s\" of 'sets' holds numbers", columns[2L]), P,
                                                      sprintf("sets$%s <- as.character(sets$%s)", columns[2L], columns[2L]),
                                                      sprintf("sets$%s <- colnames(P)[sets$%s]", columns[2L], columns[2L]))
  if (!numbers) gene <- identifier_strings(gene)
  keep <- !is.na(set) & !is.na(gene) & (numbers | nzchar(gene))
  lapply(split(gene[keep], factor(set[keep], levels = unique(set[!is.na(set)]))), unique)
}

# The description of each of `count` sets from the attribute "description"
# of `source` (a collection or a list of sets): NA where there is none, or
# where it is empty.
set_descriptions <- function(source, count) {
  description <- attr(source, "description", exact = TRUE)
  if (!is.atomic(description) || length(description) != count) return(rep(NA_character_, count))
  description <- as.character(description)
  description[!is.na(description) & !nzchar(trimws(description))] <- NA_character_
  unname(description)
}

# Set names that differ: `labels` as they are, or an error naming the first
# repeated ones, or with `unique_names` the repeats renamed by make.unique()
# and a message.
unique_set_names <- function(labels, unique_names) {
  repeated <- unique(labels[duplicated(labels)])
  if (length(repeated) == 0L) return(labels)
  several <- sprintf("%d set name%s occur%s more than once", length(repeated), if (length(repeated) == 1L) "" else "s", if (length(repeated) == 1L) "s" else "")
  if (!unique_names) stop(sprintf("'sets' must name each set once, so that the rows of the table can be told apart; %s: %s; rename them, or pass unique_names = TRUE to number the repeats (make.unique())", several, describe(utils::head(repeated, 3L))), call. = FALSE)
  renamed <- make.unique(labels)
  message(sprintf("%s (%s); the repeats were renamed by make.unique(), e.g. \"%s\"", several, describe(utils::head(repeated, 3L)),
                  renamed[duplicated(labels)][1L]))
  renamed
}

# Whether P has column names made of digits (such as Entrez IDs), so that a
# number in a set could be either a column number or a name. Names that are
# the column numbers themselves leave no doubt.
digit_names <- function(P) {
  names <- colnames(P)
  !is.null(names) && any(grepl("^[0-9]+$", names)) && !identical(names, as.character(seq_len(ncol(P))))
}

stop_ambiguous_numbers <- function(what, P, as_names, as_numbers) {
  examples <- utils::head(grep("^[0-9]+$", colnames(P), value = TRUE), 3L)
  stop(what, ", but colnames(P) are identifiers made of digits (such as ", paste0("\"", examples, "\"", collapse = ", "),
       "), so a number could be a column number or such an identifier: for identifiers, pass them as strings (",
       as_names, "); for column numbers, as column names (", as_numbers, ")", call. = FALSE)
}

# Column indices of the genes of every set among the names of targets
# (colnames(P), or a column of attr(P, "genes"); see gene_targets()), with
# the count of each set's genes that P does not have; one message for all.
# A gene that names several columns (probes of one gene, by an identifier)
# stands for all of them; repeated column names are an error otherwise.
match_genes <- function(collection, P, targets = gene_targets(P, NULL, NULL)) {
  names_P <- targets$names
  if (is.null(names_P)) stop("'sets' names genes but 'P' has no column names to match them to: set colnames(P) to the genes of its columns", call. = FALSE)
  # one match over the genes of all sets, so the names are hashed once
  genes <- unlist(collection, use.names = FALSE)
  set_of <- rep.int(seq_along(collection), lengths(collection))
  repeated <- anyDuplicated(names_P) > 0L
  keys <- if (repeated) unique(names_P[!is.na(names_P)]) else names_P
  at <- match(genes, keys, nomatch = 0L)
  found <- at > 0L
  dropped <- stats::setNames(tabulate(set_of[!found], nbins = length(collection)), names(collection))
  if (!repeated) {
    indices <- lapply(split(at[found], factor(set_of[found], levels = seq_along(collection))), sort)
  } else {
    if (is.null(targets$id)) {
      dup <- unique(names_P[duplicated(names_P)])
      ambiguous <- intersect(genes, dup)
      if (length(ambiguous) > 0L) stop("'sets' names genes whose name occurs more than once in colnames(P): ", describe(ambiguous), call. = FALSE)
    }
    columns <- split(seq_along(names_P), factor(names_P, levels = keys))[at[found]]
    owner <- rep.int(set_of[found], lengths(columns))
    indices <- lapply(split(as.integer(unlist(columns, use.names = FALSE)), factor(owner, levels = seq_along(collection))), function(j) sort(unique(j)))
  }
  names(indices) <- names(collection)
  named <- unique(genes)
  if (length(named) > 0L && all(dropped == lengths(collection))) {
    stop(sprintf("none of the %d genes named in 'sets' is %s: 'sets' names genes such as %s, while %s are such as %s; name the genes with the identifiers of %s (symbols, Entrez or Ensembl IDs)%s",
                 length(named), if (is.null(targets$id)) "a column of 'P'" else sprintf("in %s", targets$where),
                 describe(utils::head(named, 3L)), targets$where, describe(utils::head(names_P, 3L)), targets$where,
                 if (is.null(targets$id)) ", or set colnames(P) to the identifiers of the collection" else ", or give 'id' another column"), call. = FALSE)
  }
  if (sum(dropped) > 0L) {
    missing <- unique(genes[!found])
    message(sprintf("%d of the %d genes named in 'sets' (%d distinct) are not %s and were dropped, from %d of the %d sets; the column 'dropped' counts them per set",
                    sum(dropped), sum(lengths(collection)), length(missing),
                    if (is.null(targets$id)) "columns of 'P'" else sprintf("in %s", targets$where),
                    sum(dropped > 0L), length(collection)))
  }
  list(indices = indices, dropped = unname(dropped))
}
