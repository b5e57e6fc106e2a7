# Subjects with a group, an age correlated with it and a sex; variables with
# an age effect and a group effect in the first two, without large offsets
# (lm() itself loses digits to those).
subjects_fixture <- function(n = 24, m = 8) {
  set.seed(31)
  group <- factor(rep(c("control", "treated"), length.out = n))
  subjects <- data.frame(group = group, age = 40 + 8 * (group == "treated") + rnorm(n, 0, 10),
                         sex = factor(sample(c("F", "M"), n, replace = TRUE)), site = rep(1:4, each = n / 4))
  X <- matrix(rnorm(n * m), n, m, dimnames = list(NULL, paste0("v", seq_len(m))))
  X <- X + 0.05 * subjects$age
  X[group == "treated", 1:2] <- X[group == "treated", 1:2] + 1.5
  list(subjects = subjects, X = X, D = model.matrix(~ group + age + sex, subjects))
}

test_that("row 1 is the p-value of summary(lm()) for a coefficient or a contrast, in both tails", {
  fx <- subjects_fixture()
  X <- fx$X
  D <- fx$D
  df <- nrow(X) - ncol(D)
  fits <- lapply(seq_len(ncol(X)), function(j) lm(X[, j] ~ D - 1))
  t_coef <- vapply(fits, function(f) summary(f)$coefficients["Dgrouptreated", "t value"], 1)
  contrast <- c(0, 1, 0.2, -1)
  t_contrast <- vapply(fits, function(f) sum(contrast * coef(f)) / sqrt(drop(contrast %*% vcov(f) %*% contrast)), 1)
  p_of <- function(t, alternative) switch(alternative, two.sided = 2 * pt(-abs(t), df),
                                          greater = pt(t, df, lower.tail = FALSE), less = pt(t, df))
  for (alternative in c("two.sided", "greater", "less")) {
    P <- pvalues_lm(X, D, "grouptreated", B = 20, alternative = alternative, seed = 1)
    expect_equal(P[1, ], setNames(p_of(t_coef, alternative), colnames(X)), tolerance = 1e-12, label = alternative)
    P <- pvalues_lm(X, D, contrast, B = 20, alternative = alternative, seed = 1)
    expect_equal(P[1, ], setNames(p_of(t_contrast, alternative), colnames(X)), tolerance = 1e-12, label = alternative)
  }
  expect_equal(unname(pvalues_lm(X, D, 2, B = 5)[1, ]),
               vapply(fits, function(f) summary(f)$coefficients["Dgrouptreated", "Pr(>|t|)"], 1), tolerance = 1e-12)
  # the formula interface gives the same matrix; blocks and sign flips leave
  # row 1 as it is, to the rounding of another basis of the same model
  P <- pvalues_lm(X, D, 2, B = 50, seed = 4)
  expect_identical(pvalues_lm(X, fx$subjects, "grouptreated", formula = ~ group + age + sex, B = 50, seed = 4), P)
  expect_equal(pvalues_lm(X, D, 2, B = 50, seed = 4, blocks = fx$subjects$site)[1, ], P[1, ], tolerance = 1e-13)
  expect_equal(pvalues_lm(X, D, 2, B = 50, seed = 4, scheme = "signflip")[1, ], P[1, ], tolerance = 1e-13)
})

# Six subjects in two blocks of three, a design with an intercept, the
# tested x, a covariate z and the indicator of block 2: the 36 relabellings
# within blocks and the 64 sign flips, listed, each giving the Freedman-Lane
# statistic computed with lm.fit(). Every row of P must be one of them in
# all columns at once (the same copy for every column), and with 299 rows
# every relabelling shows up. The block indicator and the intercept are
# constant within blocks, so the relabelled residuals never move along them.
test_that("every row is a Freedman-Lane copy, within blocks or by sign flips, shared by all columns", {
  set.seed(7)
  blocks <- c(1, 1, 1, 2, 2, 2)
  D <- cbind(1, x = c(0.3, 1.9, -0.8, 1.2, 0.1, -1.5), z = c(1, -0.4, 0.7, 0.2, -1.3, 0.9), b2 = blocks == 2)
  Z <- D[, -2]
  X <- matrix(rnorm(6 * 3), 6, 3) + D[, "z"]
  freedman_lane <- function(move) {
    vapply(seq_len(ncol(X)), function(j) {
      reduced <- lm.fit(Z, X[, j])
      fit <- lm.fit(D, reduced$fitted.values + move(reduced$residuals))
      t <- fit$coefficients[2] / sqrt(sum(fit$residuals^2) / 2 * solve(crossprod(D))[2, 2])
      2 * pt(-abs(t), 2)
    }, 1)
  }
  perms3 <- list(c(1, 2, 3), c(1, 3, 2), c(2, 1, 3), c(2, 3, 1), c(3, 1, 2), c(3, 2, 1))
  relabellings <- unlist(lapply(perms3, function(a) lapply(perms3, function(b) c(a, 3 + b))), recursive = FALSE)
  flips <- as.matrix(expand.grid(rep(list(c(-1, 1)), 6)))
  copies <- list(
    permute = t(vapply(relabellings, function(s) freedman_lane(function(e) e[s]), double(3))),
    signflip = t(apply(flips, 1L, function(s) freedman_lane(function(e) e * s))))
  for (scheme in names(copies)) {
    # more rows than the distinct copies: a warning names their number
    expect_warning(P <- pvalues_lm(X, D, "x", B = 300, blocks = blocks, scheme = scheme, seed = 2),
                   sprintf("'B' = 300 is more than the %d distinct copies", c(permute = 36, signflip = 32)[[scheme]]),
                   fixed = TRUE)
    which_copy <- apply(P, 1L, function(row) {
      hit <- which(apply(copies[[scheme]], 1L, function(r) all(abs(r - row) <= 1e-8 * r)))
      c(hit, NA)[1L]
    })
    expect_false(anyNA(which_copy), label = scheme)
    if (scheme == "permute") expect_true(all(seq_along(relabellings) %in% which_copy))
  }
})

test_that("the one-sample and two-group designs give the rows of pvalues_signflip() and pvalues_permutation()", {
  set.seed(8)
  X <- matrix(rnorm(11 * 40, mean = 0.3), 11, 40)
  groups <- rep(c("a", "b"), c(5, 6))
  expect_equal(pvalues_lm(X, matrix(1, 11, 1), 1, B = 200, scheme = "signflip", seed = 3),
               pvalues_signflip(X, B = 200, seed = 3), tolerance = 1e-12)
  expect_equal(pvalues_lm(X, cbind(1, groups == "a"), 2, B = 200, seed = 3, alternative = "less"),
               pvalues_permutation(X, groups, B = 200, seed = 3, alternative = "less"), tolerance = 1e-12)
  # and the same distinct copies in the same order
  expect_equal(pvalues_lm(X, matrix(1, 11, 1), 1, B = "all", scheme = "signflip"),
               pvalues_signflip(X, B = "all"), tolerance = 1e-12)
  expect_equal(pvalues_lm(X, cbind(1, groups == "a"), 2, B = "all"), pvalues_permutation(X, groups, B = "all"),
               tolerance = 1e-12)
})

# Under the null of x, with a strong age-like covariate z correlated with x
# (0.9) that affects every variable: the Freedman-Lane rows are exchangeable
# with row 1, so corvel() rejects the 20 null variables as a set (TD > 0) at
# most about alpha of the time. Permuting the data themselves (keeping the
# design) makes copies whose variables all share the permuted covariate
# effect, unlike the observed data, and corvel() then rejects about twice as
# often. 300 data sets: the bound is alpha plus two standard errors.
test_that("Freedman-Lane copies keep corvel()'s error rate where permuting the data does not", {
  set.seed(20)
  n <- 20
  m <- 20
  B <- 100
  alpha <- 0.1
  runs <- 300
  rejected <- matrix(FALSE, runs, 2, dimnames = list(NULL, c("freedman_lane", "naive")))
  for (r in seq_len(runs)) {
    z <- rnorm(n)
    D <- cbind(1, x = 0.9 * z + sqrt(0.19) * rnorm(n), z)
    Y <- 3 * z + matrix(rnorm(n * m), n, m)
    P <- pvalues_lm(Y, D, "x", B = B, threads = 1)
    scale <- solve(crossprod(D))[2, 2]
    naive <- rbind(P[1, ], t(vapply(2:B, function(b) {
      fit <- lm.fit(D, Y[sample.int(n), ])
      2 * pt(-abs(fit$coefficients[2, ] / sqrt(colSums(fit$residuals^2) / (n - 3) * scale)), n - 3)
    }, double(m))))
    rejected[r, ] <- c(corvel(P, S = 1:m, alpha = alpha, threads = 1)$TD > 0,
                       corvel(naive, S = 1:m, alpha = alpha, threads = 1)$TD > 0)
  }
  bound <- alpha + 2 * sqrt(alpha * (1 - alpha) / runs)
  rates <- colMeans(rejected)
  expect_lte(rates[["freedman_lane"]], bound)
  expect_gt(rates[["naive"]], bound)
})

test_that("variables without residuals get p-value 1, and neither X nor the design is modified", {
  fx <- subjects_fixture(m = 4)
  X <- cbind(fx$X, zero = 0, age = 3 - 0.5 * fx$subjects$age, constant = 7.1)
  D <- fx$D
  X0 <- X
  D0 <- D
  P <- pvalues_lm(X, D, "grouptreated", B = 30, seed = 1)
  expect_true(all(P[, c("zero", "age", "constant")] == 1))
  expect_true(all(P[, 1:4] > 0 & P[, 1:4] < 1))
  expect_identical(X, X0)
  expect_identical(D, D0)
  expect_true(all(pvalues_signflip(X, B = 30, seed = 1)[, "zero"] == 1))
  expect_identical(X, X0)
})

# Six subjects: every relabelling (720, or 36 within two blocks of three)
# or sign flip (64) with its Freedman-Lane p-values from lm.fit(); the
# distinct rows among them are the distinct copies. B = "all" must give
# each once and nothing else, and a B of one more must warn with their
# number. The designs: two groups (equal rows within a group); groups and
# a sex balanced within them (180 arrangements of the 4 kinds of subjects,
# but 156 copies: the sex is in the reduced model, and two arrangements
# whose sex directions differ only in sign give the same statistics; 78
# two-sided, as swapping the groups within each sex negates the statistic);
# a continuous covariate; blocks with covariates; sign flips, with a subject
# that an indicator column fits exactly (its sign changes nothing).
test_that("B = \"all\" gives every distinct Freedman-Lane copy once, for each design and scheme", {
  set.seed(17)
  X <- matrix(rnorm(6 * 3), 6, 3)
  g <- c(0, 0, 0, 1, 1, 1)
  x <- c(0.3, 1.9, -0.8, 1.2, 0.1, -2.6)
  z <- c(1, -0.4, 0.7, 0.2, -1.3, 0.9)
  blocks <- c(1, 1, 1, 2, 2, 2)
  perms <- function(n) if (n == 1) matrix(1L) else do.call(rbind, lapply(seq_len(n), function(i) cbind(i, perms(n - 1) + (perms(n - 1) >= i))))
  every <- perms(6)
  within <- every[apply(every, 1L, function(s) all(s[1:3] <= 3)), ]
  flips <- as.matrix(expand.grid(rep(list(c(1, -1)), 6)))
  cases <- list(
    list(D = cbind(1, g = g), coef = 2, moves = every, alternative = "two.sided", distinct = 10),
    list(D = cbind(1, g = g), coef = 2, moves = every, alternative = "greater", distinct = 20),
    list(D = cbind(1, g = g, sex = c(0, 0, 1, 0, 0, 1)), coef = 2, moves = every, alternative = "two.sided", distinct = 78),
    list(D = cbind(1, g = g, sex = c(0, 0, 1, 0, 0, 1)), coef = 2, moves = every, alternative = "less", distinct = 156),
    list(D = cbind(1, x = x), coef = 2, moves = every, alternative = "two.sided", distinct = 720),
    list(D = cbind(1, x = x, z = z, b2 = blocks == 2), coef = 2, moves = within, blocks = blocks, alternative = "two.sided", distinct = 36),
    list(D = cbind(1, x = x), coef = 2, moves = flips, alternative = "two.sided", distinct = 32),
    list(D = cbind(1, x = x), coef = 2, moves = flips, alternative = "greater", distinct = 64),
    list(D = cbind(1, x = x, only6 = c(0, 0, 0, 0, 0, 1)), coef = 2, moves = flips, alternative = "two.sided", distinct = 16))
  for (case in cases) {
    D <- case$D
    scheme <- if (identical(case$moves, flips)) "signflip" else "permute"
    label <- paste(paste(colnames(D)[-1], collapse = " + "), scheme, case$alternative)
    df <- nrow(D) - ncol(D)
    scale <- solve(crossprod(D))[case$coef, case$coef]
    p_of <- function(t) switch(case$alternative, two.sided = 2 * pt(-abs(t), df), greater = pt(t, df, lower.tail = FALSE),
                               less = pt(t, df))
    reference <- t(apply(case$moves, 1L, function(move) {
      vapply(seq_len(ncol(X)), function(j) {
        reduced <- lm.fit(D[, -case$coef, drop = FALSE], X[, j])
        e <- if (scheme == "signflip") reduced$residuals * move else reduced$residuals[move]
        fit <- lm.fit(D, reduced$fitted.values + e)
        p_of(fit$coefficients[case$coef] / sqrt(sum(fit$residuals^2) / df * scale))
      }, 1)
    }))
    P <- pvalues_lm(X, D, case$coef, B = "all", blocks = case$blocks, scheme = scheme, alternative = case$alternative)
    expect_identical(nrow(P), as.integer(case$distinct), label = label)
    expect_equal(P[1, ], reference[1, ], tolerance = 1e-12, label = label)
    hits <- lapply(seq_len(nrow(P)), function(i) which(colSums(abs(t(reference) - P[i, ]) <= 1e-9 * t(reference)) == ncol(P)))
    expect_true(all(lengths(hits) > 0L), label = paste(label, "every row is a copy"))
    expect_identical(sort(unlist(hits)), seq_len(nrow(reference)), label = paste(label, "each copy once"))
    expect_warning(pvalues_lm(X, D, case$coef, B = case$distinct + 1, blocks = case$blocks, scheme = scheme,
                              alternative = case$alternative, seed = 1),
                   sprintf("is more than the %d distinct copies", case$distinct), fixed = TRUE, label = label)
  }
})
