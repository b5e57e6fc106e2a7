# Compact fits (precision = "single"): the fit of P rounded up to floats, in
# every function that takes a fit and in the images' pipeline; fits and
# results saved with saveRDS() hold their rows once and answer the same
# once read back.

# P with columns that only rounding makes equal (2 beside 1, 5 beside 4)
# and values below the smallest normal float.
compact_P <- local({
  set.seed(37)
  X <- matrix(rnorm(12 * 40), 12)
  X[, 1:12] <- X[, 1:12] + 1.3
  P <- pvalues_signflip(X, B = 200, seed = 37)
  P[, 2] <- pmin(P[, 1] + 1e-9, 1)
  P[, 5] <- pmin(P[, 4] + 2e-9, 1)
  P[1, 3] <- 1e-40
  P[7, 6] <- 1e-300
  colnames(P) <- sprintf("g%02d", seq_len(ncol(P)))
  P
})

line_graph <- function(m) lapply(seq_len(m), function(i) setdiff(c(i - 1L, i + 1L), c(0L, m + 1L)))

without_seconds <- function(x) as.data.frame(x)[setdiff(names(x), "seconds")]

test_that("the rounding moves every p-value up to the nearest float and no further", {
  R <- Corvel:::round_up_to_float(compact_P)
  expect_identical(dimnames(R), dimnames(compact_P))
  expect_true(all(R >= compact_P))
  normal <- compact_P >= 2^-126
  expect_true(all(R[normal] - compact_P[normal] < compact_P[normal] * 2^-23))
  expect_identical(R[[1, 3]], 2^-126)
  expect_identical(R[[7, 6]], 2^-126)
  expect_identical(Corvel:::round_up_to_float(matrix(c(0, 1, 0.5, 0.25))), matrix(c(0, 1, 0.5, 0.25)))
  # rounding makes ties that P does not have
  expect_false(any(compact_P[, 2] == compact_P[, 1] & compact_P[, 1] < 1))
  expect_gt(sum(R[, 2] == R[, 1]), 100L)
})

test_that("a compact fit gives exactly what the fit of the rounded P gives, on any number of threads", {
  R <- Corvel:::round_up_to_float(compact_P)
  sets <- list(top = order(compact_P[1, ])[1:10], effects = 1:12, ties = c(1, 2, 4, 5), rest = 13:40)
  for (family in c("simes", "beta")) {
    single <- corvel_fit(compact_P, family = family, precision = "single", threads = 2)
    rounded <- corvel_fit(R, family = family)
    expect_null(single$P)
    expect_identical(single[c("B", "m", "level")], rounded[c("B", "m", "level")])
    expect_identical(without_seconds(corvel_sets(single, sets, progress = FALSE, threads = 1)),
                     without_seconds(corvel_sets(rounded, sets, progress = FALSE)), label = family)
    expect_identical(without_seconds(corvel_sets(single, sets, progress = FALSE, threads = 2)),
                     without_seconds(corvel_sets(rounded, sets, progress = FALSE)), label = family)
    expect_identical(as.data.frame(corvel_topk(single, K = 15)), as.data.frame(corvel_topk(rounded, K = 15)), label = family)
    expect_identical(corvel(single, S = c("g01", "g02", "g03"))$TD, corvel(rounded, S = 1:3)$TD)
    if (family == "simes") {
      tdp_single <- corvel_tdp_clusters(single, tdp = 0.6, adjacency = line_graph(40))
      tdp_rounded <- corvel_tdp_clusters(rounded, tdp = 0.6, adjacency = line_graph(40))
      expect_identical(tdp_single$table, tdp_rounded$table)
      expect_identical(tdp_single$labels, tdp_rounded$labels)
      expect_gt(nrow(tdp_single$table), 0L)
    }
  }
  single <- corvel_fit(compact_P, precision = "single")
  expect_output(print(single), "stored sorted in single precision")
  expect_output(print(single), "beyond the stored rows")
  expect_output(print(single), "95% confidence")
})

# A small study: an 8 x 8 x 4 volume, 10 subjects, an effect in two blocks.
compact_images <- local({
  set.seed(5)
  images <- array(rnorm(8 * 8 * 4 * 10), c(8, 8, 4, 10))
  images[2:4, 2:4, 1:2, ] <- images[2:4, 2:4, 1:2, ] + 1.6
  images[6:7, 6:7, 3:4, ] <- images[6:7, 6:7, 3:4, ] + 1.2
  images
})

test_that("corvel_brain() with precision \"single\" bounds the clusters as the fit of the rounded P does", {
  # with a design, the rows come from the linear model's relabellings
  groups_of <- data.frame(group = rep(c("a", "b"), 5))
  with_design <- list(design = groups_of, formula = ~ group, coef = "groupb")
  double <- do.call(corvel_brain, c(list(compact_images, threshold = 2, B = 100, seed = 3), with_design))
  single <- do.call(corvel_brain, c(list(compact_images, threshold = 2, B = 100, seed = 3, precision = "single"), with_design))
  expect_identical(single$stat, double$stat)
  expect_identical(single$peaks, double$peaks)
  groups <- split(seq_along(double$labels), factor(double$labels, levels = double$table$cluster))
  rounded <- corvel_sets(corvel_fit(Corvel:::round_up_to_float(double$fit$P)), groups, progress = FALSE)
  expect_identical(single$table$TD, rounded$TD)
  expect_gt(nrow(single$table), 0L)

  double <- corvel_brain(compact_images, threshold = 2.3, B = 200, seed = 4)
  single <- corvel_brain(compact_images, threshold = 2.3, B = 200, seed = 4, precision = "single")
  expect_null(single$fit$P)
  expect_identical(single$settings$precision, "single")
  expect_identical(double$settings$precision, "double")
  # everything made from the data alone is the same
  for (name in c("labels", "voxels", "stat", "mean", "effect", "peaks")) expect_identical(single[[name]], double[[name]], label = name)
  same <- setdiff(names(double$table), c("TD", "TDP", "exact"))
  expect_identical(single$table[same], double$table[same])
  expect_gt(nrow(single$table), 0L)
  # the bounds are those of the rounded P, a valid table
  groups <- split(seq_along(double$labels), factor(double$labels, levels = double$table$cluster))
  rounded <- corvel_sets(corvel_fit(Corvel:::round_up_to_float(double$fit$P)), groups, progress = FALSE)
  expect_identical(single$table$TD, rounded$TD)
  expect_true(all(single$table$TD <= single$table$size))
  expect_equal(single$table$TDP, single$table$TD / single$table$size)
  expect_output(print(single), "95% confidence")
  expect_output(print(single), "rounded up to single precision")
})

test_that("saveRDS() writes P once, and a fit or a result read back answers the same", {
  res <- corvel_brain(compact_images, threshold = 2.3, B = 400, seed = 4)
  compact <- corvel_brain(compact_images, threshold = 2.3, B = 400, seed = 4, precision = "single")
  P_bytes <- 8 * 400 * length(res$voxels)
  # P (or the store, as many bytes) once; the rest of the result is small
  expect_lt(length(serialize(res, NULL)), 1.25 * P_bytes)
  expect_lt(length(serialize(compact, NULL)), 1.25 * P_bytes)
  expect_lt(length(serialize(res$fit, NULL)), 1.05 * P_bytes)
  groups <- list(a = which(res$labels == 1L), b = which(!is.na(res$labels)), c = seq_len(60))
  for (x in list(res, compact)) {
    path <- tempfile(fileext = ".rds")
    saveRDS(x, path)
    back <- readRDS(path)
    unlink(path)
    expect_identical(without_seconds(corvel_sets(back$fit, groups, progress = FALSE)),
                     without_seconds(corvel_sets(x$fit, groups, progress = FALSE)))
    expect_identical(corvel_topk(back$fit, K = 5)$TD, corvel_topk(x$fit, K = 5)$TD)
  }
  # a compact fit read back checks its stored rows before it is prepared again
  fit <- corvel_fit(compact_P, precision = "single")
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  unlink(path)
  expect_output(print(back), "prepared again from the stored rows")
  expect_identical(corvel(back, S = 1:12)$TD, corvel(fit, S = 1:12)$TD)
})

test_that("bad precision values and damaged stored rows are refused with a clear error", {
  rscript <- file.path(R.home("bin"), "Rscript")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  setup <- "library(Corvel); set.seed(1); P <- pvalues_signflip(matrix(rnorm(60), 6), B = 40, seed = 1);"
  cases <- list(
    list(call = "corvel_fit(P, precision = 'half')", error = "'precision' must be \"double\" or \"single\"; got \"half\""),
    list(call = "corvel_fit(P, precision = NA)", error = "'precision' must be \"double\" or \"single\"; got NA"),
    list(call = "corvel_fit(P, precision = c('single', 'double'))", error = "'precision' must be \"double\" or \"single\"; got \"single\", \"double\""),
    list(call = "corvel_fit(P, precision = 32)", error = "'precision' must be \"double\" or \"single\"; got 32"),
    list(call = "corvel_brain(array(rnorm(640), c(4, 4, 4, 10)), precision = 'float', B = 40)", error = "'precision' must be \"double\" or \"single\"; got \"float\""),
    list(call = "corvel_fit(replace(P, 5, NA), precision = 'single')", error = "'P' must not contain NA or NaN values: it has 1, the first in row 5, column 1"),
    list(call = "corvel_fit(P[1:10, ], precision = 'single')", error = "too few rows of 'P' for alpha = 0.05"),
    list(call = "f <- corvel_fit(P, precision = 'single'); f <- unserialize(serialize(f, NULL)); f$rows$orders[3, 2] <- 99L; corvel(f, 1:3)",
         error = "the stored rows of the fit are damaged: row 2 is not a row in ascending order with each column once; make the fit again from P"),
    list(call = "f <- corvel_fit(P, precision = 'single'); f <- unserialize(serialize(f, NULL)); f$rows$values <- f$rows$values[, 1:3]; corvel(f, 1:3)",
         error = "the stored rows must be two integer matrices of the same shape")
  )
  for (case in cases) {
    out <- suppressWarnings(system2(rscript, c("-e", shQuote(paste(setup, case$call))), stdout = TRUE, stderr = TRUE, env = env))
    expect_true(any(grepl(case$error, out, fixed = TRUE)), label = paste(case$call, "\n", paste(out, collapse = "\n")))
  }
})
