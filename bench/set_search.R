# Benchmark of the set search on threads and of the top-k lists through it:
# "beta" corvel_sets() on 2 threads against 1 thread, and corvel_topk()
# against corvel_sets() of the same top-k sets, each with its bar, and
# whether the results agree.
#
#   Rscript bench/set_search.R [--quick] [--lib DIR]
#
# P comes from sign-flipped data (bench/signflip.R: 20 subjects, 10% of the
# m variables with a real effect, two-sided t-test p-values).
#
# "beta" sets: 20 sets of random hypotheses, sizes 20 to 200 (log spaced),
# budget 20 (quick: 5), m = 2000, B = 1000 (quick: 500), one fit prepared
# before. The first call is left out of the timing: it fills what the fit
# computes on first use. Then calls on 1 and 2 threads alternate, 5 of each
# (quick: 3), and the medians are compared (bar: 2 threads at most 0.6 x 1
# thread); the tables, but for their seconds, must be identical.
#
# Top-k: corvel_topk(K) against corvel_sets() of the K sets of the 1..K
# smallest p-values, simes, default budget and patience, 2 threads, m = 2 x
# 10^4 and K = 200 (quick: m = 5000, K = 100), B = 1000. Both from P (each
# call prepares its fit: the bar, at most 1.1) and both from one fit
# (the searches alone). Calls alternate, 5 of each (quick: 3); medians.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))
source(file.path(dirname(script), "signflip.R"))

reps <- if (quick) 3L else 5L

# Median seconds of each of two calls, run alternately `reps` times; the
# last value of each.
alternate <- function(first, second) {
  first <- substitute(first)
  second <- substitute(second)
  env <- parent.frame()
  times <- matrix(NA_real_, reps, 2L)
  for (r in seq_len(reps)) {
    a <- measure(eval(first, env))
    b <- measure(eval(second, env))
    times[r, ] <- c(a$seconds, b$seconds)
  }
  list(seconds = apply(times, 2L, stats::median), first = a$value, second = b$value)
}

without_seconds <- function(x) x[names(x) != "seconds"]
verdict <- function(ok) if (ok) "met" else "NOT met"

# "beta" sets on 1 and 2 threads
m <- 2000L
B <- if (quick) 500L else 1000L
budget <- if (quick) 5L else 20L
P <- signflip_P(m, B)$P
set.seed(1)
sizes <- round(exp(seq(log(20), log(200), length.out = 20)))
sets <- lapply(sizes, function(s) sort(sample(m, s)))
fit <- corvel_fit(P, family = "beta", threads = 1L)
invisible(corvel_sets(fit, sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = budget, progress = FALSE, threads = 1L))
beta <- alternate(corvel_sets(fit, sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = budget, progress = FALSE, threads = 1L),
                  corvel_sets(fit, sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = budget, progress = FALSE, threads = 2L))
ratio <- beta$seconds[2L] / beta$seconds[1L]
same <- identical(without_seconds(beta$first), without_seconds(beta$second))
cat(sprintf("\"beta\" corvel_sets(): %d sets of sizes %d to %d, m = %d, B = %d, budget %d, median of %d calls\n",
            length(sets), min(sizes), max(sizes), m, B, budget, reps))
cat(sprintf("  1 thread:  %7.2f s\n  2 threads: %7.2f s  = %5.2f x 1 thread (bar <= 0.6: %s)\n",
            beta$seconds[1L], beta$seconds[2L], ratio, verdict(ratio <= 0.6)))
cat(sprintf("  tables identical on 1 and 2 threads: %s\n\n", if (same) "yes" else "NO"))
rm(P, fit, beta)

# corvel_topk() against corvel_sets() of the same sets
m <- if (quick) 5000L else 20000L
K <- if (quick) 100L else 200L
B <- 1000L
threads <- 2L
P <- signflip_P(m, B)$P
ranking <- order(P[1L, ])
topk_sets <- lapply(seq_len(K), function(k) sort(ranking[seq_len(k)]))
from_P <- alternate(corvel_topk(P, K = K, threads = threads),
                    corvel_sets(P, topk_sets, sort = "none", statistic = FALSE, rejected = FALSE, progress = FALSE, threads = threads))
fit <- corvel_fit(P, threads = threads)
from_fit <- alternate(corvel_topk(fit, K = K, threads = threads),
                      corvel_sets(fit, topk_sets, sort = "none", statistic = FALSE, rejected = FALSE, progress = FALSE, threads = threads))
ratio_P <- from_P$seconds[1L] / from_P$seconds[2L]
ratio_fit <- from_fit$seconds[1L] / from_fit$seconds[2L]
agree <- identical(from_P$first$TD, from_P$second$TD) && identical(from_fit$first$TD, from_fit$second$TD) &&
  identical(from_P$first$TD, from_fit$first$TD)
cat(sprintf("corvel_topk(K = %d) against corvel_sets() of the same %d sets: simes, m = %d, B = %d, %d threads, median of %d calls\n",
            K, K, m, B, threads, reps))
cat(sprintf("  from P:        corvel_topk() %6.2f s, corvel_sets() %6.2f s: %5.2f x (bar <= 1.1: %s)\n",
            from_P$seconds[1L], from_P$seconds[2L], ratio_P, verdict(ratio_P <= 1.1)))
cat(sprintf("  from one fit:  corvel_topk() %6.2f s, corvel_sets() %6.2f s: %5.2f x\n",
            from_fit$seconds[1L], from_fit$seconds[2L], ratio_fit))
cat(sprintf("  TD columns agree: %s\n", if (agree) "yes" else "NO"))
