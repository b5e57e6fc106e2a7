# Gene sets as collections hold them: GMT files, data frames of set and
# gene, matched to the column names of P.

test_that("a GMT file is read with its blank lines, Windows line ends, duplicates and empty sets", {
  file <- tempfile(fileext = ".gmt")
  on.exit(unlink(file))
  writeBin(charToRaw(paste0("first\tthe first\tg1\tg2\tg2\t\tg3\r\n", "\r\n",
                            "empty\tno genes\r\n", "   \n", "second\t\tg3\tunmeasured\r\n")), file)
  sets <- read_gmt(file)
  expect_identical(unclass(sets)[1:3], list(first = c("g1", "g2", "g3"), empty = character(0),
                                          second = c("g3", "unmeasured")))
  expect_identical(attr(sets, "description"), c("the first", "no genes", ""))
  bad <- tempfile()
  writeLines(c("name\tdescription\tg1", "no tab here"), bad)
  expect_error(read_gmt(bad), "line 2 has no tab")
  expect_error(read_gmt(file.path(tempdir(), "absent.gmt")), "absent.gmt\") does not exist")
})

test_that("a GMT file reads the same gzipped, with a byte-order mark and with UTF-8 names", {
  text <- "first\tthe first\tg1\tg\u00e9ne\nempty\t\t\n"
  plain <- tempfile(fileext = ".gmt")
  marked <- tempfile(fileext = ".gmt")
  zipped <- tempfile(fileext = ".gmt.gz")
  on.exit(unlink(c(plain, marked, zipped)))
  bytes <- charToRaw(enc2utf8(text))
  writeBin(bytes, plain)
  writeBin(c(as.raw(c(0xef, 0xbb, 0xbf)), bytes), marked)
  con <- gzfile(zipped, "wb")
  writeBin(bytes, con)
  close(con)
  sets <- read_gmt(plain)
  expect_identical(unclass(sets)[1:2], list(first = c("g1", "g\u00e9ne"), empty = character(0)))
  expect_identical(read_gmt(marked), sets)
  expect_identical(read_gmt(zipped), sets)
})

test_that("collections in corvel_sets() drop unmeasured genes with one message and keep empty sets", {
  X <- corvel_example$X
  treated <- corvel_example$group == "treated"
  P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 200, seed = 1)
  gmt <- system.file("extdata", "example_sets.gmt", package = "Corvel")
  genes <- read_gmt(gmt)
  expect_message(table <- corvel_sets(P, gmt, sort = "none"), "5 of the .* genes named in 'sets' \\(5 distinct\\) are not columns of 'P' and were dropped, from 3 of the 6 sets")
  expect_identical(table$set, names(genes))
  expect_identical(table$dropped, c(1L, 0L, 2L, 0L, 0L, 2L))
  expect_identical(table$size, lengths(genes, use.names = FALSE) - table$dropped)
  empty <- table[table$set == "unmeasured_only", ]
  expect_identical(c(empty$size, empty$TD), c(0L, 0L))
  expect_true(is.na(empty$TDP))
  # the measured genes of each set give the bounds of the same set by name
  measured <- lapply(genes[1:5], intersect, colnames(P))
  by_name <- corvel_sets(P, measured, sort = "none")
  expect_identical(table$TD[1:5], by_name$TD)
  # a data frame of set and gene, in either column layout
  long <- data.frame(gene = unlist(genes, use.names = FALSE), set = rep(names(genes), lengths(genes)))
  expect_message(from_df <- corvel_sets(P, long, sort = "none"), "were dropped")
  expect_identical(from_df[, c("set", "size", "TD", "dropped")], table[, c("set", "size", "TD", "dropped")])
  expect_message(two_cols <- corvel_sets(P, stats::setNames(long[, c("set", "gene")], c("term", "id")), sort = "none"), "were dropped")
  expect_identical(two_cols$TD, table$TD)
  expect_silent(corvel_sets(P, long[long$gene %in% colnames(P), ]))
  expect_error(corvel_sets(unname(P), gmt), "'P' has no column names")
  expect_error(corvel_sets(P, data.frame(set = "a")), "must have a column of set names and a column of genes")
})

test_that("a GeneSetCollection gives the sets of its GMT file", {
  skip_if_not_installed("GSEABase")
  X <- corvel_example$X
  treated <- corvel_example$group == "treated"
  P <- pvalues_signflip(X[treated, ] - X[!treated, ], B = 200, seed = 1)
  gmt <- system.file("extdata", "example_sets.gmt", package = "Corvel")
  genes <- read_gmt(gmt)
  collection <- GSEABase::GeneSetCollection(lapply(names(genes), function(name)
    GSEABase::GeneSet(genes[[name]], setName = name)))
  expect_message(table <- corvel_sets(P, collection), "were dropped")
  expect_identical(table[, c("set", "size", "TD", "dropped")],
                   suppressMessages(corvel_sets(P, gmt))[, c("set", "size", "TD", "dropped")])
})
