# Benchmark of certification: the plain search against the sharper one on
# sets that the plain heuristic finds hard, printed side by side from one run.
#
#   Rscript bench/certify.R [--quick] [--lib DIR]
#
# P comes from sign-flipped data (20 subjects, 10% of the m variables with a
# real effect, B = 1000 rows, two-sided t-test p-values), as in
# bench/sets.R. The sets: the 100 (or, at m = 2 x 10^5, 1000) smallest
# p-values; 1000 hypotheses, half with a real effect; 100 hypotheses, half
# with a real effect. Every row gives TD, TD_heuristic, exact, iterations and
# seconds of one search (the setup, shared by all rows of one m, excluded),
# and the milliseconds per iteration when it ran some.
#
# --quick: m = 10^4, simes with budgets 0 and 100, higher.criticism with
# budget 0 (a minute or two). Otherwise also m = 2 x 10^4 and 2 x 10^5, simes
# with budgets 0, 100 and 1000 (and 10^4 at m = 2 x 10^4), higher.criticism at
# m = 10^4 with budget 10.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

source(file.path(dirname(script), "signflip.R"))

runs <- if (quick) {
  list(list(m = 10000L, family = "simes", budgets = c(0L, 100L)),
       list(m = 10000L, family = "higher.criticism", budgets = 0L))
} else {
  list(list(m = 10000L, family = "simes", budgets = c(0L, 100L, 1000L)),
       list(m = 10000L, family = "higher.criticism", budgets = c(0L, 10L)),
       list(m = 20000L, family = "simes", budgets = c(0L, 100L, 1000L, 10000L)),
       list(m = 200000L, family = "simes", budgets = c(0L, 100L, 1000L)))
}

cat("plain search against the sharper search; B = 1000, alpha = 0.05; seconds exclude the setup\n\n")
cat(sprintf("%-7s %-16s %-22s %6s %6s | %-40s | %-40s\n", "m", "family", "set", "|S|", "budget",
            "plain: TD TD_heur exact iter sec ms/it", "sharp: TD TD_heur exact iter sec ms/it"))
data <- NULL
for (run in runs) {
  if (is.null(data) || ncol(data$P) != run$m) {
    data <- NULL
    invisible(gc())
    data <- signflip_P(run$m, 1000L)
  }
  fit <- suppressWarnings(corvel_fit(data$P, family = run$family))
  set.seed(2)
  nulls <- setdiff(seq_len(run$m), data$effects)
  smallest <- if (run$m >= 200000L) 1000L else 100L
  sets <- list(order(data$P[1, ])[seq_len(smallest)],
               sort(c(sample(data$effects, 500), sample(nulls, 500))),
               sort(c(sample(data$effects, 50), sample(nulls, 50))))
  names(sets) <- c(sprintf("%d smallest p", smallest), "1000, half real", "100, half real")
  for (name in names(sets)) for (budget in run$budgets) {
    cells <- vapply(c("plain", "sharp"), function(search) {
      seconds <- system.time(r <- corvel(fit, sets[[name]], budget = budget, search = search))[["elapsed"]]
      per <- if (r$iter > 0) sprintf("%5.2f", 1000 * seconds / r$iter) else "    -"
      sprintf("%5d %7d %5s %5d %7.2f %s", r$TD, r$TD_heuristic, r$exact, r$iter, seconds, per)
    }, "")
    cat(sprintf("%-7d %-16s %-22s %6d %6d | %-40s | %-40s\n", run$m, run$family, name,
                length(sets[[name]]), budget, cells[1], cells[2]))
  }
}
