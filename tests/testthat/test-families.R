# The error guarantee of every family the R functions accept: under the
# complete null, TD > 0 for the set of all hypotheses at most as often as the
# test's level allows, with searches run to the end.

# P of one-sample sign-flip t-tests: n subjects, m variables, the first
# `effects` shifted by `shift` standard deviations.
null_problem <- function(m, B, n = 20L, effects = 0L, shift = 2) {
  X <- matrix(rnorm(n * m), n, m)
  X[, seq_len(effects)] <- X[, seq_len(effects)] + shift
  flips <- rbind(1, matrix(sample(c(-1, 1), (B - 1L) * n, replace = TRUE), B - 1L, n))
  mu <- flips %*% X / n
  ss <- matrix(colSums(X^2), B, m, byrow = TRUE)
  t <- mu / sqrt((ss - n * mu^2) / (n - 1) / n)
  2 * pt(-abs(t), n - 1)
}

# Data sets cycling over m = 4..max_m, B in (100, 200), alpha in (0.05, 0.1,
# 0.2) and delta in 0..2, the same for every family.
null_problems <- function(count, effects = 0L, max_m = 12L, seed = 1L) {
  set.seed(seed)
  lapply(seq_len(count), function(i) {
    m <- 4L + (i %% (max_m - 3L))
    B <- c(100L, 200L)[1L + i %% 2L]
    alpha <- c(0.05, 0.1, 0.2)[1L + (i %/% 2L) %% 3L]
    list(P = null_problem(m, B, effects = effects), m = m, alpha = alpha,
         delta = (i %/% 6L) %% 3L, level = (floor(B * alpha) + 1) / B)
  })
}

# Share of the problems with TD above `allowed` for S = all hypotheses, and
# the largest share the level allows: its mean plus two standard errors.
claim_rate <- function(problems, family, allowed = 0L) {
  over <- vapply(problems, function(x) {
    res <- suppressWarnings(corvel(x$P, seq_len(x$m), family = family, delta = x$delta,
                                   alpha = x$alpha, budget = 10^6, patience = Inf))
    expect_true(res$completed || res$exact)
    res$TD > allowed
  }, logical(1L))
  level <- vapply(problems, `[[`, double(1L), "level")
  c(rate = mean(over), bound = mean(level) + 2 * sqrt(sum(level * (1 - level))) / length(level))
}

test_that("every family keeps its level under the complete null, for delta 0, 1 and 2", {
  problems <- null_problems(540L)
  for (family in c("simes", "aorc", "beta", "higher.criticism")) {
    r <- claim_rate(problems, family)
    expect_lte(r[["rate"]], r[["bound"]], label = sprintf("%s: rate %.3f", family, r[["rate"]]))
  }
})

test_that("with a few real effects, TD claims no null hypothesis beyond what alpha allows", {
  problems <- null_problems(270L, effects = 2L, max_m = 8L, seed = 2L)
  for (family in c("simes", "beta", "higher.criticism")) {
    r <- claim_rate(problems, family, allowed = 2L)
    expect_lte(r[["rate"]], r[["bound"]], label = sprintf("%s: rate %.3f", family, r[["rate"]]))
  }
})
