# Moderated t statistics: row 1 against limma's empirical-Bayes analysis,
# the prior refitted for every copy, the same P for any number of threads,
# and the error rate of corvel()'s bounds under the complete null.

# Genes with different variances (so that the prior's degrees of freedom are
# finite) and means, subjects in rows; the first `effects` genes get a shift
# in the subjects where `shifted` is TRUE.
expression_data <- function(n, m, shifted = rep(FALSE, n), effects = 0L, seed = 1) {
  set.seed(seed)
  sd <- exp(stats::rnorm(m, 0, 0.6))
  X <- matrix(stats::rnorm(n * m), n, m) * rep(sd, each = n) + rep(stats::runif(m, 4, 12), each = n)
  X[shifted, seq_len(effects)] <- X[shifted, seq_len(effects)] + 2 * rep(sd[seq_len(effects)], each = sum(shifted))
  colnames(X) <- sprintf("gene%03d", seq_len(m))
  X
}

# limma's moderated t p-values of the contrast, genes in rows for limma.
limma_pvalues <- function(X, D, contrast, alternative) {
  fit <- limma::eBayes(limma::contrasts.fit(limma::lmFit(t(X), D), contrast), trend = FALSE, robust = FALSE)
  t <- fit$t[, 1L]
  p <- switch(alternative,
              two.sided = 2 * stats::pt(-abs(t), fit$df.total),
              greater = stats::pt(t, fit$df.total, lower.tail = FALSE),
              less = stats::pt(t, fit$df.total))
  list(p = p, df.prior = fit$df.prior)
}

test_that("row 1 of the moderated P is limma's moderated t p-values, for coefficients, contrasts and both tails", {
  skip_if_not_installed("limma")
  n <- 10L
  subjects <- data.frame(group = factor(rep(c("a", "b", "c"), length.out = n)), age = seq(21, 66, length.out = n))
  D <- stats::model.matrix(~ group + age, subjects)
  X <- expression_data(n, 300L, subjects$group == "b", effects = 20L)
  # genes whose residual variances are all equal, less spread than sampling
  # alone makes: d0 infinite
  residuals <- qr.resid(qr(D), matrix(stats::rnorm(n * 40L), n))
  flat <- residuals / rep(sqrt(colSums(residuals^2)), each = n) + D %*% matrix(stats::rnorm(4L * 40L), 4L)
  cases <- list(
    list(data = X, coef = "groupb", alternative = "two.sided", infinite = FALSE),
    list(data = X, coef = c(0, 1, -1, 0), alternative = "greater", infinite = FALSE),
    list(data = X, coef = "age", alternative = "less", infinite = FALSE),
    list(data = flat, coef = "groupc", alternative = "two.sided", infinite = TRUE),
    list(data = X[, 1L, drop = FALSE], coef = "groupb", alternative = "two.sided", infinite = FALSE))
  for (case in cases) {
    label <- paste(deparse(case$coef), case$alternative, ncol(case$data), "genes")
    contrast <- if (is.character(case$coef)) as.double(colnames(D) == case$coef) else case$coef
    reference <- limma_pvalues(case$data, D, contrast, case$alternative)
    expect_identical(is.infinite(reference$df.prior), case$infinite, label = label)
    P <- pvalues_lm(case$data, D, case$coef, B = 20, alternative = case$alternative, seed = 1, statistic = "moderated")
    expect_lt(max(abs(P[1L, ] / reference$p - 1)), 1e-8, label = label)
  }
  # two groups without a design: the group coefficient of ~ group
  groups <- rep(c("x", "y"), each = 5L)
  reference <- limma_pvalues(X, cbind(1, groups == "x"), c(0, 1), "two.sided")
  P <- pvalues_permutation(X, groups, B = 20, seed = 1, statistic = "moderated")
  expect_lt(max(abs(P[1L, ] / reference$p - 1)), 1e-8)
  # the prior is fitted in the data's units, whatever their magnitude
  for (scale in c(1e-200, 1e200))
    expect_equal(pvalues_permutation(X * scale, groups, B = 20, seed = 1, statistic = "moderated"), P,
                 tolerance = 1e-10, label = paste("X times", scale))
})

test_that("every copy's prior is refitted from that copy: the rows are limma's p-values of the relabelled data", {
  skip_if_not_installed("limma")
  groups <- rep(1:2, each = 3L)
  X <- expression_data(6L, 60L, groups == 1L, effects = 10L, seed = 2)
  P <- pvalues_permutation(X, groups, B = "all", statistic = "moderated")
  # the 10 relabellings that put subject 1 in the first group, one for each
  # two-sided copy
  firsts <- utils::combn(6L, 3L)
  firsts <- firsts[, firsts[1L, ] == 1L]
  expected <- t(apply(firsts, 2L, function(first) limma_pvalues(X, cbind(1, seq_len(6L) %in% first), c(0, 1), "two.sided")$p))
  expect_equal(dim(P), dim(expected))
  # each row of P is one relabelling's p-values, and each relabelling is a row
  distance <- outer(seq_len(nrow(P)), seq_len(nrow(expected)),
                    Vectorize(function(i, j) max(abs(P[i, ] / expected[j, ] - 1))))
  expect_lt(max(apply(distance, 1L, min)), 1e-8)
  expect_setequal(apply(distance, 1L, which.min), seq_len(nrow(expected)))
})

test_that("the moderated P is the same on 1 and 3 threads, over several batches and blocks of columns", {
  n <- 12L
  subjects <- data.frame(group = rep(0:1, each = 6L), batch = rep(1:3, 4L))
  X <- expression_data(n, 1500L, subjects$group == 1L, effects = 50L, seed = 3)
  X[, 7L] <- 5  # no residual variation: finite moderated statistics, p-value 1
  for (scheme in c("permute", "signflip")) {
    one <- pvalues_lm(X, subjects, "group", formula = ~ group + batch, B = 300, seed = 5, threads = 1,
                      scheme = scheme, statistic = "moderated")
    expect_identical(pvalues_lm(X, subjects, "group", formula = ~ group + batch, B = 300, seed = 5, threads = 3,
                                scheme = scheme, statistic = "moderated"), one, label = scheme)
    expect_true(all(one >= 0 & one <= 1), label = scheme)
    expect_true(all(one[, 7L] == 1), label = scheme)
  }
  groups <- subjects$group
  expect_identical(pvalues_permutation(X, groups, B = 300, seed = 5, threads = 3, statistic = "moderated"),
                   pvalues_permutation(X, groups, B = 300, seed = 5, threads = 1, statistic = "moderated"))
})

test_that("under the complete null at 3 + 3 subjects, corvel() finds a true discovery at most at its level", {
  # Every data set is null: TD > 0 for all hypotheses is an error. With all
  # 10 two-sided (or 20 one-sided) relabellings as the rows of P, the level
  # is exactly alpha = 0.1; at that rate 300 data sets exceed
  # qbinom(0.999, 300, 0.1) errors with probability below 0.001.
  reps <- 300L
  alpha <- 0.1
  groups <- rep(c("a", "b"), each = 3L)
  D <- cbind(1, groups == "a")
  errors <- 0L
  for (rep in seq_len(reps)) {
    X <- expression_data(6L, 15L, seed = 100 + rep)
    P <- if (rep %% 2 == 0) pvalues_permutation(X, groups, B = "all", statistic = "moderated")
         else pvalues_lm(X, D, 2, B = "all", alternative = "greater", statistic = "moderated")
    errors <- errors + (corvel(P, S = seq_len(ncol(X)), alpha = alpha, threads = 1)$TD > 0)
  }
  expect_lte(errors, stats::qbinom(0.999, reps, alpha))
})

test_that("a statistic other than \"t\" or \"moderated\" is refused", {
  X <- expression_data(6L, 5L)
  cases <- list(
    list(quote(pvalues_lm(X, cbind(1, rep(0:1, 3)), 2, statistic = "wilcoxon")), "'arg' should be one of"),
    list(quote(pvalues_permutation(X, rep(0:1, 3), statistic = NA)), "'arg' must be NULL or a character vector"))
  for (case in cases) expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
})
