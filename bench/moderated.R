# Benchmark of the moderated t statistic: pvalues_lm() with
# statistic = "moderated" against the same call with the t statistic, at a
# gene-expression size.
#
#   Rscript bench/moderated.R [--quick] [--lib DIR]
#
# The data: n = 12 samples (two groups of 6 and a batch covariate), m genes
# whose standard deviations spread log-normally (so that the prior's degrees
# of freedom are finite, as in expression data), 5% of them shifted in the
# second group; B = 1000 rows, 2 threads. Times are wall-clock seconds, the
# shorter of two calls, with the CPU seconds (all threads) beside them.
#
# --quick: m = 2000; otherwise m = 2 x 10^4.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

n <- 12L
m <- as.integer(opt("--m", if (quick) 2000L else 20000L))
B <- 1000L
threads <- 2L

set.seed(1)
sd <- exp(rnorm(m, 0, 0.5))
X <- matrix(rnorm(n * m), n, m) * rep(sd, each = n) + rep(runif(m, 4, 12), each = n)
subjects <- data.frame(group = rep(0:1, each = n / 2), batch = rep(0:1, n / 2))
X[subjects$group == 1, seq_len(m / 20)] <- X[subjects$group == 1, seq_len(m / 20)] + 2

# The shorter of two runs of f(), and its CPU time.
timed <- function(f) {
  best <- NULL
  for (run in 1:2) {
    invisible(gc())
    started <- proc.time()
    f()
    used <- proc.time() - started
    if (is.null(best) || used[["elapsed"]] < best$seconds)
      best <- list(seconds = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }
  best
}
call_lm <- function(statistic) {
  pvalues_lm(X, subjects, "group", formula = ~ group + batch, B = B, seed = 1, threads = threads,
             statistic = statistic)
}

cat(sprintf("Moderated t statistics: n = %d samples, m = %d genes, B = %d rows, %d threads\n\n", n, m, B, threads))
plain <- timed(function() call_lm("t"))
moderated <- timed(function() call_lm("moderated"))
line <- function(label, run) cat(sprintf("  %-36s %7.2f s (CPU %6.2f s)\n", label, run$seconds, run$cpu))
line("pvalues_lm(), t statistic:", plain)
line("pvalues_lm(), moderated t statistic:", moderated)
cat(sprintf("   moderated / plain = %.2f\n", moderated$seconds / plain$seconds))
