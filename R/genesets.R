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

# A gene-set collection in `sets` as a named list of character vectors of
# genes: a GMT file path, a data frame of sets and genes, or a
# GeneSetCollection. NULL for anything else, which set_indices() takes. A
# single string is a path unless it can be the one label of a P of one
# column; a data frame's numbers are column numbers, returned as numbers
# for set_indices(), as in a list of sets.
gene_collection <- function(sets, P) {
  if (is.character(sets) && length(sets) == 1L && !is.na(sets) && (ncol(P) != 1L || file.exists(sets))) return(gmt_sets(sets, "sets"))
  if (is.data.frame(sets)) return(gene_table_sets(sets, P))
  if (inherits(sets, "GeneSetCollection")) {
    if (!requireNamespace("GSEABase", quietly = TRUE)) stop("'sets' is a GeneSetCollection, which needs the package GSEABase to be read; install it, or pass the sets as a named list of genes", call. = FALSE)
    return(lapply(GSEABase::geneIds(sets), function(g) unique(as.character(g))))
  }
  NULL
}

# The sets of a data frame with one row per set and gene: the columns "set"
# and "gene" when it has them, else its first two columns.
gene_table_sets <- function(df, P) {
  columns <- if (all(c("set", "gene") %in% names(df))) c("set", "gene") else if (ncol(df) >= 2L) names(df)[1:2] else NULL
  if (is.null(columns)) stop("a data frame 'sets' must have a column of set names and a column of genes (named \"set\" and \"gene\", or its first two columns); got ", ncol(df), " column", if (ncol(df) == 1L) "" else "s", call. = FALSE)
  set <- as.character(df[[columns[1L]]])
  gene <- df[[columns[2L]]]
  numbers <- is.numeric(gene)
  if (numbers && digit_names(P)) stop_ambiguous_numbers(sprintf("the column \"%s\" of 'sets' holds numbers", columns[2L]), P,
                                                      sprintf("sets$%s <- as.character(sets$%s)", columns[2L], columns[2L]),
                                                      sprintf("sets$%s <- colnames(P)[sets$%s]", columns[2L], columns[2L]))
  if (!numbers) gene <- as.character(gene)
  keep <- !is.na(set) & !is.na(gene) & (numbers | nzchar(gene))
  lapply(split(gene[keep], factor(set[keep], levels = unique(set[!is.na(set)]))), unique)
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

# Column indices of the genes of every set among the column names of P, with
# the count of each set's genes that P does not have; one message for all.
match_genes <- function(collection, P) {
  if (is.null(colnames(P))) stop("'sets' names genes but 'P' has no column names to match them to: set colnames(P) to the genes of its columns", call. = FALSE)
  dup <- unique(colnames(P)[duplicated(colnames(P))])
  # one match over the genes of all sets, so colnames(P) is hashed once
  genes <- unlist(collection, use.names = FALSE)
  set_of <- rep.int(seq_along(collection), lengths(collection))
  at <- match(genes, colnames(P), nomatch = 0L)
  found <- at > 0L
  dropped <- stats::setNames(tabulate(set_of[!found], nbins = length(collection)), names(collection))
  indices <- lapply(split(at[found], factor(set_of[found], levels = seq_along(collection))), sort)
  names(indices) <- names(collection)
  ambiguous <- intersect(genes, dup)
  if (length(ambiguous) > 0L) stop("'sets' names genes whose name occurs more than once in colnames(P): ", describe(ambiguous), call. = FALSE)
  named <- unique(unlist(collection, use.names = FALSE))
  if (length(named) > 0L && all(dropped == lengths(collection))) {
    stop(sprintf("none of the %d genes named in 'sets' is a column of 'P': 'sets' names genes such as %s, while colnames(P) are such as %s; name the genes with the identifiers of colnames(P) (symbols, Entrez or Ensembl IDs), or set colnames(P) to the identifiers of the collection",
                 length(named), describe(utils::head(named, 3L)), describe(utils::head(colnames(P), 3L))), call. = FALSE)
  }
  if (sum(dropped) > 0L) {
    missing <- unique(genes[!found])
    message(sprintf("%d of the %d genes named in 'sets' (%d distinct) are not columns of 'P' and were dropped, from %d of the %d sets; the column 'dropped' counts them per set",
                    sum(dropped), sum(lengths(collection)), length(missing), sum(dropped > 0L), length(collection)))
  }
  list(indices = indices, dropped = unname(dropped))
}
