# Benchmark of the kept slow searches (../shared/repro, or --repro DIR): each
# problem's call on a fresh fit, timed, with its TD, TD_heuristic,
# iterations and why the search stopped; then corvel_topk(K = 60) of the
# slow top-k problem as a whole.
#
#   Rscript bench/repro.R [--quick] [--lib DIR] [--repro DIR]
#
# --quick runs the same: the whole takes seconds.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

repro <- opt("--repro", file.path(dirname(script), "..", "..", "shared", "repro"))
if (!dir.exists(repro)) {
  cat("no kept problems in", repro, "(pass --repro DIR): nothing to run\n")
  quit(save = "no")
}
kept <- function(name) readRDS(file.path(repro, name))

stop_reason <- function(r) {
  if (r$budget == 0L) "not run"
  else if (r$Queue == 0L) "completed"
  else if (isTRUE(r$stalled)) "stalled"
  else "budget"
}

topk_P <- kept("slow_topk_P.rds")
rest_P <- kept("slow_rest_P.rds")
rest_S <- kept("slow_rest_S.rds")
problems <- list(
  "slow_topk top 60" = list(P = topk_P, S = order(topk_P[1, ])[1:60]),
  "slow_rest first call" = list(P = rest_P, S = rest_S)
)

cat("kept slow searches: corvel(fit, S) on a fresh corvel_fit(P, alpha = 0.1); seconds exclude the fit\n\n")
cat(sprintf("%-22s %5s %5s %8s %5s %6s %8s  %s\n", "problem", "B", "m", "seconds", "TD",
            "TD_heur", "iter", "stop"))
for (name in names(problems)) {
  p <- problems[[name]]
  fit <- corvel_fit(p$P, alpha = 0.1)
  run <- measure(corvel(fit, p$S))
  r <- run$value
  cat(sprintf("%-22s %5d %5d %8.3f %5d %6d %8d  %s\n", name, nrow(p$P), ncol(p$P), run$seconds,
              r$TD, r$TD_heuristic, r$iter, stop_reason(r)))
}

fit <- corvel_fit(topk_P, alpha = 0.1)
run <- measure(corvel_topk(fit, K = 60))
top <- run$value
cat(sprintf("\ncorvel_topk(fit, K = 60) of slow_topk: %.2f s; TD at k = 60: %d; max TD: %d; lists not exact: %d\n",
            run$seconds, top$TD[60], max(top$TD), sum(!top$exact)))
