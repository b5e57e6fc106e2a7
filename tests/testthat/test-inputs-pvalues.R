# Bad input to pvalues_signflip(), pvalues_permutation() and pvalues_lm():
# every case with the message it must stop (or warn) with.

expect_messages <- function(cases, expect, env = parent.frame()) {
  for (case in cases) expect(eval(case[[1]], env), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
}

test_that("bad data, groups, B and seeds stop with a message naming the argument", {
  X <- matrix(c(0.3, -1.2, 0.8, 2.1, -0.4, 1.5), 3, 2, dimnames = list(NULL, c("a", "b")))
  Xna <- X
  Xna[2, "b"] <- NA
  Xinf <- X
  Xinf[1, "a"] <- Inf
  g <- c("u", "v", "u")
  # a column that varies only in the last bits of its values, after a fine one
  X_offset <- cbind(fine = c(0.2, 1.1, -0.7, 0.4), flat = 1e15 + c(0, 1, 2, 0))
  # subnormal values a few steps of the doubles apart
  X_subnormal <- cbind(tiny = 5e-324 * c(1, 3, 2, 1))
  cases <- list(
    list(quote(pvalues_signflip(matrix(letters[1:6], 3))), "'X' must be a numeric matrix or a data frame of numeric columns, with one row per subject and one column per variable; got a character matrix"),
    list(quote(pvalues_signflip(list(1, 2))), "'X' must be a numeric matrix or a data frame of numeric columns, with one row per subject and one column per variable; got an object of class \"list\""),
    list(quote(pvalues_signflip(1:5)), "'X' must be a numeric matrix or a data frame of numeric columns, with one row per subject and one column per variable; got 1, 2, 3, 4, 5"),
    list(quote(pvalues_signflip(data.frame(a = 1:3, who = c("p", "q", "r")))), "'X' must be a numeric matrix or a data frame of numeric columns; columns not numeric: \"who\""),
    list(quote(pvalues_signflip(Xna)), "'X' must hold finite values only: it has 1 NA, NaN or infinite entries, the first in column \"b\""),
    list(quote(pvalues_permutation(Xinf, g)), "'X' must hold finite values only: it has 1 NA, NaN or infinite entries, the first in column \"a\""),
    list(quote(pvalues_signflip(X[1, , drop = FALSE])), "'X' must have at least 2 rows (subjects); got 1"),
    list(quote(pvalues_permutation(X[1, , drop = FALSE], "u")), "'X' must have at least 3 rows (subjects); got 1"),
    list(quote(pvalues_permutation(X[1:2, ], c("u", "v"))), "'X' has 2 subjects (rows), and 2 subjects cannot be permuted to test a difference between two groups: one subject per group leaves no degree of freedom for the variance; at least 3 subjects are needed"),
    list(quote(pvalues_signflip(X[, 0])), "'X' must have at least one column (variable)"),
    list(quote(pvalues_signflip(X_offset)), "'X' column \"flat\" varies by only 2 around 1e+15, fewer than 512 steps of the doubles at that size (a range below about 2^-44 of it): what is left of its variation is mostly the rounding of the data to doubles, and its statistics would be rounding noise; subtract the offset (or change the units) where the data are made, before they are stored as doubles, or leave the column out"),
    list(quote(pvalues_permutation(X_offset, c(1, 1, 2, 2))), "'X' column \"flat\" varies by only 2 around 1e+15"),
    list(quote(pvalues_lm(cbind(X_offset, X_offset), cbind(1, c(0, 1, 0, 1)), 2)), "its statistics would be rounding noise (2 columns are like it)"),
    list(quote(pvalues_signflip(X_subnormal)), "'X' column \"tiny\" varies by only 9.88e-324 around 1.48e-323, fewer than 512 steps of the doubles at that size"),
    list(quote(pvalues_permutation(X, c("u", "v"))), "'groups' must have one entry per row of 'X' (3); got length 2"),
    list(quote(pvalues_permutation(X, c("u", "v", "w"))), "'groups' must have exactly two distinct values; got 3: \"u\", \"v\", \"w\""),
    list(quote(pvalues_permutation(X, c(1, 1, 1))), "'groups' must have exactly two distinct values; got 1: 1"),
    list(quote(pvalues_permutation(X, c("u", NA, "v"))), "'groups' must not contain NA"),
    list(quote(pvalues_permutation(X, NULL)), "'groups' must be a vector with the group of each subject; got NULL"),
    list(quote(pvalues_signflip(X, B = 1)), "'B' must be \"all\" or a single whole number of at least 2 (the observed data and at least one random copy); got 1"),
    list(quote(pvalues_permutation(X, g, B = 10.5)), "'B' must be \"all\" or a single whole number of at least 2 (the observed data and at least one random copy); got 10.5"),
    list(quote(pvalues_signflip(X, B = "100")), "'B' must be \"all\" or a single whole number of at least 2 (the observed data and at least one random copy); got \"100\""),
    list(quote(pvalues_signflip(X, B = c("all", "all"))), "'B' must be \"all\" or a single whole number of at least 2 (the observed data and at least one random copy); got \"all\", \"all\""),
    list(quote(pvalues_signflip(matrix(0.5 + 1:40, 20, 2), B = "all")), "'B' = \"all\" asks for every distinct copy of the data, and there are 524,288 (sign flips of 20 subjects, a flip and its negation counted once, as they give the same two-sided p-values), more than the 100,000 that are enumerated at most: give a number instead, e.g. B = 1000 random copies"),
    list(quote(pvalues_permutation(matrix(rnorm(40), 20), rep(1:2, 10), B = "all", alternative = "less")), "'B' = \"all\" asks for every distinct copy of the data, and there are 184,756 (relabellings of 20 subjects as groups of 10 and 10), more than the 100,000"),
    list(quote(pvalues_signflip(X, seed = "x")), "'seed' must be NULL or a single whole number; got \"x\""),
    list(quote(pvalues_permutation(X, g, seed = c(1, 2))), "'seed' must be NULL or a single whole number; got 1, 2"),
    list(quote(pvalues_signflip(X, alternative = "bigger")), "'arg' should be one of")
  )
  expect_messages(cases, expect_error)
})

test_that("bad designs, coefficients and blocks stop with a message naming the argument", {
  set.seed(31)
  frame <- data.frame(group = factor(rep(c("control", "treated"), 4)), age = round(rnorm(8, 40, 10)),
                      sex = factor(rep(c("F", "F", "M", "M"), 2)))
  X <- matrix(rnorm(8 * 3), 8, 3, dimnames = list(NULL, paste0("v", 1:3)))
  D <- model.matrix(~ group + age + sex, frame)
  frame_na <- replace(frame, "age", replace(frame$age, 3, NA))
  frame_unused <- replace(frame, "sex", factor(frame$sex, levels = c("F", "M", "X")))
  frame_empty_cell <- data.frame(a = factor(rep(c("p", "q"), 4)), b = factor(rep(c("y", "y", "z", "y"), 2)))
  X_na <- replace(X, 5, NA)
  D_na <- replace(D, 10, NA)
  cases <- list(
    list(quote(pvalues_lm(X, D[-1, ], 2)), "'design' must have one row per row of 'X' (8); got 7 rows"),
    list(quote(pvalues_lm(t(X), D, 2)), "'design' must have one row per row of 'X' (3); got 8 rows; it matches the number of columns of 'X' instead: if the samples are the columns of 'X' (genes in rows, as Bioconductor keeps them), pass t(X) or genes_in_rows = TRUE"),
    list(quote(pvalues_lm(X, cbind(D, twice = 2 * D[, "age"]), 2)), "'design' must have full column rank (its columns linearly independent); rank 4 of 5 columns, column \"twice\" is a combination of the others"),
    list(quote(pvalues_lm(X, frame_unused, "grouptreated", formula = ~ group + sex)), "'design': level \"X\" of factor 'sex' has no subject, so its column of the model matrix would be 0 for everyone: drop it with droplevels(), e.g. design <- droplevels(design)"),
    list(quote(pvalues_lm(X, frame_empty_cell, 2, formula = ~ a * b)), "'design' must not have a column of zeros; column \"aq:bz\" is 0 for every subject (a factor level, or a combination of levels, that no subject has): drop it, with droplevels() for an unused level"),
    list(quote(pvalues_lm(X, cbind(D, none = 0), 2)), "'design' must not have a column of zeros; column \"none\" is 0 for every subject"),
    list(quote(pvalues_lm(X, cbind(D, D, D), 2)), "'design' must have fewer columns than 'X' has rows (8), to leave degrees of freedom for the residuals; got 12 columns"),
    list(quote(pvalues_lm(X, D_na, 2)), "'design' must not contain NA; it has 1, the first in column \"grouptreated\""),
    list(quote(pvalues_lm(X, "group", 2)), "'design' must be a numeric model matrix or a data frame with a 'formula'; got \"group\""),
    list(quote(pvalues_lm(X, frame, "age")), "'formula' must be given when 'design' is a data frame, e.g. formula = ~ group + age; got NULL"),
    list(quote(pvalues_lm(X, frame, "age", formula = y ~ age)), "'formula' must be a one-sided formula such as ~ group + age; got y ~ age"),
    list(quote(pvalues_lm(X, frame_na, "age", formula = ~ group + age)), "'design' must not contain NA in the variables of 'formula'; NA in: \"age\""),
    list(quote(pvalues_lm(X, D, 2, formula = ~ age)), "'formula' is only for a data frame 'design'; got a formula with a double matrix"),
    list(quote(pvalues_lm(X_na, D, 2)), "'X' must hold finite values only: it has 1 NA, NaN or infinite entries, the first in column \"v1\""),
    list(quote(pvalues_lm(X, D, "height")), "'coef' must be a column of the design: \"(Intercept)\", \"grouptreated\", \"age\", \"sexM\"; got \"height\""),
    list(quote(pvalues_lm(X, D, 5)), "'coef' must be a column number of the design, in 1..4; got 5"),
    list(quote(pvalues_lm(X, D, c(0, 1, -1))), "'coef' must be a column name or number of the design, or a contrast of 4 finite weights (one per column) not all 0; got 0, 1, -1"),
    list(quote(pvalues_lm(X, D, c(0, 0, 0, 0))), "'coef' must be a column name or number of the design, or a contrast of 4 finite weights (one per column) not all 0; got 0, 0, 0, 0"),
    list(quote(pvalues_lm(X, D, 2, blocks = 1:3)), "'blocks' must have one entry per row of 'X' (8); got length 3"),
    list(quote(pvalues_lm(X, D, 2, blocks = c(1, 1, 2, 2, NA, 3, 3, 3))), "'blocks' must not contain NA"),
    list(quote(pvalues_lm(X, D, 2, blocks = c("a", "a", "a", "lone", "b", "b", "b", "b"))), "'blocks' must have at least 2 subjects in each block to relabel within; block \"lone\" has 1 (merge it with another, or use scheme = \"signflip\")"),
    list(quote(pvalues_lm(X, D, 2, blocks = list(1:8))), "'blocks' must be NULL or a vector with the block of each subject; got an object of class \"list\""),
    list(quote(pvalues_lm(X, D, 2, scheme = "bootstrap")), "'arg' should be one of"),
    list(quote(pvalues_lm(X, matrix(1, 8, 1), 1)), "'design' has only an intercept: relabelling the 8 subjects leaves their mean as it is, so there is nothing to test by permutation; to test the mean, use scheme = \"signflip\" (the one-sample test of pvalues_signflip())"),
    list(quote(pvalues_lm(X[1:2, ], matrix(1, 2, 1), 1)), "'design' has only an intercept: relabelling the 2 subjects leaves their mean as it is"),
    list(quote(pvalues_lm(X, frame, 1, formula = ~ 1, blocks = rep(1:2, 4))), "'design' has only an intercept: relabelling the 8 subjects leaves their mean as it is"),
    list(quote(pvalues_lm(X, cbind(1, x = 1:8 - 4.5), 1)), "'coef' tests a direction that is the same for every subject (the mean, given the other columns of the design): relabelling the subjects cannot move it, so its estimate would be the same in every copy; to test it, use scheme = \"signflip\""),
    list(quote(pvalues_lm(X, cbind(1, site = rep(0:1, each = 4)), "site", blocks = rep(1:2, each = 4))), "'coef' must be a direction that relabelling within blocks can move; the tested direction is constant within every block (a variable of the blocks), so its estimate would be the same in every copy: use scheme = \"signflip\", or other blocks"),
    list(quote(pvalues_lm(X, cbind(site = rep(1:2, each = 4)), "site", blocks = rep(1:2, each = 4))), "'coef' must be a direction that relabelling within blocks can move; the tested direction is constant within every block"),
    list(quote(pvalues_lm(matrix(rnorm(9 * 2), 9), cbind(1, x = rnorm(9)), 2, B = "all")), "'B' = \"all\" asks for every distinct copy of the data, and there are 362,880 (relabellings of the residuals of 9 subjects), more than the 100,000")
  )
  expect_messages(cases, expect_error)
  # a block of one is fine with sign flips, which are drawn per subject
  expect_identical(dim(pvalues_lm(X, D, 2, B = 5, blocks = c(1, 1, 1, 2, 3, 3, 3, 3), scheme = "signflip")), c(5L, 3L))
})

test_that("more rows than distinct copies warn with their number, and suggest B = \"all\" where it is allowed", {
  X <- matrix(c(0.3, -1.2, 0.8, 2.1, -0.4, 1.5, 0.9, -0.2), 4, 2)
  x <- c(0.3, 1.9, -0.8, 1.2, 0.1, -2.6)
  cases <- list(
    list(quote(pvalues_signflip(X[1:3, ], B = 5, seed = 1)), "'B' = 5 is more than the 4 distinct copies of the data (sign flips of 3 subjects, a flip and its negation counted once, as they give the same two-sided p-values): the rows of P would repeat them, and hold no more than those 4; use B = \"all\" to take each of them once"),
    list(quote(pvalues_signflip(X[1:3, ], B = 9, alternative = "greater", seed = 1)), "'B' = 9 is more than the 8 distinct copies of the data (sign flips of 3 subjects): the rows"),
    list(quote(pvalues_permutation(X, c(1, 1, 2, 2), B = 4, seed = 1)), "'B' = 4 is more than the 3 distinct copies of the data (relabellings of 4 subjects as groups of 2 and 2, a relabelling counted once with the one that swaps the two groups, as they give the same two-sided p-values): the rows of P would repeat them, and hold no more than those 3; use B = \"all\" to take each of them once"),
    list(quote(pvalues_permutation(X, c(1, 2, 2, 2), B = 5, seed = 1)), "'B' = 5 is more than the 4 distinct copies of the data (relabellings of 4 subjects as groups of 1 and 3): the rows"),
    list(quote(pvalues_lm(cbind(x, -x), cbind(1, x = x), 2, B = 721, seed = 1)), "'B' = 721 is more than the 720 distinct copies of the data (relabellings of the residuals of 6 subjects): the rows"),
    list(quote(pvalues_lm(cbind(x, -x), cbind(1, x = x), 2, B = 37, blocks = rep(1:2, each = 3), seed = 1)), "'B' = 37 is more than the 36 distinct copies of the data (relabellings of the residuals of 6 subjects within 2 blocks): the rows"),
    list(quote(pvalues_lm(cbind(x, -x), cbind(1, x = x, only6 = c(0, 0, 0, 0, 0, 1)), 2, B = 17, scheme = "signflip", seed = 1)), "'B' = 17 is more than the 16 distinct copies of the data (sign flips of 5 subjects (the signs of the other 1, which the reduced model fits exactly, change nothing), a flip and its negation counted once, as they give the same two-sided p-values)"),
    list(quote(pvalues_signflip(matrix(0.5 + 1:40, 20, 2), B = 600000, seed = 1)), "'B' = 600000 is more than the 524,288 distinct copies of the data (sign flips of 20 subjects, a flip and its negation counted once, as they give the same two-sided p-values): the rows of P would repeat them, and hold no more than those 524,288; take B at most 524,288")
  )
  expect_messages(cases, expect_warning)
  # as many rows as distinct copies: no warning
  expect_silent(pvalues_permutation(X, c(1, 1, 2, 2), B = 3, seed = 1))
})

# Data at the ends of the doubles go through the compiled arithmetic at its
# limits (scaling, sums of squares, the p-value table's lookup): run in a
# child process, so that a fault there cannot take the test run down.
test_that("data at the ends of the doubles give p-values in a child process", {
  code <- "
    library(Corvel)
    x <- c(1, -3, 2.5, 4, -0.5, 2)
    X <- cbind(huge = x * (.Machine$double.xmax / 4), tiny = x * 2^-1060, small = x * .Machine$double.xmin)
    P <- rbind(pvalues_signflip(X, B = 'all'), pvalues_permutation(X, rep(1:2, 3), B = 'all'))
    reference <- rbind(pvalues_signflip(cbind(x, x, x), B = 'all'), pvalues_permutation(cbind(x, x, x), rep(1:2, 3), B = 'all'))
    cat('worst', max(abs(P - reference) / reference), '\n')
  "
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  worst <- as.numeric(sub("^worst ", "", grep("^worst ", out, value = TRUE)))
  expect_length(worst, 1L)
  if (length(worst) != 1L) print(out)
  expect_lte(worst, 1e-12)
})
