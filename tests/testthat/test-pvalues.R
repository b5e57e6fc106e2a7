# P without the observed statistics it keeps, for comparing p-values alone.
without_statistic <- function(P) {
  attr(P, "statistic") <- NULL
  P
}

# P-values of t.test() for every copy of X in `copies`, one row per copy:
# the reference against which the fast computation is checked.
reference_rows <- function(X, copies, test) {
  t(vapply(copies, function(copy) apply(copy, 2L, test), double(ncol(X))))
}

# The first row of `reference` that equals `row` to a relative 1e-8, or NA;
# relative, so that p-values far below 1 are checked digit for digit.
matching_copy <- function(row, reference) {
  hit <- which(apply(reference, 1L, function(r) all(abs(r - row) <= 1e-8 * abs(r))))
  c(hit, NA_integer_)[1L]
}

# Three subjects: the 2^3 = 8 sign flips, listed by hand. With the one-sided
# alternative the first column (1, 2, 4) has a different mean, so a
# different p-value, under each flip, which identifies the flip of each row;
# the other columns must then show the same flip. Column "offset" sits far
# from 0 with a tiny spread, so the flips that keep its signs equal test
# the precision of its variance.
test_that("every sign-flip row is one of the 8 flips of three subjects, shared by all columns", {
  X <- cbind(a = c(1, 2, 4), b = c(-1, 3, 0.5), offset = 1e6 + c(0, 1e-3, 3e-3))
  flips <- list(c(1, 1, 1), c(-1, 1, 1), c(1, -1, 1), c(1, 1, -1),
                c(-1, -1, 1), c(-1, 1, -1), c(1, -1, -1), c(-1, -1, -1))
  copies <- lapply(flips, function(s) X * s)
  for (alternative in c("greater", "two.sided")) {
    reference <- reference_rows(X, copies, function(x) t.test(x, alternative = alternative)$p.value)
    # more rows than distinct copies: a warning names their number
    distinct <- if (alternative == "greater") 8 else 4
    expect_warning(P <- pvalues_signflip(X, B = 800, alternative = alternative, seed = 11),
                   sprintf("'B' = 800 is more than the %d distinct copies", distinct), fixed = TRUE)
    expect_identical(dim(P), c(800L, 3L))
    expect_identical(colnames(P), colnames(X))
    expect_equal(P[1, ], reference[1, ], tolerance = 1e-12)
    if (alternative == "greater") {
      which_flip <- apply(P, 1L, matching_copy, reference = reference)
      expect_false(anyNA(which_flip))
      counts <- tabulate(which_flip, nbins = 8L)
      # 799 draws, 100 expected per flip
      expect_true(all(counts > 60 & counts < 140), label = paste(counts, collapse = " "))
    } else {
      # two-sided: a flip and its negation give the same row
      expect_false(anyNA(apply(P, 1L, matching_copy, reference = reference)))
    }
  }
})

# Four subjects, two per group: the 6 ways to choose the first group,
# listed by hand. The sums of the first column (1, 2, 4, 8) over two
# subjects all differ, which identifies the labelling of each row. Column
# "offset" has a huge shift and groups far apart with a tiny spread within
# them.
test_that("every relabelled row is one of the 6 labellings of 2 + 2 subjects, shared by all columns", {
  X <- cbind(a = c(1, 2, 4, 8), b = c(3, -1, 0, 5), offset = 1e6 + c(0, 1e-3, 1e3, 1e3 + 3e-3))
  groups <- c("x", "x", "y", "y")
  firsts <- list(c(1, 2), c(1, 3), c(1, 4), c(2, 3), c(2, 4), c(3, 4))
  labellings <- lapply(firsts, function(f) replace(rep("y", 4), f, "x"))
  test <- function(g) function(x) t.test(x[g == "x"], x[g == "y"], var.equal = TRUE, alternative = "less")$p.value
  reference <- t(vapply(labellings, function(g) apply(X, 2L, test(g)), double(3L)))
  expect_warning(P <- pvalues_permutation(X, groups, B = 600, alternative = "less", seed = 3),
                 "'B' = 600 is more than the 6 distinct copies", fixed = TRUE)
  expect_equal(P[1, ], reference[1, ], tolerance = 1e-12)
  which_labelling <- apply(P, 1L, matching_copy, reference = reference)
  expect_false(anyNA(which_labelling))
  counts <- tabulate(which_labelling, nbins = 6L)
  # 599 draws, 100 expected per labelling
  expect_true(all(counts > 60 & counts < 140), label = paste(counts, collapse = " "))
})

test_that("the observed row is the p-value of t.test() for each alternative", {
  set.seed(42)
  X <- matrix(rnorm(9 * 6, mean = 0.4), 9, 6, dimnames = list(NULL, paste0("g", 1:6)))
  groups <- factor(c("ctl", "trt", "ctl", "ctl", "trt", "trt", "ctl", "trt", "trt"), levels = c("trt", "ctl"))
  for (alternative in c("two.sided", "greater", "less")) {
    one <- apply(X, 2L, function(x) t.test(x, alternative = alternative)$p.value)
    two <- apply(X, 2L, function(x) t.test(x[groups == "trt"], x[groups == "ctl"], var.equal = TRUE,
                                           alternative = alternative)$p.value)
    expect_equal(pvalues_signflip(X, B = 20, alternative = alternative)[1, ], one, tolerance = 1e-12,
                 label = alternative)
    expect_equal(pvalues_permutation(X, groups, B = 20, alternative = alternative)[1, ], two,
                 tolerance = 1e-12, label = alternative)
  }
})

test_that("the first group is the first factor level, else the smaller value", {
  set.seed(5)
  X <- matrix(rnorm(8 * 4), 8, 4, dimnames = list(NULL, paste0("v", 1:4)))
  g <- rep(c("b", "a"), each = 4)
  greater_a <- pvalues_permutation(X, g, B = 50, alternative = "greater", seed = 2)
  expect_identical(pvalues_permutation(X, factor(g, levels = c("a", "b", "unused")), B = 50,
                                       alternative = "greater", seed = 2), greater_a)
  # swapping the groups negates the statistic (first group minus second)
  # and so swaps the one-sided p-values
  less_a <- pvalues_permutation(X, g == "a", B = 50, alternative = "less", seed = 2)
  expect_equal(attr(less_a, "statistic"), -attr(greater_a, "statistic"))
  expect_equal(without_statistic(less_a), without_statistic(greater_a))
  expect_equal(pvalues_permutation(X, factor(g, levels = c("b", "a")), B = 50, alternative = "less", seed = 2),
               less_a)
  expect_identical(pvalues_permutation(as.data.frame(X), g, B = 50, alternative = "greater", seed = 2), greater_a)
})

test_that("a seed reproduces the matrix and leaves the caller's random stream as it was", {
  set.seed(8)
  X <- matrix(rnorm(10 * 5), 10, 5)
  groups <- rep(1:2, 5)
  for (f in list(signflip = function(...) pvalues_signflip(X, B = 40, ...),
                 permutation = function(...) pvalues_permutation(X, groups, B = 40, ...))) {
    set.seed(100)
    saved <- .Random.seed
    first <- f(seed = 1)
    expect_identical(.Random.seed, saved)
    expect_identical(f(seed = 1), first)
    expect_false(identical(f(seed = 2), first))
    # without a seed the copies come from the session's stream, as set.seed() left it
    set.seed(1)
    before <- .Random.seed
    expect_identical(f(), first)
    expect_false(identical(.Random.seed, before))
  }
  # a session with no random stream yet still has none afterwards
  rm(".Random.seed", envir = globalenv())
  pvalues_signflip(X, B = 10, seed = 3)
  expect_false(exists(".Random.seed", envir = globalenv(), inherits = FALSE))
})

test_that("the copies depend on the seed, not on how the rows are batched", {
  set.seed(9)
  X <- matrix(rnorm(7 * 30), 7, 30)
  first <- rep(c(TRUE, FALSE), c(3, 4))
  set.seed(4)
  whole <- Corvel:::signflip_pvalues(X, 25L, "two.sided", batch = 25L)
  set.seed(4)
  expect_identical(Corvel:::signflip_pvalues(X, 25L, "two.sided", batch = 4L), whole)
  set.seed(4)
  whole <- Corvel:::permutation_pvalues(X, first, 25L, "two.sided", batch = 25L)
  set.seed(4)
  expect_identical(Corvel:::permutation_pvalues(X, first, 25L, "two.sided", batch = 3L), whole)
  # so a subset of the columns sees the same copies
  part <- pvalues_signflip(X[, 3:5], B = 25, seed = 6)
  whole <- pvalues_signflip(X, B = 25, seed = 6)
  expect_identical(without_statistic(part), whole[, 3:5])
  expect_identical(attr(part, "statistic"), attr(whole, "statistic")[3:5])
})

test_that("a column of zeros gets p-value 1 and its neighbours are unaffected", {
  set.seed(10)
  X <- cbind(matrix(rnorm(6 * 2), 6, 2), 0, 0.1)
  for (P in list(pvalues_signflip(X, B = 10, seed = 1),
                 pvalues_permutation(X, rep(1:2, 3), B = 10, seed = 1))) {
    expect_true(all(P[, 3] == 1))
    expect_true(all(P[, 1:2] > 0 & P[, 1:2] < 1))
  }
  # a constant column: observed without spread, so an infinite statistic for
  # sign flips, and nothing to compare for two groups
  expect_identical(pvalues_signflip(X, B = 10, seed = 1, alternative = "greater")[1, 4], 0)
  expect_identical(pvalues_permutation(X, rep(1:2, 3), B = 10, seed = 1)[, 4], rep(1, 10))
})

# The p-value function of every entry of P, against pt() at the edges of its
# range: t = 0, tiny and huge |t| (up to the largest double), df = 1, the
# ends of the table of the function (the tail 1e-5, or |t| = 64) and a large
# df; relative error where pt() is at least 1e-300, and below it an absolute
# error under the smallest normal double (the function gives 0 where pt()
# gives a subnormal number).
test_that("the p-value of a statistic agrees with pt() to 1e-12 over the whole range", {
  t <- c(0, 1e-300, 1e-10, 0.5, 1, 2.5, 3.3, 4.5, 5, 8, 30, 63.9, 64, 1e3, 1e5, 1e10, 1e30, 1e100,
         1e154, 2e154, 1e200, 1e300, .Machine$double.xmax)
  t <- c(t, -t)
  for (df in c(1, 2, 3, 4, 25, 29, 30, 99, 100, 101, 1000, 1e5)) {
    for (alternative in c("two.sided", "greater", "less")) {
      reference <- switch(alternative, two.sided = 2 * pt(-abs(t), df), greater = pt(t, df, lower.tail = FALSE),
                          less = pt(t, df))
      p <- Corvel:::.corvel_t_pvalues(t, df, alternative, 1L)
      normal <- reference >= 1e-300
      expect_lte(max(abs(p - reference)[normal] / reference[normal]), 1e-12, label = paste(df, alternative))
      expect_lt(max(c(0, abs(p - reference)[!normal])), .Machine$double.xmin, label = paste(df, alternative))
    }
  }
  # exact ends, and 1 for a statistic that is 0 / 0
  ends <- c(0, Inf, -Inf, NaN)
  expect_identical(Corvel:::.corvel_t_pvalues(ends, 29L, "two.sided"), c(1, 0, 0, 1))
  expect_identical(Corvel:::.corvel_t_pvalues(ends, 2L, "greater"), c(0.5, 0, 1, 1))
  expect_identical(Corvel:::.corvel_t_pvalues(ends, 500L, "less"), c(0.5, 1, 0, 1))
  expect_identical(Corvel:::.corvel_t_pvalues(c(1e300, -1e300), 30L, "greater"), c(0, 1))
  # spread over the range, for the degrees of freedom of small studies
  set.seed(1)
  for (df in c(1, 7, 18, 29, 58)) {
    t <- c(rt(2e4, df), 10^runif(2e4, -2, 300 / df)) * sample(c(-1, 1), 4e4, replace = TRUE)
    reference <- pt(t, df)
    normal <- reference >= 1e-300
    p <- Corvel:::.corvel_t_pvalues(t, df, "less", 2L)
    expect_lte(max(abs(p - reference)[normal] / reference[normal]), 1e-12, label = df)
  }
})

test_that("P does not depend on the number of threads", {
  set.seed(12)
  X <- matrix(rnorm(10 * 301), 10, 301)
  groups <- rep(1:2, c(4, 6))
  for (threads in 2:3) {
    expect_identical(pvalues_signflip(X, B = 140, seed = 1, threads = threads),
                     pvalues_signflip(X, B = 140, seed = 1, threads = 1))
    expect_identical(pvalues_permutation(X, groups, B = 140, seed = 1, threads = threads),
                     pvalues_permutation(X, groups, B = 140, seed = 1, threads = 1))
  }
  expect_error(pvalues_signflip(X, threads = 0), "'threads' must be a single whole number of at least 1; got 0", fixed = TRUE)
})

# Each row of P matches (to a relative 1e-9) some rows of `reference`, the
# p-values of every copy listed by brute force, where a distinct copy may
# appear several times; the rows matched by different rows of P are
# disjoint and together cover the reference: each distinct copy is a row of
# P exactly once.
expect_each_copy_once <- function(P, reference, label) {
  hits <- lapply(seq_len(nrow(P)), function(i) {
    which(colSums(abs(t(reference) - P[i, ]) <= 1e-9 * t(reference)) == ncol(P))
  })
  expect_true(all(lengths(hits) > 0L), label = paste(label, "every row is a copy"))
  expect_identical(sort(unlist(hits)), seq_len(nrow(reference)), label = paste(label, "each copy once"))
}

# Brute force over every sign flip or relabelling of a few subjects; the
# number of distinct copies is that of distinct rows of p-values. B = "all"
# must give each once, the observed data first; and since the copies form
# a group, the distinct copies of any copy of the data are those of the
# data (the exact permutation test sees the same rows whichever copy was
# observed).
test_that("B = \"all\" gives every distinct sign flip or relabelling once", {
  X <- cbind(a = c(1, 2, 4, 8, 16), b = c(-1, 3, 0.5, 2, -4), c = c(2.5, -0.3, 1.1, 0.7, 3.9))
  flips <- function(n) as.matrix(expand.grid(rep(list(c(1, -1)), n)))
  perms <- function(n) if (n == 1) matrix(1L) else do.call(rbind, lapply(seq_len(n), function(i) cbind(i, perms(n - 1)[, , drop = FALSE] + (perms(n - 1) >= i))))
  cases <- list(
    list(n = 3, groups = NULL, alternative = "two.sided", distinct = 4),
    list(n = 3, groups = NULL, alternative = "greater", distinct = 8),
    list(n = 5, groups = NULL, alternative = "less", distinct = 32),
    list(n = 4, groups = c("x", "x", "y", "y"), alternative = "two.sided", distinct = 3),
    list(n = 4, groups = c("x", "y", "x", "y"), alternative = "less", distinct = 6),
    list(n = 5, groups = c("y", "x", "y", "x", "y"), alternative = "two.sided", distinct = 10),
    list(n = 4, groups = c("x", "y", "y", "y"), alternative = "greater", distinct = 4))
  for (case in cases) {
    Xn <- X[seq_len(case$n), ]
    label <- paste(case$n, "subjects,", if (is.null(case$groups)) "sign flips" else "two groups", case$alternative)
    if (is.null(case$groups)) {
      make_P <- function(data) pvalues_signflip(data, B = "all", alternative = case$alternative)
      test <- function(x) t.test(x, alternative = case$alternative)$p.value
      copies <- lapply(seq_len(2^case$n), function(k) Xn * flips(case$n)[k, ])
      another <- Xn * c(-1, 1, -1, 1, 1)[seq_len(case$n)]
    } else {
      make_P <- function(data) pvalues_permutation(data, case$groups, B = "all", alternative = case$alternative)
      g <- case$groups
      test <- function(x) t.test(x[g == "x"], x[g == "y"], var.equal = TRUE, alternative = case$alternative)$p.value
      all_perms <- perms(case$n)
      copies <- lapply(seq_len(nrow(all_perms)), function(k) Xn[all_perms[k, ], ])
      another <- Xn[c(seq(2, case$n), 1), ]
    }
    reference <- reference_rows(Xn, copies, test)
    P <- make_P(Xn)
    expect_identical(dim(P), c(as.integer(case$distinct), 3L), label = label)
    expect_equal(P[1, ], apply(Xn, 2L, test), tolerance = 1e-12, label = label)
    expect_each_copy_once(P, reference, label)
    expect_each_copy_once(make_P(another), P, paste(label, "from another copy"))
  }
})

test_that("B = \"all\" uses no random numbers, and its P is used by corvel_fit() as any other", {
  set.seed(3)
  X <- matrix(rnorm(10 * 40), 10, 40)
  X[, 1:8] <- X[, 1:8] + 2
  set.seed(1)
  before <- .Random.seed
  P <- pvalues_signflip(X, B = "all")
  expect_identical(.Random.seed, before)
  expect_identical(pvalues_signflip(X, B = "all", seed = 7), P)
  expect_identical(dim(P), c(512L, 40L))
  # the batches of enumerated copies are those of one batch
  expect_identical(Corvel:::signflip_pvalues(X, "all", "two.sided", batch = 5L), P)
  groups <- rep(1:2, 5)
  expect_identical(Corvel:::permutation_pvalues(X, groups == 1, "all", "less", batch = 7L),
                   pvalues_permutation(X, groups, B = "all", alternative = "less"))
  fit <- corvel_fit(P, alpha = 0.1)
  expect_identical(corvel(fit, 1:8)$TD, corvel(P, 1:8, alpha = 0.1)$TD)
  expect_gt(corvel(fit, 1:8)$TD, 0)
  expect_identical(corvel(fit, 9:40)$TD, corvel(P, 9:40, alpha = 0.1)$TD)
})

# Data d on a grid of 2^-10, so that d + offset is exact for the offsets
# below; scaled by powers of ten from 1e-300 to 1e300 (rounded, 1e-16 of
# each value), and shifted data by powers of two (exact: a power of ten
# would round away the digits of d behind the offset). Row 1 must be the
# p-value computed at unit scale (t.test(), lm()), and every row that of
# the unit-scale data, whatever the scale and, where the model centres (two
# groups, a design with an intercept), the offset; a one-sample test keeps
# its mean, so its reference has the offset in it.
test_that("p-values and t maps do not depend on the units of the data", {
  set.seed(21)
  n <- 8
  d <- matrix(round(rnorm(n * 4) * 1024) / 1024, n, 4) + rep(c(0, 0.8, 0, 0), each = n)
  groups <- rep(c("a", "b"), each = 4)
  age <- c(31, 45, 27, 52, 38, 60, 44, 35)
  D <- cbind(1, treated = groups == "b", age = age)
  two_groups <- apply(d, 2L, function(x) t.test(x[groups == "a"], x[groups == "b"], var.equal = TRUE)$p.value)
  fits <- lapply(seq_len(ncol(d)), function(j) summary(lm(d[, j] ~ D - 1))$coefficients["Dtreated", ])
  lm_p <- vapply(fits, function(f) f[["Pr(>|t|)"]], 1)
  lm_t <- vapply(fits, function(f) f[["t value"]], 1)
  relative <- function(p, reference) max(abs(p - reference) / abs(reference))
  units <- list(c(1e-300, 0), c(1e-200, 0), c(1e-30, 0), c(1e30, 0), c(1e160, 0), c(1e300, 0),
                c(1, 1e8), c(1, 1e12), c(2^-990, 1e8), c(2^-990, 1e12), c(2^-500, 1e12), c(2^960, 1e12))
  for (unit_scale in units) {
    scale <- unit_scale[1L]
    offset <- unit_scale[2L]
    shifted <- d + offset
    one_sample_t <- (colMeans(d) + offset) / (apply(d, 2L, sd) / sqrt(n))
    one_sample <- 2 * pt(-abs(one_sample_t), n - 1)
    unit <- list(signflip = pvalues_signflip(shifted, B = 30, seed = 1),
                 permutation = pvalues_permutation(d, groups, B = 30, seed = 1),
                 lm = pvalues_lm(d, D, "treated", B = 30, seed = 1))
    {
      X <- scale * shifted
      label <- sprintf("scale %g, offset %g", scale, offset)
      P <- list(signflip = pvalues_signflip(X, B = 30, seed = 1),
                permutation = pvalues_permutation(X, groups, B = 30, seed = 1),
                lm = pvalues_lm(X, D, "treated", B = 30, seed = 1))
      expect_lte(relative(P$signflip[1, ], one_sample), 1e-12, label = paste(label, "sign flips, row 1"))
      expect_lte(relative(P$permutation[1, ], two_groups), 1e-12, label = paste(label, "two groups, row 1"))
      expect_lte(relative(P$lm[1, ], lm_p), 1e-12, label = paste(label, "linear model, row 1"))
      for (f in names(P)) expect_lte(relative(P[[f]], unit[[f]]), 1e-12, label = paste(label, f, "every row"))
      expect_lte(relative(Corvel:::one_sample_t(X), one_sample_t), 1e-12, label = paste(label, "one-sample t map"))
      expect_lte(relative(Corvel:::lm_t(X, D, c(0, 1, 0)), lm_t), 1e-12, label = paste(label, "linear model t map"))
    }
  }
})
