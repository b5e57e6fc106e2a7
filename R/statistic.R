# The statistic of each voxel: the t statistic of the tested model (one
# sample, or a coefficient or contrast of a linear model) and its
# z-equivalent, the scale the table, the maps and the clusters use.

# The tests of the voxels, the columns of X (subjects in rows): P, the
# p-values of the observed data (row 1) and of B - 1 copies, by sign flips
# or, with a design, by pvalues_lm() (`...` holds its further arguments);
# z, the z-equivalent of each voxel's observed t statistic; the test's
# degrees of freedom `df`; `effect`, the tested effect of each voxel in the
# images' units (the subjects' mean, or the contrast of the least-squares
# coefficients); and `statistic`, the words that describe z. With
# precision "single", P is the compact store of its rows (see
# compact_store()), built batch by batch as they are made, and `observed`
# is row 1 of P as made.
voxel_tests <- function(X, design, B, alternative, seed, threads, precision = "double", workers = NULL, ...) {
  n <- nrow(X)
  # workers (see check_workers()) fill the batches of rows; P is the same
  workers <- with_random_stream_kept(start_workers(workers))
  on.exit(stop_workers(workers))
  sink <- if (precision == "single") compact_sink(as.integer(threads)) else matrix_sink()
  if (is.null(design)) {
    df <- n - 1L
    tests <- signflip_tests(X, B, alternative, seed, as.integer(threads), sink, workers)
    return(c(rows_of(tests$P), list(z = t_to_z(tests$t, df), df = df, effect = colMeans(X),
                statistic = sprintf("z-equivalent of the one-sample t statistic (%d df)", df),
                settings = list(design = NULL, coef = NULL, contrast = NULL, tested = "the subjects' mean",
                                formula = NULL, blocks = NULL, scheme = "signflip"))))
  }
  P <- lm_P(X, design, B = B, alternative = alternative, seed = seed, threads = threads, ...,
            rows_out = function(fill) fill(sink, workers))
  model <- tested_model(X, design, ...)
  df <- n - ncol(model$D)
  # lm_t() makes the statistic from the model without blocks, by sign flips.
  # Where P's model relabels and a direction of the reduced model is
  # constant within every block (the intercept, block indicators), P's row 1
  # comes from a rotated basis of the reduced model, whose statistics agree
  # with these to about 10^-11 relative but not in every bit; the z of the
  # tables and maps stay those of lm_t().
  c(rows_of(P), list(z = t_to_z(lm_t(X, model$D, model$contrast), df), df = df,
       effect = contrast_effect(X, model$D, model$contrast),
       statistic = sprintf("z-equivalent of the t statistic of %s in the linear model (%d df)", model$name, df),
       settings = lm_settings(model, design, ...)))
}

# What the sink of voxel_tests() gave: P, or a compact store and the
# observed row, as the elements `P` and `observed`.
rows_of <- function(made) {
  if (is.matrix(made)) list(P = made, observed = NULL) else list(P = made$rows, observed = made$observed)
}

# The observed p-values of the tests, row 1 of P as made.
observed_p_of <- function(tests) if (is.null(tests$observed)) tests$P[1L, ] else tests$observed

# The arguments of pvalues_lm() that shaped P, as a result records them: the
# model matrix used, the tested coefficient as given and the contrast it
# names, the formula (as text), the blocks (those of a design read from FSL
# files unless others are given) and the scheme.
lm_settings <- function(model, design, coef, formula = NULL, blocks, scheme = c("permute", "signflip")) {
  if (missing(blocks)) blocks <- if (inherits(design, "fsl_design")) design$blocks else NULL
  list(design = model$D, coef = coef, contrast = model$contrast, tested = model$name,
       formula = if (is.null(formula)) NULL else paste(deparse(formula, width.cutoff = 500L), collapse = " "),
       blocks = blocks, scheme = match.arg(scheme))
}

# The P of pvalues_signflip(X, B, alternative, seed, threads), X a double
# matrix with at least 2 rows and B a whole number, and the t statistics its
# row 1 was made from: the compiled statistics of the same model for the
# identity draw, so the model of the data is made once.
signflip_tests <- function(X, B, alternative, seed, threads, sink = matrix_sink(), workers = NULL) {
  with_seed(seed, {
    model <- one_sample_model(X, threads)
    t <- observed_t(model, threads)
    list(P = annotated_P(fill_P(model, B, signflip_copies(model, alternative), alternative, batch_rows, threads, sink = sink,
                                      workers = workers), t),
         t = t)
  })
}

# The one-sample t statistics of the columns of X, those of row 1 of
# pvalues_signflip()'s P: computed by the same code, so that they do not
# depend on the units of the data either.
one_sample_t <- function(X) {
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(one_sample_model(X))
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
  k <- fsl_contrast_number(coef, design)
  if (!is.na(k)) return(list(D = D, contrast = fsl_contrast(design, k), name = fsl_contrast_name(design, k)))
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
# of X on the full-rank design D, by the code that makes pvalues_lm()'s P
# (from centred columns when the model keeps the constants in its nuisance
# part, so that an offset costs no precision), with the model of the sign
# flips: bit for bit those of P's row 1 unless P's model relabels with a
# direction constant within every block in its reduced part.
lm_t <- function(X, D, contrast) {
  if (!is.double(X)) storage.mode(X) <- "double"
  observed_t(linear_model(D, contrast, X, list(seq_len(nrow(X))), "signflip"))
}

# The contrast c'beta of the least-squares coefficients of every column of X
# on the full-rank design D: the tested effect in the units of X.
contrast_effect <- function(X, D, contrast) {
  as.vector(crossprod(contrast, qr.coef(qr(D), X)))
}
