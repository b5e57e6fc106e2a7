# The error guarantee of every family the R functions accept: under the
# complete null, TD > 0 for the set of all hypotheses at most as often as the
# test's level allows (at most alpha), with searches run to the end.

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
         delta = (i %/% 6L) %% 3L)
  })
}

# Share of the problems with TD above `allowed` for S = all hypotheses, and
# the largest share that alpha allows: its mean plus two standard errors.
# Every test's level, floor(B * alpha) / B, is at most its alpha.
claim_rate <- function(problems, family, allowed = 0L) {
  over <- vapply(problems, function(x) {
    res <- suppressWarnings(corvel(x$P, seq_len(x$m), family = family, delta = x$delta,
                                   alpha = x$alpha, budget = 10^6, patience = Inf, threads = 1L))
    expect_true(res$completed || res$exact)
    expect_lte(res$level, x$alpha)
    res$TD > allowed
  }, logical(1L))
  alpha <- vapply(problems, `[[`, double(1L), "alpha")
  c(rate = mean(over), bound = mean(alpha) + 2 * sqrt(sum(alpha * (1 - alpha))) / length(alpha))
}

# Data sets under the complete null made by the package's own designs: n = 16
# subjects, m = 3..8 variables, few rows (B = 10, 20, 39: with alpha = 0.1
# one, two and three rows rejected, the last a level of 3 / 39 below alpha),
# delta 0..2. The linear model's variables depend on a nuisance covariate,
# and its blocks keep two subjects of each group in each block of four.
design_problems <- function(design, count, seed) {
  set.seed(seed)
  n <- 16L
  subjects <- data.frame(group = factor(rep(c("control", "treated", "treated", "control"), 4L)),
                         age = round(stats::runif(n, 20, 70)))
  lapply(seq_len(count), function(i) {
    m <- 3L + i %% 6L
    B <- c(10L, 20L, 39L)[1L + i %% 3L]
    X <- matrix(rnorm(n * m), n, m)
    draw <- sample.int(10^6, 1L)
    P <- switch(design,
      signflip = pvalues_signflip(X, B = B, seed = draw, threads = 1L),
      permutation = pvalues_permutation(X, subjects$group, B = B, seed = draw, threads = 1L),
      lm = pvalues_lm(X + 0.05 * subjects$age, subjects, "grouptreated", formula = ~ group + age,
                      B = B, seed = draw, threads = 1L),
      lm_blocks = pvalues_lm(X + 0.05 * subjects$age, subjects, "grouptreated", formula = ~ group + age,
                             B = B, blocks = rep(1:4, each = 4L), seed = draw, threads = 1L))
    list(P = P, m = m, alpha = 0.1, delta = (i %/% 6L) %% 3L)
  })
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

test_that("every family keeps alpha under the complete null for every design that makes P, with few rows", {
  designs <- c(signflip = 1L, permutation = 2L, lm = 3L, lm_blocks = 4L)
  for (design in names(designs)) {
    problems <- design_problems(design, 300L, seed = designs[[design]])
    for (family in c("simes", "aorc", "beta", "higher.criticism")) {
      r <- claim_rate(problems, family)
      expect_lte(r[["rate"]], r[["bound"]], label = sprintf("%s, %s: rate %.3f", design, family, r[["rate"]]))
    }
  }
})
