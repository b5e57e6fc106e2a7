# Builds data/corvel_example.rda, the example data shipped with Corvel.
#
# Run from the repository root:  Rscript data-raw/make-example.R
#
# 20 matched pairs of subjects (one treated, one control in each pair) and
# 300 variables. Each variable has a pair effect shared by the two members
# of a pair, and subject-level noise that is correlated within blocks of 10
# neighbouring variables. 30 variables, scattered at random, are shifted in
# the treated subjects: 20 upwards and 10 downwards, by between 0.5 and 1.5
# standard deviations of a within-pair difference. Values are rounded to 3
# decimals, which keeps the file small.
set.seed(20240611)

pairs <- 20L
m <- 300L
block <- rep(seq_len(m / 10L), each = 10L)

# Subject-level noise: a block factor with loading 0.6 and independent parts
# with loading 0.8, so unit variance and correlation 0.36 within a block.
noise <- function() {
  factor <- matrix(rnorm(pairs * max(block)), pairs)[, block]
  (0.6 * factor + 0.8 * matrix(rnorm(pairs * m), pairs)) * 0.7
}
pair_effect <- matrix(rnorm(pairs * m), pairs)

effects <- sort(sample.int(m, 30L))
shift <- numeric(m)
shift[effects] <- sample(c(rep(1, 20L), rep(-1, 10L))) * sample(seq(0.5, 1.5, length.out = 30L))
# in units of the standard deviation of a difference, 0.7 * sqrt(2)
shift <- shift * 0.7 * sqrt(2)

treated <- pair_effect + noise() + matrix(shift, pairs, m, byrow = TRUE)
control <- pair_effect + noise()

X <- round(rbind(treated, control), 3)
dimnames(X) <- list(c(sprintf("treated%02d", seq_len(pairs)), sprintf("control%02d", seq_len(pairs))),
                    sprintf("v%03d", seq_len(m)))

corvel_example <- list(
  X = X,
  group = factor(rep(c("treated", "control"), each = pairs), levels = c("treated", "control")),
  pair = rep(seq_len(pairs), 2L),
  effects = effects
)

dir.create("data", showWarnings = FALSE)
save(corvel_example, file = file.path("data", "corvel_example.rda"), compress = "xz", version = 2)
