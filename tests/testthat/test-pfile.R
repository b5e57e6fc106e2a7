# P files: written by row blocks, read back as written, refused when damaged.

small_P <- function(B = 7L, m = 5L, names = TRUE) {
  set.seed(B * m)
  P <- matrix(runif(B * m), B, m)
  special <- c(0, 1, .Machine$double.xmin / 4)
  P[seq_len(min(length(special), length(P)))] <- special[seq_len(min(length(special), length(P)))]
  if (names) colnames(P) <- c("\u00e9t\u00e9", paste0("g", seq_len(m - 1L)))
  P
}

test_that("a P file gives back the matrix written, by rows and whole", {
  for (shape in list(c(7L, 5L), c(1L, 3L), c(300L, 4L), c(4L, 0L))) {
    for (named in c(TRUE, FALSE)) {
      if (shape[2L] == 0L && named) next
      P <- small_P(shape[1L], shape[2L], named)
      path <- tempfile(fileext = ".corvelp")
      f <- write_pfile(P, path, rows = 3L)
      expect_identical(dim(f), dim(P))
      expect_identical(as.matrix(f), P)
      expect_identical(as.matrix(corvel_pfile(path)), P)
      if (shape[1L] >= 4L) expect_identical(Corvel:::pfile_rows(f, 2L, 3L), P[2:4, , drop = FALSE])
      expect_identical(list.files(dirname(path), pattern = "\\.part$"), character(0))
      unlink(path)
    }
  }
})

test_that("the file is the documented layout: header, then rows of little-endian doubles", {
  P <- small_P(3L, 2L, names = FALSE)
  path <- tempfile()
  write_pfile(P, path)
  con <- file(path, "rb")
  expect_identical(rawToChar(readBin(con, "raw", 8L)), "CORVEL-P")
  head <- readBin(con, "double", 5L, size = 8L, endian = "little")
  expect_identical(head, c(1, 3, 2, 0, 48))
  expect_identical(readBin(con, "double", 6L, size = 8L, endian = "little"), as.vector(t(P)))
  close(con)
  unlink(path)
})

test_that("damaged, foreign and truncated files are refused with their reason", {
  P <- small_P()
  good <- tempfile()
  write_pfile(P, good)
  size <- file.size(good)
  bytes <- readBin(good, "raw", size)
  variant <- function(change) {
    path <- tempfile()
    writeBin(change(bytes), path)
    path
  }
  double_at <- function(b, k, value) {
    b[8L + (k - 1L) * 8L + 1:8] <- writeBin(value, raw(), size = 8L, endian = "little")
    b
  }
  cases <- list(
    list(variant(function(b) b[-length(b)]), sprintf("holds %d bytes, but its header \\(B = 7, m = 5\\) needs %d: it is truncated", size - 1, size)),
    list(variant(function(b) c(b, as.raw(0))), sprintf("holds %d bytes", size + 1)),
    list(variant(function(b) { b[1L] <- charToRaw("X"); b }), "is not a P file"),
    list(variant(function(b) b[1:20]), "ends inside its header"),
    list(variant(function(b) double_at(b, 1L, 2)), "is of version 2 of the format"),
    list(variant(function(b) double_at(b, 2L, 7.5)), "header of the P file .* is damaged: B = 7.5"),
    list(variant(function(b) double_at(b, 3L, 6)), sprintf("needs %d", size + 7 * 8)),
    list(tempfile(), "does not exist")
  )
  for (case in cases) expect_error(corvel_pfile(case[[1L]]), case[[2L]])
  expect_error(corvel_pfile(NA_character_), "'path' must be a single file path")
})

test_that("a failed write is an error and leaves no file, complete or partial", {
  if (file.exists("/dev/full"))
    expect_error(Corvel:::.corvel_append_rows("/dev/full", matrix(0.5, 300L, 400L), 300L), "No space left on device")
  dir <- tempfile()
  dir.create(dir)
  path <- file.path(dir, "P.corvelp")
  left <- function() list.files(dir, all.files = TRUE, no.. = TRUE)
  failing <- Corvel:::pfile_sink(path)
  failing$start(5L, 4L, NULL)
  failing$rows(1L, 1L, function(M, row0) NULL)
  expect_error(failing$rows(2L, 4L, function(M, row0) stop("the fill failed")),
               "cannot write the P file '.*P.corvelp' \\(rows 2 to 5\\): the fill failed")
  expect_identical(left(), character(0))
  short <- Corvel:::pfile_sink(path)
  short$start(3L, 2L, NULL)
  short$rows(1L, 2L, NULL, block = matrix(0.5, 2L, 2L))
  expect_error(short$finish(), "2 of its 3 rows were written")
  expect_identical(left(), character(0))
  expect_error(write_pfile(small_P(), file.path(dir, "no", "P")), "its folder .* does not exist")
})

test_that("a fit of a P file is the fit of the matrix it holds, in either precision", {
  set.seed(3)
  X <- matrix(rnorm(15 * 60), 15)
  X[, 1:12] <- X[, 1:12] + 1
  colnames(X) <- sprintf("g%02d", 1:60)
  path <- tempfile(fileext = ".corvelp")
  on.exit(unlink(path))
  f <- pvalues_signflip(X, B = 300, seed = 2, backing = path)
  P <- pvalues_signflip(X, B = 300, seed = 2)
  sets <- list(first = 1:12, mixed = 6:30, rest = 31:60)
  for (precision in c("double", "single")) {
    from_file <- corvel_fit(f, precision = precision)
    from_matrix <- corvel_fit(P, precision = precision)
    table <- function(fit) {
      x <- corvel_sets(fit, sets, progress = FALSE)
      x$seconds <- NULL
      x
    }
    expect_identical(table(from_file), table(from_matrix), label = precision)
    expect_identical(observed_statistic(from_file), observed_statistic(P))
  }
  bad <- P
  bad[7, 3] <- NaN
  write_pfile(bad, path)
  expect_error(corvel_fit(corvel_pfile(path), precision = "single"), "NaN|NA")
  expect_error(corvel_fit(f, alpha = 0.001), "rows")
})
