# Benchmark of the top-k lists against the same sets through corvel_sets():
# corvel_topk(K) runs its K nested lists as one call of the set search, so
# it should cost about what corvel_sets() costs for the same K sets.
#
#   Rscript bench/topk.R [--quick] [--lib DIR]
#
# P comes from sign-flipped data as in bench/sets.R: 20 subjects, m
# variables of which 10% have a real effect, B = 1000 rows, simes, the
# default budget and patience, the default number of threads, from one fit
# (the searches alone) and from the matrix (with the setup). The tables are
# checked to agree.
#
# --quick: m = 5000 and K = 50; otherwise m = 2 x 10^4 and K = 200.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))
source(file.path(dirname(script), "signflip.R"))

m <- if (quick) 5000L else 20000L
K <- if (quick) 50L else 200L
B <- 1000L

P <- signflip_P(m, B)$P
ranking <- order(P[1L, ])[seq_len(K)]
lists <- lapply(seq_len(K), function(k) sort(ranking[seq_len(k)]))
fit <- corvel_fit(P)

# The two calls alternate, nine rounds each, so that both meet the memo of
# the fit in the same states and the machine's load alike; the medians.
compare <- function(top, sets, rounds = 9L) {
  runs <- lapply(seq_len(rounds), function(i) list(top = measure(top()), sets = measure(sets())))
  seconds <- function(which) stats::median(vapply(runs, function(r) r[[which]]$seconds, 0))
  list(top = seconds("top"), sets = seconds("sets"), top_value = runs[[1L]]$top$value, sets_value = runs[[1L]]$sets$value)
}
from_fit <- compare(function() corvel_topk(fit, K = K), function() corvel_sets(fit, lists, progress = FALSE))
from_P <- compare(function() corvel_topk(P, K = K), function() corvel_sets(P, lists, progress = FALSE), rounds = 3L)
same <- c("TD", "TDP", "TD_heuristic", "exact", "completed")
stopifnot(identical(as.list(from_fit$top_value[same]), as.list(from_fit$sets_value[same])),
          identical(from_P$top_value, from_fit$top_value))

cat(sprintf("top-k lists against the same sets: m = %d, B = %d, simes, K = %d, %d threads\n\n",
            m, B, K, Corvel:::default_threads()))
cat(sprintf("  from one fit:  corvel_topk() %6.2f s, corvel_sets() %6.2f s: %4.2f x (target <= 1.1)\n",
            from_fit$top, from_fit$sets, from_fit$top / from_fit$sets))
cat(sprintf("  from P:        corvel_topk() %6.2f s, corvel_sets() %6.2f s: %4.2f x (target <= 1.1)\n",
            from_P$top, from_P$sets, from_P$top / from_P$sets))
