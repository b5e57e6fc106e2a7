# Bad sets, labels, gene-set files, adjacencies and arguments of
# corvel_sets(), read_gmt() and corvel_tdp_clusters(), each with the
# message that says what is wrong.

inputs_P <- local({
  ex <- Corvel::corvel_example
  treated <- ex$group == "treated"
  pvalues_signflip(ex$X[treated, 1:30] - ex$X[!treated, 1:30], B = 100, seed = 5)
})

# P whose columns are named by Entrez-like identifiers.
entrez_P <- function(P) {
  colnames(P) <- as.character(7000L + seq_len(ncol(P)))
  P
}

# Small files written byte for byte.
write_bytes <- function(bytes, ext = ".gmt") {
  path <- tempfile(fileext = ext)
  writeBin(bytes, path)
  path
}

# A gzipped GMT file of `n` sets of 30 genes, and its first half.
gzipped_gmt <- function(n) {
  path <- tempfile(fileext = ".gmt.gz")
  con <- gzfile(path, "w")
  writeLines(sprintf("set%d\tdescription\t%s", seq_len(n),
                     vapply(seq_len(n), function(i) paste0("G", (i * 31L + 0:29) %% 9973L, collapse = "\t"), "")), con)
  close(con)
  stored <- readBin(path, "raw", file.size(path))
  list(whole = path, cut = write_bytes(stored[seq_len(length(stored) %/% 2L)], ".gmt.gz"))
}

test_that("bad sets, labels and gene-set files are errors that say what is wrong", {
  P <- inputs_P
  E <- entrez_P(P)
  gmt <- system.file("extdata", "example_sets.gmt", package = "Corvel")
  missing_file <- file.path(tempdir(), "no-such-sets.gmt")
  gz <- gzipped_gmt(2000L)
  utf16 <- iconv("a\tdescription\tg1\n", "UTF-8", "UTF-16LE", toRaw = TRUE)[[1L]]
  files <- list(
    nul = write_bytes(c(charToRaw("a\td\tg1\nb\td\tg2"), as.raw(0L), charToRaw("g3\n"))),
    latin1 = write_bytes(c(charToRaw("a\td\tg1\nb\tcaf"), as.raw(0xe9), charToRaw("\tg2\n"))),
    utf16_bom = write_bytes(c(as.raw(c(0xff, 0xfe)), utf16)),
    utf16 = write_bytes(utf16),
    empty = write_bytes(raw(0)),
    blank = write_bytes(charToRaw("\n  \n\r\n")),
    name_tab = write_bytes(charToRaw("setB\tdescription\tg1\nsetA\t\n")),
    no_tab = write_bytes(charToRaw("setA g1 g2\n"))
  )
  empty_gz <- tempfile(fileext = ".gmt.gz")
  close(gzfile(empty_gz, "w"))
  on.exit(unlink(c(unlist(files), unlist(gz), empty_gz)))
  cases <- list(
    # numbers that could be column numbers or digit identifiers
    list(quote(corvel_sets(E, list(a = 1:5))),
         "in 'sets', set 1 (\"a\") holds numbers, but colnames(P) are identifiers made of digits (such as \"7001\", \"7002\", \"7003\"), so a number could be a column number or such an identifier: for identifiers, pass them as strings (as.character(s) for a set s)"),
    list(quote(corvel_sets(E, list(ok = "7001", which(E[1, ] < 0.2)))), "in 'sets', set 2 holds numbers"),
    list(quote(corvel_sets(E, data.frame(set = "a", entrez_gene = 7001:7005))),
         "the column \"entrez_gene\" of 'sets' holds numbers, but colnames(P) are identifiers made of digits"),
    # paths and collections
    list(quote(corvel_sets(P, missing_file)), sprintf("'sets' (\"%s\") does not exist", missing_file)),
    list(quote(corvel_sets(P, tempdir())), sprintf("'sets' (\"%s\") is a directory, not a GMT file", tempdir())),
    list(quote(read_gmt(tempdir())), sprintf("'file' (\"%s\") is a directory, not a GMT file", tempdir())),
    list(quote(corvel_sets(E, gmt)),
         "none of the 89 genes named in 'sets' is a column of 'P': 'sets' names genes such as \"v025\", \"v026\", \"v031\", while colnames(P) are such as \"7001\", \"7002\", \"7003\""),
    list(quote(corvel_sets(E, data.frame(set = c("a", "b"), gene = c("TP53", "EGFR")))), "none of the 2 genes named in 'sets' is a column of 'P'"),
    # GMT files that are not what they seem
    list(quote(read_gmt(gz$cut)), sprintf("'file' (\"%s\") is a gzip file cut short: its content stops in line", gz$cut)),
    list(quote(corvel_sets(P, gz$cut)), sprintf("'sets' (\"%s\") is a gzip file cut short", gz$cut)),
    list(quote(read_gmt(files$nul)), sprintf("'file' (\"%s\") holds a NUL byte in line 2", files$nul)),
    list(quote(read_gmt(files$latin1)), sprintf("'file' (\"%s\") is not UTF-8 text: line 2 holds bytes of another encoding (Latin-1 perhaps)", files$latin1)),
    list(quote(read_gmt(files$utf16_bom)), sprintf("'file' (\"%s\") is UTF-16 text", files$utf16_bom)),
    list(quote(read_gmt(files$utf16)), sprintf("'file' (\"%s\") seems to be UTF-16 text", files$utf16)),
    list(quote(read_gmt(files$empty)), sprintf("'file' (\"%s\") is empty", files$empty)),
    list(quote(read_gmt(empty_gz)), sprintf("'file' (\"%s\") is empty", empty_gz)),
    list(quote(read_gmt(files$blank)), sprintf("'file' (\"%s\") holds no gene set", files$blank)),
    list(quote(read_gmt(files$name_tab)), sprintf("'file' (\"%s\"), line 2: set \"setA\" has no genes and no description", files$name_tab)),
    list(quote(read_gmt(files$no_tab)), "line 1 has no tab between a set's name and its description"),
    # cluster labels
    list(quote(corvel_sets(P, rep(c(-1, 1, 2), 10))), "numeric cluster labels in 'sets' must be whole numbers of at least 1, with 0 or NA for no cluster; got -1"),
    list(quote(corvel_sets(P, rep(c(1.5, 1, 2.5), 10))), "numeric cluster labels in 'sets' must be whole numbers of at least 1, with 0 or NA for no cluster; got 1.5, 2.5"),
    list(quote(corvel_sets(P, rep(c(Inf, 1, 0), 10))), "got Inf"),
    # an array is described by its shape, not by its values
    list(quote(corvel_sets(P, array(1:240, c(6, 8, 5)))),
         "'sets' must be a list of sets or a vector of cluster labels (integer, character or factor); got an array of integer values, of dimensions 6 x 8 x 5"),
    # arguments that corvel_tdp_clusters() does not take
    list(quote(corvel_tdp_clusters(corvel_fit(P), thresh = 3, adjacency = as.list(c(2:30, 29L)))),
         "unknown argument in '...' (thresh): corvel_tdp_clusters() takes x, tdp, adjacency, budget, patience and threads"),
    # named as unknown even when its value does not exist
    list(quote(corvel_tdp_clusters(corvel_fit(P), thresh = no_such_object, adjacency = as.list(c(2:30, 29L)))),
         "unknown argument in '...' (thresh)")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
  }
  # the values of an array stay out of its description
  msg <- tryCatch(corvel_sets(P, array(1:240, c(6, 8, 5))), error = conditionMessage)
  expect_no_match(msg, "1, 2, 3")
})

test_that("a cut gzip file is reported at the line where its content stops, and whole ones are read", {
  gz <- gzipped_gmt(2000L)
  on.exit(unlink(unlist(gz)))
  msg <- tryCatch(read_gmt(gz$cut), error = conditionMessage)
  line <- as.integer(sub(".*stops in line ([0-9]+),.*", "\\1", msg))
  # R's own reader gives the lines up to the cut, the last one possibly short
  partial <- readLines(gz$cut, warn = FALSE)
  expect_true(line %in% c(length(partial), length(partial) + 1L), label = msg)
  expect_true(line > 1L && line < 2000L)
  whole <- read_gmt(gz$whole)
  expect_length(whole, 2000L)
  expect_identical(whole[["set7"]], paste0("G", (7L * 31L + 0:29) %% 9973L))
  # several gzip members in one file are one file's content, not a cut
  stored <- readBin(gz$whole, "raw", file.size(gz$whole))
  twice <- write_bytes(c(stored, stored), ".gmt.gz")
  on.exit(unlink(twice), add = TRUE)
  expect_length(read_gmt(twice), 4000L)
})

test_that("bad adjacencies are errors, in a child process since they reach the graph code", {
  skip_if_not_installed("Matrix")
  code <- '
    suppressMessages(library(Corvel))
    set.seed(1)
    P <- matrix(runif(6 * 20), 20, 6)
    fit <- corvel_fit(P)
    edges <- Matrix::sparseMatrix(i = c(1:5, 2:6), j = c(2:6, 1:5), x = 1, dims = c(6, 6))
    with_na <- edges
    with_na[2, 3] <- NA
    with_na[3, 2] <- NA
    cases <- list(
      list(quote(corvel_tdp_clusters(fit, adjacency = with_na)), "\'adjacency\': a matrix must not hold NA; got 2 NA entries in the sparse matrix"),
      list(quote(corvel_tdp_clusters(fit, adjacency = Matrix::Matrix(with_na))), "a matrix must not hold NA")
    )
    for (case in cases) {
      msg <- tryCatch({ eval(case[[1L]]); "no error" }, error = conditionMessage)
      writeLines(if (grepl(case[[2L]], msg, fixed = TRUE)) "ok" else paste("FAILED:", deparse(case[[1L]]), "gave", msg))
    }
  '
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_identical(trimws(out), c("ok", "ok"))
})
