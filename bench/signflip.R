# P from sign-flipped data, shared by bench/sets.R and bench/certify.R: n
# subjects, m variables of which the first share * m have a real effect (a
# mean shift of one standard deviation), row 1 the observed data and rows
# 2..B random sign flips, two-sided one-sample t-test p-values. Seeded by m.
signflip_P <- function(m, B, n = 20L, share = 0.1) {
  set.seed(m)
  X <- matrix(rnorm(n * m), n, m)
  effects <- seq_len(round(share * m))
  X[, effects] <- X[, effects] + 1
  flips <- rbind(1, matrix(sample(c(-1, 1), (B - 1L) * n, replace = TRUE), B - 1L, n))
  ss <- colSums(X^2)
  P <- matrix(0, B, m)
  for (rows in split(seq_len(B), ceiling(seq_len(B) / 100))) {
    mu <- (flips[rows, , drop = FALSE] %*% X) / n
    v <- (rep(ss, each = length(rows)) - n * mu^2) / (n - 1)
    P[rows, ] <- 2 * pt(-abs(mu / sqrt(v / n)), n - 1)
  }
  list(P = P, effects = effects)
}
