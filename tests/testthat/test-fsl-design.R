# FSL design files (VEST text) read back, and used by pvalues_lm() and
# corvel_brain() as a design with its own contrasts and blocks.

dir <- tempfile("fsl")
dir.create(dir)

# Writes lines to a file of `dir`, with Windows line ends when asked.
vest <- function(name, lines, crlf = FALSE) {
  path <- file.path(dir, name)
  writeBin(charToRaw(paste0(paste(lines, collapse = if (crlf) "\r\n" else "\n"), "\n")), path)
  path
}

# Two groups of 6 (no intercept: one indicator per group) and a centred age;
# two blocks of 6 subjects, 3 of each group.
subjects <- data.frame(group = factor(rep(c("A", "B"), 6)),
                       age = c(23, 35, 41, 29, 52, 60, 33, 47, 38, 26, 55, 44))
subjects$age_c <- subjects$age - mean(subjects$age)
subjects$site <- rep(1:2, each = 6)
expected <- model.matrix(~ 0 + group + age_c, subjects)
n <- nrow(subjects)
rows <- apply(expected, 1L, function(r) paste(format(r, digits = 17), collapse = "\t"))
mat <- vest("design.mat", c("/NumWaves\t3", "/NumPoints\t12", "/PPheights\t1 1 20", "", "# written by hand",
                            "/Matrix", rows))
con <- vest("design.con", c("/ContrastName1\tgroup A > B", "/ContrastName2\tage", "/NumWaves 3",
                            "/NumContrasts 2", "/PPheights 1 1", "/RequiredEffect 2.1 2.1", "", "/Matrix",
                            "1 -1 0", "", "0 0 1"), crlf = TRUE)
grp <- vest("design.grp", c("/NumWaves 1", "/NumPoints 12", "/Matrix", subjects$site))
design <- read_fsl_design(mat, con, grp)

set.seed(3)
X <- matrix(rnorm(n * 8), n, 8)
X[subjects$group == "A", 1:3] <- X[subjects$group == "A", 1:3] + 1.5
X <- X + 0.04 * subjects$age

test_that("read_fsl_design() reads the matrix, the named contrasts and the blocks as written", {
  expect_s3_class(design, "fsl_design")
  expect_identical(dim(design$matrix), dim(expected))
  expect_equal(c(design$matrix), c(expected), tolerance = 1e-15)
  expect_identical(colnames(design$matrix), c("EV1", "EV2", "EV3"))
  expect_identical(design$contrasts, matrix(c(1, -1, 0, 0, 0, 1), 2, 3, byrow = TRUE,
                                            dimnames = list(c("group A > B", "age"), c("EV1", "EV2", "EV3"))))
  expect_identical(design$blocks, rep(1:2, each = 6))
  expect_identical(design$files, c(mat = mat, con = con, grp = grp))
  shown <- capture.output(print(design))
  expect_match(shown[1L], "12 subjects, 3 EVs", fixed = TRUE)
  expect_true(any(grepl('1 "group A > B" +1 +-1 +0$', shown)))
  expect_true(any(grepl('2 "age" +0 +0 +1$', shown)))
  expect_true(any(grepl("2 blocks of 6 subjects", shown, fixed = TRUE)))

  # without names or counts in the header, without contrasts or blocks
  bare <- read_fsl_design(vest("bare.mat", c("/Matrix", rows)),
                          vest("bare.con", c("/NumWaves 3", "/NumPoints 2", "/Matrix", "0 0 1", "1 1 0")))
  expect_identical(rownames(bare$contrasts), c("C1", "C2"))
  expect_null(read_fsl_design(mat)$contrasts)
  expect_null(read_fsl_design(mat)$blocks)
})

# The two-sided p-values of the t of c'beta in lm(X[, j] ~ D - 1), each column.
lm_contrast_p <- function(X, D, contrast) {
  fit <- lm(X ~ D - 1)
  df <- fit$df.residual
  s2 <- colSums(residuals(fit)^2) / df
  t <- drop(crossprod(contrast, coef(fit))) / sqrt(s2 * drop(crossprod(contrast, solve(crossprod(D), contrast))))
  2 * pt(-abs(t), df)
}

test_that("pvalues_lm() tests the chosen contrast of the design, within its blocks, with no intercept added", {
  for (k in 1:2) {
    P <- pvalues_lm(X, design, coef = k, B = 40, seed = 7)
    expect_equal(P[1L, ], lm_contrast_p(X, expected, design$contrasts[k, ]), tolerance = 1e-10, info = k)
    by_name <- pvalues_lm(X, design, coef = rownames(design$contrasts)[k], B = 40, seed = 7)
    expect_identical(by_name, P, info = k)
    plain <- pvalues_lm(X, design$matrix, coef = design$contrasts[k, ], blocks = subjects$site, B = 40, seed = 7)
    expect_identical(plain, P, info = k)
  }
  # blocks = NULL given overrides the design's blocks
  unblocked <- pvalues_lm(X, design, coef = 1, blocks = NULL, B = 40, seed = 7)
  expect_identical(unblocked, pvalues_lm(X, design$matrix, c(1, -1, 0), B = 40, seed = 7))
  expect_false(identical(unblocked, pvalues_lm(X, design, coef = 1, B = 40, seed = 7)))
  # a vector of weights still works, and without design.con an EV by name
  expect_identical(pvalues_lm(X, design, c(1, -1, 0), B = 40, seed = 7), pvalues_lm(X, design, 1, B = 40, seed = 7))
  expect_identical(pvalues_lm(X, read_fsl_design(mat), "EV3", B = 40, seed = 7),
                   pvalues_lm(X, expected, 3, B = 40, seed = 7))
})

test_that("corvel_brain() takes the design, its contrast by name and its blocks, and names the contrast", {
  set.seed(2)
  images <- array(rnorm(6 * 6 * 3 * n), c(6, 6, 3, n))
  images[2:4, 2:4, 1:2, subjects$group == "A"] <- images[2:4, 2:4, 1:2, subjects$group == "A"] + 2
  res <- corvel_brain(images, design = design, coef = "group A > B", threshold = 2, B = 50, seed = 1)
  same <- corvel_brain(images, design = design$matrix, coef = c(1, -1, 0), blocks = subjects$site,
                       threshold = 2, B = 50, seed = 1)
  expect_identical(res$stat, same$stat)
  expect_identical(res$table, same$table)
  expect_gt(nrow(res$table), 0L)
  expect_true(any(grepl('contrast 1 "group A > B"', capture.output(print(res)), fixed = TRUE)))
  # a surface takes the same design
  mesh <- icosphere(2L)
  maps <- matrix(rnorm(n * nrow(mesh$vertices)), n)
  on_mesh <- corvel_surface(maps, mesh, design = design, coef = "group A > B", threshold = 2, B = 50, seed = 1)
  expect_identical(unname(on_mesh$fit$P), unname(pvalues_lm(maps, design, "group A > B", B = 50, seed = 1)))
  # the settings record the design's own blocks, which made P
  expect_identical(res$settings$blocks, design$blocks)
  expect_identical(res$settings[c("design", "contrast")], list(design = design$matrix, contrast = c(1, -1, 0)))
})

test_that("bad design files and bad choices of contrast are refused, naming the file and the fault", {
  bad <- function(name, lines) vest(name, lines)
  zero_con <- bad("zero.con", c("/NumWaves 3", "/NumContrasts 2", "/Matrix", "1 -1 0", "0 0 0"))
  cases <- list(
    list(quote(read_fsl_design(file.path(dir, "none.mat"))), "'mat' file '.*none.mat' does not exist"),
    list(quote(read_fsl_design(dir)), "'mat' file .* is a folder"),
    list(quote(read_fsl_design(c(mat, con))), "'mat' must be the path of a file, a single string"),
    list(quote(read_fsl_design(bad("nomatrix.mat", c("/NumWaves 3", "/NumPoints 12", rows)))),
         "'mat' file '.*nomatrix.mat' has no /Matrix line"),
    list(quote(read_fsl_design(bad("short.mat", c("/NumWaves 3", "/NumPoints 12", "/Matrix", rows[-1])))),
         "'mat' file '.*short.mat' has 11 rows after /Matrix, but /NumPoints is 12"),
    list(quote(read_fsl_design(bad("narrow.mat", c("/NumWaves 3", "/NumPoints 2", "", "/Matrix", "1 0 2", "", "1 0")))),
         "'mat' file '.*narrow.mat' line 7 has 2 numbers, but /NumWaves is 3"),
    list(quote(read_fsl_design(bad("ragged.mat", c("/Matrix", "1 0 2", "1 0 3 4")))),
         "/ragged.mat' line 3 has 4 numbers, but the first row has 3"),
    list(quote(read_fsl_design(bad("word.mat", c("/NumWaves 2", "/NumPoints 2", "/Matrix", "1 0", "1 abc")))),
         "/word.mat' line 5 has \"abc\", which is not a finite number"),
    list(quote(read_fsl_design(bad("nan.mat", c("/NumWaves 2", "/NumPoints 2", "/Matrix", "1 NaN", "1 0")))),
         "/nan.mat' line 4 has \"NaN\", which is not a finite number"),
    list(quote(read_fsl_design(bad("count.mat", c("/NumWaves three", "/Matrix", "1 0")))),
         "/count.mat' has /NumWaves \"three\": expected a whole number"),
    list(quote(read_fsl_design(mat, bad("wide.con", c("/NumWaves 4", "/NumContrasts 1", "/Matrix", "1 -1 0 0")))),
         "'con' file '.*wide.con' has contrasts of 4 weights, but the design \\('mat' file '.*design.mat'\\) has 3 EVs"),
    list(quote(read_fsl_design(mat, bad("names.con", c("/ContrastName3 x", "/NumWaves 3", "/Matrix", "1 -1 0")))),
         "/names.con' names contrast 3 \\(/ContrastName3\\), but has 1 contrasts"),
    list(quote(read_fsl_design(mat, con, bad("few.grp", c("/NumWaves 1", "/NumPoints 10", "/Matrix", 1:10)))),
         "'grp' file '.*few.grp' has 10 rows, but the design \\('mat' file '.*design.mat'\\) has 12 subjects"),
    list(quote(read_fsl_design(mat, con, bad("half.grp", c("/Matrix", rep(1, 11), 1.5)))),
         "/half.grp' has 1.5 in row 12: block numbers must be whole numbers"),
    list(quote(read_fsl_design(mat, con, bad("two.grp", c("/NumWaves 2", "/Matrix", rep("1 1", 12))))),
         "/two.grp' has 2 columns: .*multi-level blocks are not supported"),
    list(quote(pvalues_lm(X, design, "group B > A", B = 20)),
         "'coef' must be the name or number of a contrast of the design: 1 \"group A > B\", 2 \"age\"; got \"group B > A\""),
    list(quote(pvalues_lm(X, design, 3, B = 20)),
         "'coef' must be the name or number of a contrast of the design: 1 \"group A > B\", 2 \"age\"; got 3"),
    list(quote(pvalues_lm(X, read_fsl_design(mat, zero_con), 2, B = 20)),
         "'coef' chooses contrast 2, whose weights are all 0 in '.*zero.con'"),
    list(quote(pvalues_lm(X[1:10, ], design, 1, B = 20)),
         "'design' \\('mat' file '.*design.mat'\\) has 12 rows, but 'X' has 10 subjects"),
    list(quote(pvalues_lm(X, design, 1, formula = ~ age, B = 20)),
         "'formula' is not used with a design from read_fsl_design()"),
    list(quote(corvel_brain(array(0, c(2, 2, 2, n)), design = design, B = 20)),
         "a 'design' from read_fsl_design\\(\\) needs 'coef', the tested contrast, .* 1 \"group A > B\", 2 \"age\"")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]])[1L])
  }
})
