# Moderated t statistics: the rows of P from the t statistics with each
# variable's residual variance shrunk towards a prior fitted to all the
# variables' residual variances of the same copy (see pvalues_lm()).

# The function that fills rows of P in place for a model from
# linear_model(): fill(P, row0, draws) writes the rows row0 + 1 .. row0 +
# ncol(draws), one per draw. With statistic "moderated", each draw's prior
# is fitted afresh by the compiled code from that draw's residual variances,
# taken back to the data's units through the exponents by which
# .corvel_coordinates() scaled the columns.
row_filler <- function(model, alternative, statistic, threads) {
  if (statistic == "moderated") {
    exponents <- attr(model$E, "exponents")
    return(function(P, row0, draws) .corvel_fill_moderated_rows(P, row0, model$E, model$Q, model$moving, model$V, draws, alternative, threads, exponents))
  }
  function(P, row0, draws) .corvel_fill_rows(P, row0, model$E, model$Q, model$moving, model$V, draws, alternative, threads)
}
