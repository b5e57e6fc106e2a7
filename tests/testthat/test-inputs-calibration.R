# The calibration of the R functions: lambda is the floor(B * alpha)-th
# smallest row value, so the test's level is floor(B * alpha) / B <= alpha,
# and a P with B * alpha < 1, which could reject nothing, is refused.

# Observed p-values and permutation rows that all hold 0.05 (see
# test-corvel.R), with `rows` rows in all.
calibration_fixture <- function(rows) rbind(c(0.001, 0.04, 0.2), matrix(0.05, rows - 1L, 3))

test_that("too few rows for alpha stop every entry point with the rows needed", {
  P10 <- calibration_fixture(10L)
  P19 <- calibration_fixture(19L)
  P61 <- calibration_fixture(61L)
  needs20 <- "alpha = 0.05 needs at least B = 20 rows (the observed row and 19 permuted copies)"
  cases <- list(
    list(quote(corvel(P10, 1:3)), "too few rows of 'P' for alpha = 0.05: with B = 10 rows, B * alpha = 0.5 < 1, so the test can reject nothing and every bound would be 0"),
    list(quote(corvel(P10, 1:3)), needs20),
    list(quote(corvel(P19, 1:3)), "with B = 19 rows, B * alpha = 0.95 < 1"),
    list(quote(corvel_fit(P19)), needs20),
    list(quote(corvel_sets(P19, list(1:3), progress = FALSE)), needs20),
    list(quote(corvel_topk(P19, K = 2)), needs20),
    list(quote(corvel(P19, 1:3, family = "higher.criticism")), needs20),
    list(quote(corvel(P19, 1:3, family = "numerical", uncalibrated = TRUE)), needs20),
    list(quote(corvel_fit(P61, family = "beta", alpha = 0.01)), "alpha = 0.01 needs at least B = 100 rows"),
    list(quote(corvel(P61, 1:3, alpha = 0)), "no number of rows suffices with alpha = 0: use alpha > 0"),
    list(quote(corvel(P61[1:49, ], 1:3, alpha = 1 / 49)), "B * alpha = 0.99999999999999989 < 1"),
    # refused from B and alpha alone, before the images are read
    list(quote(corvel_brain("no-such-file.nii", B = 10L)), "with B = 10 rows, B * alpha = 0.5 < 1"),
    list(quote(corvel_brain("no-such-file.nii", B = 10L)), needs20)
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})

test_that("the rows the error asks for are enough and one fewer is not, by the calibration's own arithmetic", {
  P <- calibration_fixture(60L)
  # 49 * (1 / 49) rounds below 1, so that alpha needs 50 rows, not 49
  cases <- list(c(alpha = 0.05, rows = 20), c(alpha = 0.1, rows = 10), c(alpha = 0.3, rows = 4),
                c(alpha = 0.07, rows = 15), c(alpha = 0.03, rows = 34), c(alpha = 0.5, rows = 2),
                c(alpha = 1 / 49, rows = 50), c(alpha = 1 / 3, rows = 3))
  for (case in cases) {
    alpha <- case[["alpha"]]
    rows <- case[["rows"]]
    label <- paste("alpha", format(alpha))
    expect_error(corvel(P[seq_len(rows - 1), , drop = FALSE], 1:3, alpha = alpha),
                 sprintf("needs at least B = %d rows", rows), fixed = TRUE, label = label)
    res <- expect_silent(corvel(P[seq_len(rows), ], 1:3, alpha = alpha))
    expect_gt(res$level, 0)
    expect_lte(res$level, alpha)
  }
})

test_that("the prepared problem refuses too few rows itself, in every family, without harm to R", {
  code <- paste(
    "P <- rbind(c(0.001, 0.04, 0.2), matrix(0.05, 18, 3))",
    "for (family in c('simes', 'aorc', 'beta', 'higher.criticism', 'numerical')) {",
    "  msg <- tryCatch({ Corvel:::.corvel_prepare(P, family, 0L, 0.05, 1L); 'prepared' },",
    "                  error = function(e) conditionMessage(e))",
    "  cat(family, ': ', msg, '\\n', sep = '')",
    "}",
    "cat('prepared with 20 rows:', class(Corvel:::.corvel_prepare(rbind(P, 0.05), 'simes', 0L, 0.05, 1L)), '\\n')",
    sep = "\n")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  for (family in c("simes", "aorc", "beta", "higher.criticism", "numerical")) {
    expect_match(out, sprintf("^%s: with B = 19 rows of 'P' and alpha = 0.05, B \\* alpha < 1: .*needs at least B = 20 rows$", family),
                 all = FALSE, label = family)
  }
  expect_match(out, "prepared with 20 rows: externalptr", all = FALSE, fixed = TRUE)
})

test_that("level is floor(B * alpha) / B, and results print the confidence they hold", {
  cases <- list(
    list(B = 1000L, alpha = 0.05, level = 0.05, says = "95% confidence (alpha 0.05, B = 1000 rows of P)"),
    list(B = 999L, alpha = 0.05, level = 49 / 999,
         says = "95% confidence (alpha 0.05; with B = 999 rows of P the test's level is 0.04905)"),
    list(B = 20L, alpha = 0.05, level = 0.05, says = "95% confidence (alpha 0.05, B = 20 rows of P)"),
    list(B = 39L, alpha = 0.1, level = 3 / 39,
         says = "90% confidence (alpha 0.1; with B = 39 rows of P the test's level is 0.07692)")
  )
  for (case in cases) {
    P <- calibration_fixture(case$B)
    label <- sprintf("B %d, alpha %s", case$B, format(case$alpha))
    fit <- corvel_fit(P, alpha = case$alpha)
    res <- corvel(fit, 1:3)
    sets <- corvel_sets(fit, list(all = 1:3), progress = FALSE)
    top <- corvel_topk(fit, K = 2)
    expect_equal(c(fit$level, res$level, attr(sets, "level"), attr(top, "level")), rep(case$level, 4), label = label)
    expect_lte(res$level, case$alpha)
    for (x in list(res, summary(res), fit, sets, top)) {
      expect_match(paste(capture.output(print(x)), collapse = " "), case$says, fixed = TRUE,
                   label = paste(label, class(x)[1]))
    }
  }  # the uncalibrated family claims no confidence
  fit <- suppressWarnings(corvel_fit(calibration_fixture(20L), family = "numerical", uncalibrated = TRUE))
  for (x in list(fit, corvel(fit, 1:3))) {
    out <- paste(capture.output(print(x)), collapse = " ")
    expect_match(out, "no error guarantee (alpha 0.05, B = 20 rows of P)", fixed = TRUE, label = class(x)[1])
    expect_no_match(out, "% confidence", fixed = TRUE, label = class(x)[1])
  }
})

test_that("corvel() bounds what the registered routine bounds at the alpha one rejected row lower", {
  # For "simes" and "aorc" the two calibrations differ only in the position
  # of lambda, floor(B * alpha) - 1 against floor(B * alpha); an alpha of
  # (floor(B * alpha) - 1/2) / B gives the routine the same position. The
  # top-k lists of weak effects are where the two positions part.
  set.seed(31)
  parted <- 0L
  for (B in c(20L, 21L, 40L, 57L)) {
    X <- matrix(rnorm(12 * 8), 12, 8)
    X[, 1:4] <- X[, 1:4] + 1
    P <- pvalues_signflip(X, B = B, seed = B)
    lower <- (floor(B * 0.05) - 0.5) / B
    for (family in c("simes", "aorc")) {
      fit <- suppressWarnings(corvel_fit(P, family = family))
      for (k in 1:8) {
        S <- sort(order(P[1, ])[1:k])
        label <- sprintf("B %d, %s, k %d", B, family, k)
        ours <- corvel(fit, S, budget = 10^5, patience = Inf, search = "plain")
        routine <- Corvel:::Corvel(P, S, 10^5L, family, 0L, lower)
        expect_identical(ours[c("TD", "TD_heuristic")], routine[c("TD", "TD_heuristic")], label = label)
        parted <- parted + (Corvel:::Corvel(P, S, 10^5L, family, 0L, 0.05)$TD != ours$TD)
      }
    }
  }
  expect_gt(parted, 0L)
})

test_that("cluster tables and TDP clusters print the same confidence", {
  set.seed(5)
  images <- array(rnorm(5 * 5 * 3 * 12), c(5, 5, 3, 12))
  images[1:3, 1:3, 1:2, ] <- images[1:3, 1:3, 1:2, ] + 2
  says <- "95% confidence (alpha 0.05; with B = 999 rows of P the test's level is 0.04905)"
  brain <- suppressMessages(corvel_brain(images, threshold = 2, B = 999L, seed = 1))
  clusters <- suppressMessages(corvel_tdp_clusters(brain, tdp = 0.5))
  X <- matrix(rnorm(12 * 10), 12, 10)
  X[, 3:6] <- X[, 3:6] + 2
  fit <- corvel_fit(pvalues_signflip(X, B = 999L, seed = 2))
  path <- c(list(2L), lapply(2:9, function(j) c(j - 1L, j + 1L)), list(9L))
  graph <- suppressMessages(corvel_tdp_clusters(fit, tdp = 0.5, adjacency = path))
  for (x in list(brain, summary(brain), clusters, graph, summary(graph))) {
    # summaries wrap their sentences with an indent
    out <- gsub("\\s+", " ", paste(capture.output(print(x)), collapse = " "))
    expect_match(out, says, fixed = TRUE, label = class(x)[1])
  }
})
