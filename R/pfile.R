#' P-value matrices in a file
#'
#' A matrix of p-values can be written to a file row block by row block, so
#' that it is never whole in memory, and read back by row blocks. The
#' `pvalues_*()` functions write one with `backing = "path"`, and
#' [corvel_fit()] takes the file in place of the matrix. `corvel_pfile()`
#' opens such a file: it reads and checks the header, not the values.
#'
#' The file is a plain binary file that any language can read: a header,
#' then the B rows of P one after the other, each as m doubles (IEEE 754,
#' little-endian), so row b starts at byte `offset + (b - 1) * m * 8`. The
#' header is
#' \itemize{
#'   \item the 8 bytes `CORVEL-P`;
#'   \item five doubles, little-endian: the format's version (1), B, m,
#'     whether the columns have names (1 or 0), and `offset`, the byte at
#'     which the rows start (a multiple of 8);
#'   \item with names, the m column names, each in UTF-8 followed by a zero
#'     byte;
#'   \item zero bytes up to `offset`.
#' }
#' A file is written under a temporary name beside its path and renamed to
#' it once every row is written, so a file at the path is complete: a
#' write that fails (a full disk) is an error and leaves no file behind. A
#' file whose size is not the one its header gives is refused.
#'
#' @param path Path of the file.
#' @return An object of class `"corvel_pfile"`: a list with `path` (the
#'   absolute path), `B`, `m`, `names` (the column names or `NULL`) and
#'   `offset`. `dim()` gives `c(B, m)`, `colnames()` the names, and
#'   `as.matrix()` reads the whole matrix into memory.
#' @seealso [pvalues_signflip()], [corvel_fit()].
#' @examples
#' X <- corvel_example$X
#' path <- tempfile(fileext = ".corvelp")
#' P <- pvalues_signflip(X, B = 200, seed = 1)
#' write_pfile(P, path)
#' f <- corvel_pfile(path)
#' f
#' identical(as.matrix(f), P)
#' unlink(path)
#' @export
corvel_pfile <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) stop("'path' must be a single file path", call. = FALSE)
  if (!file.exists(path)) stop(sprintf("the P file '%s' does not exist", path), call. = FALSE)
  size <- file.size(path)
  con <- file(path, "rb")
  on.exit(close(con))
  magic <- readBin(con, "raw", n = 8L)
  if (length(magic) != 8L || !identical(rawToChar(magic), pfile_magic))
    stop(sprintf("'%s' is not a P file: it does not begin with the bytes \"%s\"", path, pfile_magic), call. = FALSE)
  head <- readBin(con, "double", n = 5L, size = 8L, endian = "little")
  if (length(head) != 5L) stop(sprintf("the P file '%s' ends inside its header", path), call. = FALSE)
  if (head[1L] != pfile_version) stop(sprintf("the P file '%s' is of version %s of the format; this version of Corvel reads version %d", path, format(head[1L]), pfile_version), call. = FALSE)
  B <- head[2L]
  m <- head[3L]
  offset <- head[5L]
  whole <- function(x, low) is.finite(x) && x >= low && x == floor(x) && x <= .Machine$integer.max
  if (!whole(B, 1) || !whole(m, 0) || !(head[4L] %in% c(0, 1)) || !whole(offset, pfile_head_bytes) || offset %% 8 != 0)
    stop(sprintf("the header of the P file '%s' is damaged: B = %s, m = %s, offset = %s", path, format(B), format(m), format(offset)), call. = FALSE)
  expected <- offset + B * m * 8
  if (size != expected)
    stop(sprintf("the P file '%s' holds %.0f bytes, but its header (B = %.0f, m = %.0f) needs %.0f: it is truncated or was not written to the end", path, size, B, m, expected), call. = FALSE)
  names <- NULL
  if (head[4L] == 1) {
    names <- readBin(con, "character", n = m)
    if (length(names) != m) stop(sprintf("the header of the P file '%s' is damaged: it holds %d of its %.0f column names", path, length(names), m), call. = FALSE)
    Encoding(names) <- "UTF-8"
  }
  structure(list(path = normalizePath(path), B = as.integer(B), m = as.integer(m), names = names, offset = offset),
            class = "corvel_pfile")
}

pfile_magic <- "CORVEL-P"
pfile_version <- 1
pfile_head_bytes <- 8 + 5 * 8

#' @rdname corvel_pfile
#' @param P A numeric matrix of p-values.
#' @param rows Number of rows written at a time.
#' @return `write_pfile()` returns the opened file (see `corvel_pfile()`),
#'   invisibly.
#' @export
write_pfile <- function(P, path, rows = 128L) {
  check_matrix(P)
  if (!is.character(path) || length(path) != 1L || is.na(path)) stop("'path' must be a single file path", call. = FALSE)
  sink <- pfile_sink(path)
  sink$start(nrow(P), ncol(P), colnames(P))
  for (first in seq(1L, nrow(P), by = rows)) {
    count <- min(rows, nrow(P) - first + 1L)
    block <- P[first - 1L + seq_len(count), , drop = FALSE]
    storage.mode(block) <- "double"
    sink$rows(first, count, function(M, row0) NULL, block)
  }
  invisible(sink$finish())
}

# The sink of fill_P() (see matrix_sink()) that writes the rows to a P
# file at `path`, batch after batch, under a temporary name renamed to the
# path once the last row is written. The batches are filled into one
# buffer, kept from batch to batch, and appended by the compiled code, so
# the sink holds one batch. An error on the way removes the temporary file.
# `rows()` also takes a block already filled.
pfile_sink <- function(path) {
  if (.Platform$endian != "little") stop("P files are written on little-endian machines only", call. = FALSE)
  part <- NULL
  m <- 0L
  B <- 0L
  written <- 0
  buffer <- NULL
  abandon <- function() {
    if (!is.null(part)) unlink(part)
    part <<- NULL
  }
  guarded <- function(what, expr) {
    tryCatch(withCallingHandlers(expr, warning = function(w) stop(conditionMessage(w), call. = FALSE)),
             error = function(e) {
               abandon()
               stop(sprintf("cannot write the P file '%s' (%s): %s", path, what, conditionMessage(e)), call. = FALSE)
             })
  }
  list(
    start = function(B_, m_, names) {
      B <<- B_
      m <<- m_
      dir <- dirname(path)
      if (!dir.exists(dir)) stop(sprintf("cannot write the P file '%s': its folder '%s' does not exist", path, dir), call. = FALSE)
      part <<- tempfile(paste0(".", basename(path), "."), tmpdir = dir, fileext = ".part")
      guarded("the header", {
        con <- file(part, "wb")
        on.exit(close(con))
        write_pfile_header(con, B, m, names)
      })
      written <<- 0
    },
    rows = function(first, count, fill, block = NULL) {
      guarded(sprintf("rows %d to %d", first, first + count - 1L), {
        if (is.null(block)) {
          if (is.null(buffer) || nrow(buffer) < count) buffer <<- .corvel_new_P(max(count, batch_rows), m, NULL)
          fill(buffer, 0L)
          block <- buffer
        }
        .corvel_append_rows(part, block, count)
      })
      written <<- written + count
    },
    abandon = abandon,
    finish = function() {
      guarded("its end", {
        if (written != B) stop(sprintf("%d of its %d rows were written", written, B))
        if (!file.rename(part, path)) stop("the file cannot be renamed from its temporary name ", part)
      })
      part <<- NULL
      corvel_pfile(path)
    }
  )
}

write_pfile_header <- function(con, B, m, names) {
  names_bytes <- if (is.null(names)) 0 else sum(nchar(enc2utf8(names), type = "bytes") + 1)
  offset <- ceiling((pfile_head_bytes + names_bytes) / 8) * 8
  writeBin(charToRaw(pfile_magic), con)
  writeBin(c(pfile_version, B, m, as.double(!is.null(names)), offset), con, size = 8L, endian = "little")
  if (!is.null(names)) writeBin(enc2utf8(as.character(names)), con)
  padding <- offset - pfile_head_bytes - names_bytes
  if (padding > 0) writeBin(raw(padding), con)
}

# Rows first .. first + count - 1 of a P file, as a count x m double matrix.
pfile_rows <- function(x, first, count) {
  con <- file(x$path, "rb")
  on.exit(close(con))
  seek(con, x$offset + (first - 1) * x$m * 8)
  values <- readBin(con, "double", n = count * x$m, size = 8L, endian = "little")
  if (length(values) != count * x$m) stop(sprintf("the P file '%s' ended before row %d: it changed since it was opened", x$path, first + count - 1L), call. = FALSE)
  block <- matrix(values, nrow = count, ncol = x$m, byrow = TRUE)
  if (!is.null(x$names)) colnames(block) <- x$names
  block
}

#' @export
dim.corvel_pfile <- function(x) c(x$B, x$m)

#' @export
dimnames.corvel_pfile <- function(x) list(NULL, x$names)

#' @export
as.matrix.corvel_pfile <- function(x, ...) pfile_rows(x, 1L, x$B)

#' @export
print.corvel_pfile <- function(x, ...) {
  cat(sprintf("P file of %d rows (the observed p-values and %d copies) and %d columns%s, %s of values: %s\n",
              x$B, x$B - 1L, x$m, if (is.null(x$names)) "" else " with names",
              format(structure(8 * x$B * x$m, class = "object_size"), units = "auto"), x$path))
  invisible(x)
}

# The fit of a P file (see corvel_fit()), arguments checked: "double" reads
# the matrix whole; "single" builds the compact store from the file's rows,
# a batch at a time, read by the rows the store is written by.
pfile_fit <- function(f, family, delta, alpha, threads, precision) {
  if (floor(f$B * alpha) < 1) stop(few_rows_message(f$B, alpha), call. = FALSE)
  if (precision == "double") {
    P <- as.matrix(f)
    if (!is.null(f$statistic)) attr(P, "statistic") <- f$statistic
    if (!is.null(f$genes)) attr(P, "genes") <- f$genes
    return(new_fit(P, family, delta, alpha, threads))
  }
  rows <- .corvel_new_rows(f$B, f$m)
  for (first in seq(1L, f$B, by = batch_rows)) {
    block <- pfile_rows(f, first, min(batch_rows, f$B - first + 1L))
    tryCatch(.corvel_compact_rows(block, rows, first - 1L, threads), error = function(e) {
      check_values(block)
      stop(e)
    })
  }
  if (!is.null(f$names)) rows$names <- f$names
  rows$statistic <- f$statistic
  rows$genes <- f$genes
  new_compact_fit(rows, f$B, f$m, family, delta, alpha, threads)
}
