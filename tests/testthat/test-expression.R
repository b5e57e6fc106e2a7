# Expression data in: SummarizedExperiment and ExpressionSet objects and
# genes x samples matrices give the P of the transposed matrix, which keeps
# the observed statistics and the genes' annotations; gene sets matched by
# an annotation column, collapsed probes, msigdbr-shaped frames and repeated
# set names.

# 12 probes of 8 genes over 10 samples (genes in rows): probes 1-2 of
# gene 101, 3-4 of 102, 5-6 of 103, probe 7 with no gene, the others alone.
# Probe 2 spreads more than probe 1, and probe 5 more than probe 6; probes
# 3 and 4 spread equally (a tie, which keeps probe 3).
expression_fixture <- function() {
  set.seed(11)
  E <- matrix(rnorm(12 * 10), 12, 10, dimnames = list(sprintf("probe%02d", 1:12), sprintf("s%02d", 1:10)))
  E[1:6, 6:10] <- E[1:6, 6:10] + 2.5
  E[2, ] <- 3 * E[1, ] + 1
  E[4, ] <- rev(E[3, ])
  E[6, ] <- 0.5 * E[5, ]
  genes <- data.frame(ENTREZID = c("101", "101", "102", "102", "103", "103", NA, "104", "105", "106", "107", "108"),
                      SYMBOL = c("A1", "A1", "B2", "B2", "C3", "C3", NA, "D4", "E5", "F6", "G7", "H8"),
                      row.names = rownames(E), stringsAsFactors = FALSE)
  samples <- data.frame(group = rep(c("ctrl", "case"), each = 5), age = c(31, 45, 52, 38, 60, 41, 57, 35, 49, 44),
                        row.names = colnames(E), stringsAsFactors = FALSE)
  list(E = E, genes = genes, samples = samples)
}

make_se <- function(fx) {
  SummarizedExperiment::SummarizedExperiment(assays = list(counts = round(2^fx$E), logexprs = fx$E),
                                             rowData = fx$genes, colData = fx$samples)
}

make_eset <- function(fx) {
  Biobase::ExpressionSet(fx$E, phenoData = Biobase::AnnotatedDataFrame(fx$samples),
                         featureData = Biobase::AnnotatedDataFrame(fx$genes))
}

without_genes <- function(P) {
  attr(P, "genes") <- NULL
  P
}

test_that("an object or a genes x samples matrix gives the P of the transposed matrix, with its annotations", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("Biobase")
  fx <- expression_fixture()
  X <- t(fx$E)
  objects <- list(se = list(make_se(fx), "logexprs"), se_by_number = list(make_se(fx), 2L), eset = list(make_eset(fx), NULL))
  for (name in names(objects)) {
    object <- objects[[name]][[1L]]
    assay <- objects[[name]][[2L]]
    made <- list(
      signflip = list(pvalues_signflip(object, B = 40, seed = 1, assay = assay), pvalues_signflip(X, B = 40, seed = 1)),
      permutation = list(pvalues_permutation(object, "group", B = 40, seed = 2, assay = assay),
                         pvalues_permutation(X, fx$samples$group, B = 40, seed = 2)),
      lm = list(pvalues_lm(object, ~ group + age, "groupctrl", B = 40, seed = 3, assay = assay),
                pvalues_lm(X, fx$samples, "groupctrl", formula = ~ group + age, B = 40, seed = 3)))
    for (test in names(made)) {
      label <- paste(name, test)
      expect_identical(without_genes(made[[test]][[1L]]), made[[test]][[2L]], label = label)
      genes <- attr(made[[test]][[1L]], "genes")
      expect_identical(rownames(genes), colnames(made[[test]][[2L]]), label = label)
      expect_identical(genes$ENTREZID, fx$genes$ENTREZID, label = label)
    }
  }
  # the first assay by default; the matrix turned with genes_in_rows
  expect_false(isTRUE(all.equal(pvalues_signflip(make_se(fx), B = 20, seed = 1)[1, ],
                                pvalues_signflip(X, B = 20, seed = 1)[1, ])))
  expect_identical(pvalues_permutation(fx$E, fx$samples$group, B = 40, seed = 2, genes_in_rows = TRUE),
                   pvalues_permutation(X, fx$samples$group, B = 40, seed = 2))
  expect_identical(pvalues_lm(as.data.frame(fx$E), fx$samples, 2, formula = ~ group, B = 30, seed = 4,
                              genes_in_rows = TRUE),
                   pvalues_lm(X, fx$samples, 2, formula = ~ group, B = 30, seed = 4))
})

test_that("P keeps the observed statistics of row 1, and its fit keeps them with the annotations", {
  skip_if_not_installed("SummarizedExperiment")
  fx <- expression_fixture()
  X <- t(fx$E)
  ctrl <- fx$samples$group == "ctrl"
  one_sample <- apply(X, 2L, function(x) t.test(x)$statistic)
  two_sample <- apply(X, 2L, function(x) t.test(x[ctrl], x[!ctrl], var.equal = TRUE)$statistic)
  with_age <- apply(X, 2L, function(x) summary(lm(x ~ fx$samples$group + fx$samples$age))$coefficients[2L, 3L])
  expect_equal(observed_statistic(pvalues_signflip(X, B = 20, seed = 1)), one_sample, tolerance = 1e-10)
  # the first group is "case", the smaller value: case minus control
  expect_equal(observed_statistic(pvalues_permutation(X, fx$samples$group, B = 20, seed = 1)), -two_sample,
               tolerance = 1e-10)
  P <- pvalues_lm(make_se(fx), ~ group + age, "groupctrl", B = 20, seed = 1, assay = "logexprs",
                  alternative = "greater")
  expect_equal(observed_statistic(P), with_age, tolerance = 1e-10)
  fit <- corvel_fit(P)
  expect_identical(observed_statistic(fit), observed_statistic(P))
  expect_identical(attr(fit$P, "genes"), attr(P, "genes"))
  expect_error(observed_statistic(unclass(P)[1:3]), "'P' must be a matrix made by pvalues_signflip()")
})

test_that("the moderated statistics that P keeps are those of the usual empirical-Bayes fit", {
  skip_if_not_installed("limma")
  skip_if_not_installed("Biobase")
  fx <- expression_fixture()
  P <- pvalues_lm(make_eset(fx), ~ group + age, "groupctrl", B = 20, seed = 1, statistic = "moderated")
  eb <- limma::eBayes(limma::lmFit(fx$E, model.matrix(~ group + age, fx$samples)))
  expect_equal(observed_statistic(P), eb$t[, "groupctrl"], tolerance = 1e-8)
  expect_equal(P[1, ], eb$p.value[, "groupctrl"], tolerance = 1e-8)
  Pg <- pvalues_permutation(make_eset(fx), "group", B = 20, seed = 1, statistic = "moderated")
  eb <- limma::eBayes(limma::lmFit(fx$E, model.matrix(~ group, fx$samples)))
  # the first group is "case", the second column of that model is "groupctrl"
  expect_equal(observed_statistic(Pg), -eb$t[, "groupctrl"], tolerance = 1e-8)
})

test_that("collapse = \"max_iqr\" keeps the most variable probe of each gene, the first of a tie", {
  skip_if_not_installed("SummarizedExperiment")
  fx <- expression_fixture()
  se <- make_se(fx)
  expect_message(P <- pvalues_signflip(se, B = 30, seed = 2, assay = "logexprs", collapse = "max_iqr", id = "ENTREZID"),
                 "1 of the 12 probes have no identifier")
  kept <- c(2L, 3L, 5L, 8:12)
  spread <- apply(fx$E, 1L, IQR)
  expect_gt(spread[2], spread[1])
  expect_identical(spread[[3]], spread[[4]])
  expect_gt(spread[5], spread[6])
  expect_identical(colnames(P), fx$genes$ENTREZID[kept])
  expect_identical(rownames(attr(P, "genes")), rownames(fx$E)[kept])
  expected <- t(fx$E[kept, ])
  colnames(expected) <- fx$genes$ENTREZID[kept]
  expect_identical(without_genes(P), pvalues_signflip(expected, B = 30, seed = 2))
  # by the probes' names when no id is given: a matrix with repeated names
  E <- fx$E[1:6, ]
  rownames(E) <- fx$genes$SYMBOL[1:6]
  Pm <- pvalues_signflip(E, B = 30, seed = 2, genes_in_rows = TRUE, collapse = "max_iqr")
  expect_identical(colnames(Pm), c("A1", "B2", "C3"))
  expect_identical(Pm[1, ], setNames(P[1, 1:3], c("A1", "B2", "C3")))
  expect_null(attr(Pm, "genes"))
})

test_that("gene sets match an annotation column with id =, each probe of a gene a hypothesis", {
  skip_if_not_installed("SummarizedExperiment")
  fx <- expression_fixture()
  P <- pvalues_permutation(make_se(fx), "group", B = 60, seed = 5, assay = "logexprs")
  sets <- list(first = c("101", "102", "103"), two = c(104, 105), unmeasured = c("101", "999"))
  expect_message(by_id <- corvel_sets(P, sets, id = "ENTREZID", sort = "none"), "1 of the 7 genes named in 'sets' \\(1 distinct\\) are not in the column \"ENTREZID\"")
  by_index <- corvel_sets(P, list(first = 1:6, two = 8:9, unmeasured = 1:2), sort = "none")
  expect_identical(by_id$size, c(6L, 2L, 2L))
  expect_identical(by_id[c("set", "size", "TD", "TDP", "exact")], by_index[c("set", "size", "TD", "TDP", "exact")])
  expect_gt(by_id$TD[1], 0)
  expect_identical(by_id$dropped, c(0L, 0L, 1L))
  # the same through a fit, by symbol, from a GMT file
  gmt <- tempfile(fileext = ".gmt")
  on.exit(unlink(gmt))
  writeLines(c("first\tgenes A to C\tA1\tB2\tC3", "two\t\tD4\tE5"), gmt)
  table <- corvel_sets(corvel_fit(P), gmt, id = "SYMBOL", sort = "none")
  expect_identical(table[c("set", "size", "TD")], by_index[1:2, c("set", "size", "TD")])
  expect_identical(attr(Corvel:::sets_of(gmt, P, "SYMBOL")$indices, "description"), c("genes A to C", NA))
})

# The value of expr and the messages it gave.
with_messages <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr, message = function(m) {
    messages <<- c(messages, sub("\n$", "", conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = messages)
}

test_that("msigdbr-shaped frames are read by their columns, with one message, and keep their descriptions", {
  skip_if_not_installed("SummarizedExperiment")
  fx <- expression_fixture()
  P <- pvalues_permutation(make_se(fx), "group", B = 60, seed = 5, assay = "logexprs")
  frame <- data.frame(gs_cat = "H", gs_subcat = "", gs_name = rep(c("HALLMARK_A", "HALLMARK_B"), c(4, 2)),
                      gs_exact_source = "src", gs_description = rep(c("the first set", "the second"), c(4, 2)),
                      gene_symbol = c("A1", "B2", "C3", "ZZ9", "D4", "E5"), entrez_gene = c(101L, 102L, 103L, 999L, 104L, 105L),
                      stringsAsFactors = FALSE)
  # the gene column is the one that names the most of the matched identifiers
  by_symbol <- with_messages(Corvel:::sets_of(frame, P, "SYMBOL"))
  expect_identical(by_symbol$messages[1], "'sets' read as msigdbr's columns: set = gs_name, gene = gene_symbol (of gene_symbol, entrez_gene, the one that names the most of the column \"SYMBOL\" of attr(P, \"genes\"): 5 genes), description = gs_description")
  expect_length(grep("msigdbr", by_symbol$messages), 1L)
  expect_identical(unclass(by_symbol$value$indices)[1:2], list(HALLMARK_A = 1:6, HALLMARK_B = 8:9))
  expect_identical(attr(by_symbol$value$indices, "description"), c("the first set", "the second"))
  by_entrez <- with_messages(Corvel:::sets_of(frame, P, "ENTREZID"))
  expect_match(by_entrez$messages[1], "gene = entrez_gene (of gene_symbol, entrez_gene", fixed = TRUE)
  expect_identical(by_entrez$value$indices, by_symbol$value$indices)
  # id may name the frame's gene column itself, matched to colnames(P)
  Pc <- P[, c(1, 3, 5, 8, 9)]
  colnames(Pc) <- c("A1", "B2", "C3", "D4", "E5")
  named <- with_messages(Corvel:::sets_of(frame, Pc, "gene_symbol"))
  expect_match(named$messages[1], "gene = gene_symbol (named by 'id'), description = gs_description", fixed = TRUE)
  expect_identical(lapply(named$value$indices, identity), list(HALLMARK_A = 1:3, HALLMARK_B = 4:5))
  # without a description column, NA
  plain <- with_messages(Corvel:::sets_of(frame[c("gs_name", "entrez_gene")], P, "ENTREZID"))
  expect_identical(attr(plain$value$indices, "description"), c(NA_character_, NA_character_))
})

test_that("repeated set names are an error, or numbered with unique_names = TRUE", {
  P <- pvalues_signflip(corvel_example$X[1:10, ], B = 40, seed = 1)
  sets <- list(up = 1:5, down = 6:9, up = 10:12)
  expect_message(table <- corvel_sets(P, sets, unique_names = TRUE),
                 "1 set name occurs more than once (\"up\"); the repeats were renamed by make.unique(), e.g. \"up.1\"", fixed = TRUE)
  expect_identical(table$set, c("up", "down", "up.1"))
  expect_identical(table$TD, corvel_sets(P, unname(sets))$TD)
  gmt <- tempfile(fileext = ".gmt")
  on.exit(unlink(gmt))
  writeLines(c(paste("dup\tone", paste(colnames(P)[1:3], collapse = "\t"), sep = "\t"),
               paste("dup\ttwo", colnames(P)[4], sep = "\t")), gmt)
  parsed <- suppressMessages(Corvel:::sets_of(gmt, P, unique_names = TRUE))
  expect_identical(names(parsed$indices), c("dup", "dup.1"))
  expect_identical(attr(parsed$indices, "description"), c("one", "two"))
})

test_that("bad expression input and transposed matrices stop with a message saying what to do", {
  skip_if_not_installed("SummarizedExperiment")
  fx <- expression_fixture()
  se <- make_se(fx)
  E <- fx$E
  g <- fx$samples$group
  P <- pvalues_signflip(t(E), B = 20, seed = 1)
  P_se <- pvalues_signflip(se, B = 20, seed = 1)
  cases <- list(
    list(quote(pvalues_permutation(E, g)), "'groups' must have one entry per row of 'X' (12); got length 10; it matches the number of columns of 'X' instead: if the samples are the columns of 'X' (genes in rows, as Bioconductor keeps them), pass t(X) or genes_in_rows = TRUE"),
    list(quote(pvalues_lm(E, fx$samples, 2, formula = ~ group)), "'design' must have one row per row of 'X' (12); got 10 rows; it matches the number of columns of 'X' instead: if the samples are the columns of 'X' (genes in rows, as Bioconductor keeps them), pass t(X) or genes_in_rows = TRUE"),
    list(quote(pvalues_lm(E, model.matrix(~ group, fx$samples), 2)), "'design' must have one row per row of 'X' (12); got 10 rows; it matches the number of columns of 'X' instead"),
    list(quote(pvalues_lm(t(E), cbind(1, 1:10), 2, blocks = rep(1:2, 6))), "'blocks' must have one entry per row of 'X' (10); got length 12; it matches the number of columns of 'X' instead"),
    list(quote(pvalues_permutation(t(E), g, genes_in_rows = TRUE)), "'groups' must have one entry per row of 'X' (12); got length 10; it matches the number of genes of 'X' instead: with genes_in_rows = TRUE the columns of 'X' are the samples; if its rows are, leave genes_in_rows out"),
    list(quote(pvalues_permutation(E, "group", genes_in_rows = TRUE)), "'groups' is the single name \"group\", which would name a column of the sample data of a SummarizedExperiment or ExpressionSet; for a matrix 'X', give the group of each subject"),
    list(quote(pvalues_permutation(se, "condition")), "'groups' must name a column of the sample data of 'X' (colData() or pData()): \"group\", \"age\"; got \"condition\""),
    list(quote(pvalues_lm(se, ~ group, 2, blocks = "site")), "'blocks' must name a column of the sample data of 'X' (colData() or pData()): \"group\", \"age\"; got \"site\""),
    list(quote(pvalues_lm(E, ~ group, 2, genes_in_rows = TRUE)), "'design' is a formula, whose variables are read in the sample data (colData() or pData()) of a SummarizedExperiment or ExpressionSet; for a matrix 'X', give the variables as a data frame with one row per subject: design = subjects, formula = ~ group + age"),
    list(quote(pvalues_lm(se, ~ group, 2, formula = ~ age)), "'formula' is not used when 'design' is itself a formula: give the model once, as design = ~ group + age"),
    list(quote(pvalues_signflip(se, assay = "exprs")), "'assay' must name an assay of 'X' (\"counts\", \"logexprs\"); got \"exprs\""),
    list(quote(pvalues_signflip(se, assay = 3)), "'assay' must be the name or number (1 to 2) of an assay of 'X' (\"counts\", \"logexprs\"); got 3"),
    list(quote(pvalues_signflip(t(E), assay = "exprs")), "'assay' chooses an assay of a SummarizedExperiment or ExpressionSet; 'X' is a double matrix: leave 'assay' out"),
    list(quote(pvalues_signflip(E, genes_in_rows = NA)), "'genes_in_rows' must be TRUE (genes in rows, samples in columns, as Bioconductor keeps them) or FALSE (subjects in rows); got NA"),
    list(quote(pvalues_signflip(letters, genes_in_rows = TRUE)), "'X' with genes_in_rows = TRUE must be a numeric matrix (or a data frame of numeric columns) with one row per gene and one column per sample; got"),
    list(quote(pvalues_signflip(se, id = "ENTREZID")), "'id' chooses the identifier by which collapse = \"max_iqr\" keeps one probe per gene, and is used only with it; to match gene sets to a column of the genes' annotations, give 'id' to corvel_sets()"),
    list(quote(pvalues_signflip(se, collapse = "max_iqr", id = "GENEID")), "'id' must be a column of the genes' annotations: \"ENTREZID\", \"SYMBOL\"; got \"GENEID\""),
    list(quote(pvalues_signflip(t(E), collapse = "max_iqr", id = "ENTREZID")), "'id' (\"ENTREZID\") names a column of the genes' annotations, which only a SummarizedExperiment or ExpressionSet has; for a matrix, name its genes by their identifiers (rownames) and leave 'id' out"),
    list(quote(pvalues_signflip(unname(E), genes_in_rows = TRUE, collapse = "max_iqr")), "collapse = \"max_iqr\" keeps one probe per gene, but the probes have no names to tell the genes by"),
    list(quote(corvel_sets(P, list(a = "101"), id = "ENTREZID")), "'id' (\"ENTREZID\") names a column of attr(P, \"genes\"), the genes' annotations that a P made from a SummarizedExperiment or ExpressionSet keeps, and 'P' has none: make P from the object with pvalues_*(), or leave 'id' out to match colnames(P)"),
    list(quote(corvel_sets(P_se, list(a = "101"), id = "ENSEMBL")), "'id' must be a column of attr(P, \"genes\"): \"ENTREZID\", \"SYMBOL\"; got \"ENSEMBL\""),
    list(quote(corvel_sets(P_se, rep(1:2, 6), id = "ENTREZID")), "'id' (\"ENTREZID\") matches the genes of gene sets, and 'sets' is"),
    list(quote(corvel_sets(P_se, list(a = "x1", b = "x2"), id = "SYMBOL")), "none of the 2 genes named in 'sets' is in the column \"SYMBOL\" of attr(P, \"genes\")"),
    list(quote(corvel_sets(P, list(a = 1:2, b = 3, a = 4))), "'sets' must name each set once, so that the rows of the table can be told apart; 1 set name occurs more than once: \"a\"; rename them, or pass unique_names = TRUE to number the repeats (make.unique())"),
    list(quote(corvel_sets(P, list(a = 1:2), unique_names = "yes")), "'unique_names' must be TRUE or FALSE; got \"yes\"")
  )
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], fixed = TRUE, label = deparse(case[[1L]]))
})
