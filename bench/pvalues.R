# Benchmark of P from data: pvalues_signflip() against corvel_fit() on its
# result, pvalues_lm() with three covariates against pvalues_signflip(),
# the peak memory they add beyond P, and the p-value function against pt().
#
#   Rscript bench/pvalues.R [--quick] [--lib DIR]
#
# The data: n = 30 subjects, m variables of which 10% have a mean shift of
# one standard deviation, B = 1000 rows; everything on 2 threads. The linear
# model has an intercept, the tested group indicator (15 + 15) and three
# covariates (two continuous, one binary). Times are wall-clock seconds, the
# shorter of two calls (the first call of a process also pays for the
# system's first huge pages), measured one after the other in this run, with
# the CPU seconds (all threads) of that call beside them. The peak memory of a call is measured in
# a fresh process that holds only X: the resident size just before the call
# against its peak during it (VmHWM, reset through /proc/self/clear_refs),
# minus the 8 B m bytes of P itself.
#
# The p-value function is compared with pt(): 10^6 statistics for each of 12
# degrees of freedom from 1 to 1000 (a third t-distributed, a third spread
# log-uniformly up to where p is 1e-300, a third spread log-uniformly from
# 1e-300 to 1e300, both signs), relative error where pt() is at least 1e-300.
#
# --quick: m = 2 x 10^4 and 10^5 statistics per df (about a minute);
# otherwise m = 2 x 10^5 (several minutes and about 5 GB of memory).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

n <- 30L
m <- as.integer(opt("--m", if (quick) 20000L else 200000L))
B <- 1000L
threads <- 2L
per_df <- if (quick) 1e5 else 1e6

make_data <- function(m) {
  set.seed(1)
  X <- matrix(rnorm(n * m), n, m)
  effects <- seq_len(round(0.1 * m))
  X[, effects] <- X[, effects] + 1
  group <- rep(0:1, each = n / 2)
  D <- cbind(intercept = 1, group = group, age = rnorm(n, 40, 10) + 5 * group,
             sex = rep(0:1, length.out = n), motion = rnorm(n))
  list(X = X, D = D, group = group)
}

calls <- list(
  signflip = function(d) pvalues_signflip(d$X, B = B, seed = 1, threads = threads),
  lm = function(d) pvalues_lm(d$X, d$D, "group", B = B, seed = 1, threads = threads),
  permutation = function(d) pvalues_permutation(d$X, d$group, B = B, seed = 1, threads = threads))

# Child: the peak memory one call adds beyond P, in bytes.
if (identical(args[1L], "--memory-child")) {
  d <- make_data(m)
  invisible(gc())
  rss <- status_kb("VmRSS")
  writeLines("5", "/proc/self/clear_refs")
  P <- calls[[args[2L]]](d)
  cat((status_kb("VmHWM") - rss) * 1024 - 8 * as.double(length(P)), "\n")
  quit(save = "no")
}

# The shorter of two runs of f(), and its CPU time; the result of the last.
timed <- function(f) {
  best <- NULL
  for (run in 1:2) {
    value <- NULL
    invisible(gc())
    started <- proc.time()
    value <- f()
    used <- proc.time() - started
    if (is.null(best) || used[["elapsed"]] < best$seconds)
      best <- list(seconds = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
  }
  c(best, list(value = value))
}
added_memory <- function(which) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(script, "--memory-child", which, "--m", m, "--lib", lib), stdout = TRUE)
  as.numeric(out[length(out)])
}

cat(sprintf("P from data: n = %d subjects, m = %d variables, B = %d rows, %d threads\n\n", n, m, B, threads))
d <- make_data(m)
signflip <- timed(function() calls$signflip(d))
P <- signflip$value
signflip$value <- NULL
fit <- timed(function() corvel_fit(P, threads = threads))
rm(P)
fit$value <- NULL
lm <- timed(function() calls$lm(d))
lm$value <- NULL
permutation <- timed(function() calls$permutation(d))
permutation$value <- NULL
rm(d)
invisible(gc())

line <- function(label, run) cat(sprintf("  %-34s %7.2f s (CPU %6.2f s)", label, run$seconds, run$cpu))
line("pvalues_signflip():", signflip)
cat("\n")
line("corvel_fit() on its P:", fit)
cat(sprintf("   signflip / fit = %.2f (target <= 1)\n", signflip$seconds / fit$seconds))
line("pvalues_lm(), 3 covariates:", lm)
cat(sprintf("   lm / signflip  = %.2f (target <= 1.5)\n", lm$seconds / signflip$seconds))
line("pvalues_permutation():", permutation)
cat(sprintf("   permutation / signflip = %.2f\n", permutation$seconds / signflip$seconds))

P_bytes <- 8 * as.double(B) * m
cat(sprintf("\n  peak memory added beyond P (%.0f MB), as a share of P (target <= 0.25):\n", P_bytes / 2^20))
for (which in names(calls)) {
  added <- added_memory(which)
  cat(sprintf("    %-12s %7.1f MB = %.3f x P\n", which, added / 2^20, added / P_bytes))
}

# The p-value function against pt().
set.seed(2)
dfs <- c(1, 2, 3, 5, 10, 25, 29, 60, 100, 101, 300, 1000)
worst <- 0
worst_at <- NULL
below <- 0
below_error <- 0
for (df in dfs) {
  far <- abs(stats::qt(1e-300, df))
  t <- c(stats::rt(per_df / 3, df), 10^stats::runif(per_df / 3, -3, log10(2 * far)),
         10^stats::runif(per_df / 3, -300, 300))
  t <- t * sample(c(-1, 1), length(t), replace = TRUE)
  reference <- stats::pt(t, df)
  p <- Corvel:::.corvel_t_pvalues(t, as.integer(df), "less", threads)
  normal <- reference >= 1e-300
  error <- abs(p - reference)[normal] / reference[normal]
  if (max(error) > worst) {
    worst <- max(error)
    worst_at <- c(df = df, t = t[normal][which.max(error)], p = reference[normal][which.max(error)])
  }
  below <- below + sum(!normal)
  below_error <- max(below_error, abs(p - reference)[!normal])
}
null_t <- stats::rt(1e6, 29)
ours <- timed(function() Corvel:::.corvel_t_pvalues(null_t, 29L, "two.sided", 1L))
theirs <- timed(function() 2 * stats::pt(-abs(null_t), 29))
cat(sprintf("\n  p-value function against pt(): %.3g statistics, df %s\n", length(dfs) * per_df, paste(dfs, collapse = ", ")))
cat(sprintf("    largest relative error where pt() >= 1e-300: %.2e (target <= 1e-12), at df %g, t = %.4g, p = %.3g\n",
            worst, worst_at[["df"]], worst_at[["t"]], worst_at[["p"]]))
cat(sprintf("    %d values below 1e-300: largest absolute error %.1e (below the smallest normal double, %.1e, the function may give 0)\n",
            below, below_error, .Machine$double.xmin))
cat(sprintf("    speed on t-distributed statistics, df 29, one thread: %.0f ns per value (pt(): %.0f ns)\n",
            ours$seconds * 1e3, theirs$seconds * 1e3))
