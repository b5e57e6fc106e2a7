# Benchmark of many sets from one setup: corvel_sets() on a collection of
# clusters and corvel_topk(), each against one corvel() call, and the peak
# memory a fit adds on top of P.
#
#   Rscript bench/sets.R [--quick] [--lib DIR]
#
# P comes from sign-flipped data as in bench/corvel.R: 20 subjects, m
# variables of which 10% have a real effect, B = 1000 rows, two-sided
# one-sample t-test p-values. The clusters have sizes from 10 to 1000 (log
# spaced), each with its own random share of real effects. Every search has
# budget 10. All figures come from this one run: a ratio divides two times
# measured here, one after the other.
#
# --quick: m = 5000 and 50 clusters (under a minute); otherwise m = 2 x 10^4
# and 200 clusters.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- if (quick) 5000L else 20000L
n_sets <- if (quick) 50L else 200L
B <- 1000L
budget <- 10L
K <- 100L

source(file.path(dirname(script), "signflip.R"))

# The peak memory of a fit, in a fresh process that holds only P: memory
# freed by earlier calls would otherwise be reused unseen.
if (identical(args[1L], "--fit-child")) {
  P <- readRDS(args[2L])
  fit <- measure(corvel_fit(P))
  cat(fit$peak, fit$seconds, "\n")
  quit(save = "no")
}

data <- signflip_P(m, B)
P <- data$P
set.seed(1)
sizes <- unique(round(exp(seq(log(10), log(1000), length.out = n_sets))))
sizes <- rep_len(sizes, n_sets)
nulls <- setdiff(seq_len(m), data$effects)
clusters <- lapply(sizes, function(s) {
  real <- min(length(data$effects), rbinom(1L, s, runif(1L)))
  sort(c(sample(data$effects, real), sample(nulls, s - real)))
})
names(clusters) <- sprintf("cluster%03d", seq_along(clusters))
one <- clusters[[which.min(abs(sizes - stats::median(sizes)))]]

cat(sprintf("many sets from one setup: m = %d, B = %d, simes, budget %d per set, %d clusters of sizes %d to %d\n\n",
            m, B, budget, n_sets, min(sizes), max(sizes)))

single <- measure(corvel(P, one, budget = budget))
sets <- measure(corvel_sets(P, clusters, sort = "none", statistic = FALSE, rejected = FALSE, budget = budget, progress = FALSE))
top <- measure(corvel_topk(P, K = K, budget = budget))
P_file <- tempfile(fileext = ".rds")
saveRDS(P, P_file, compress = FALSE)
child <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--fit-child", P_file, "--lib", lib), stdout = TRUE)
unlink(P_file)
fit <- as.list(stats::setNames(as.numeric(strsplit(trimws(child[length(child)]), " +")[[1]]), c("peak", "seconds")))

# The same results as one call per set, checked on a few sets.
for (i in unique(round(seq(1, n_sets, length.out = 5)))) {
  res <- corvel(P, clusters[[i]], budget = budget)
  stopifnot(identical(res$TD, sets$value$TD[i]), identical(res$iter, sets$value$iter[i]))
}

searches <- sum(sets$value$seconds)
cat(sprintf("  one corvel() call (a set of size %d):          %7.2f s\n", length(one), single$seconds))
cat(sprintf("  corvel_sets(), %d sets:                        %7.2f s  = %5.2f x one call (target <= 4)\n",
            n_sets, sets$seconds, sets$seconds / single$seconds))
cat(sprintf("    of which the searches:                       %7.2f s\n", searches))
cat(sprintf("    one corvel() call per set instead (estimate: %d x one call): %7.1f s = %5.0f x one call\n",
            n_sets, n_sets * single$seconds, n_sets))
cat(sprintf("  corvel_topk(K = %d):                          %7.2f s  = %5.2f x one call (target <= 3)\n",
            K, top$seconds, top$seconds / single$seconds))
cat(sprintf("    one corvel() call per k instead (estimate: %d x one call): %7.1f s\n",
            K, K * single$seconds))
cat(sprintf("  peak memory added by corvel_fit(): %.1f MB = %.2f x the %.1f MB of P (target <= 0.6)\n",
            fit$peak / 2^20, fit$peak / (8 * as.double(B) * m), 8 * as.double(B) * m / 2^20))
cat(sprintf("  setup (corvel_fit()) alone: %.2f s\n", fit$seconds))
