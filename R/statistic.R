# The statistic of each voxel: the t statistic of the tested model (one
# sample, or a coefficient or contrast of a linear model) and its
# z-equivalent, the scale the table, the maps and the clusters use.

# The one-sample t statistics of the columns of X, those of row 1 of
# pvalues_signflip()'s P: computed by the same code, so that they do not
# depend on the units of the data either.
one_sample_t <- function(X) {
  n <- nrow(X)
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(linear_model(matrix(1, n, 1L), 1, X, list(seq_len(n)), "signflip"))
}

# The z with the one-sided p-value of t: Phi(z) = F_t(t). Working on the
# log scale keeps z finite wherever t is; an infinite t (a voxel without
# spread) is taken as the largest double, and 0 / 0 as 0.
t_to_z <- function(t, df) {
  t[is.nan(t)] <- 0
  t <- pmin(pmax(t, -.Machine$double.xmax), .Machine$double.xmax)
  sign(t) * -stats::qnorm(stats::pt(-abs(t), df, log.p = TRUE), log.p = TRUE)
}

# The model matrix and the contrast that pvalues_lm() tests, from the same
# arguments, with a name for the table's header.
tested_model <- function(X, design, coef, formula = NULL, ...) {
  D <- design_matrix(design, formula, X)
  contrast <- tested_contrast(coef, D)
  name <- if (sum(contrast != 0) == 1L && all(contrast %in% c(0, 1))) {
    j <- which(contrast != 0)
    if (is.null(colnames(D)) || colnames(D)[j] == "") sprintf("coefficient %d", j) else sprintf("\"%s\"", colnames(D)[j])
  } else {
    sprintf("the contrast (%s)", paste(format(contrast), collapse = ", "))
  }
  list(D = D, contrast = contrast, name = name)
}

# The t statistics of the contrast in the least-squares fits of every column
# of X on the full-rank design D: those of row 1 of pvalues_lm()'s P,
# computed by the same code (from centred columns when the model keeps the
# constants in its nuisance part, so that an offset costs no precision).
lm_t <- function(X, D, contrast) {
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(linear_model(D, contrast, X, list(seq_len(nrow(X))), "signflip"))
}
