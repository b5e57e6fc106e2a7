# Many gene sets of one expression study, before and after the sets were
# searched in parallel with searches that stop when they stall.
#
#   Rscript bench/genesets.R [--quick] [--lib DIR]
#
# Data: two groups of 19 samples, m genes in correlated blocks of 20 (a
# shared factor per block, correlation 0.3), 10% of the blocks
# differentially expressed (shifts of 0.5 to 2.5 standard deviations),
# pvalues_permutation() with B = 1000. Sets: 3000 overlapping sets of 10 to
# 1500 genes in a hierarchy like Gene Ontology's. Half of the roots are
# windows of contiguous genes (so of whole blocks) with a few genes from
# elsewhere, half mixtures of differential and other genes in a random
# proportion; each child is a random part of its parent, down to 10 genes.
#
# "before": corvel_sets() on one thread, budget 10^4, patience = Inf (every
# search runs to its budget, as the package did before). "after": the
# defaults (patience 1000 for "simes") on 2 threads, on a fit of its own;
# "p100": the same with patience = 100, the shorter stall rule. Printed for
# each: total seconds, mean and largest seconds per set, the share of sets
# certified exact, and the sum of TD; then how far the sets' TD fell below
# "before".
#
# --quick: m = 2000 and 600 sets (a few minutes); otherwise m = 5000 and
# m = 2 x 10^4 with 3000 sets each.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

expression_P <- function(m, n = 19L, block = 20L) {
  set.seed(m)
  blocks <- ceiling(seq_len(m) / block)
  factor_scores <- matrix(rnorm(2L * n * max(blocks)), 2L * n)
  X <- sqrt(0.3) * factor_scores[, blocks] + sqrt(0.7) * matrix(rnorm(2L * n * m), 2L * n)
  real <- which(blocks %in% sample(max(blocks), round(0.1 * max(blocks))))
  shift <- stats::runif(length(real), 0.5, 2.5)
  X[seq_len(n), real] <- sweep(X[seq_len(n), real, drop = FALSE], 2L, shift, `+`)
  colnames(X) <- sprintf("g%05d", seq_len(m))
  groups <- rep(c("a", "b"), each = n)
  list(P = pvalues_permutation(X, groups, B = 1000L, seed = 1L), real = real)
}

hierarchy <- function(m, count, genes, real) {
  set.seed(count + m)
  sets <- list()
  grow <- function(members, depth) {
    if (length(sets) >= count) return(invisible())
    sets[[length(sets) + 1L]] <<- sort(members)
    if (length(members) < 20L) return(invisible())
    for (child in seq_len(sample(2:4, 1L))) {
      size <- max(10L, round(length(members) * stats::runif(1L, 0.2, 0.6)))
      grow(sample(members, size), depth + 1L)
    }
  }
  while (length(sets) < count) {
    size <- sample(c(200L, 500L, 1000L, 1500L), 1L)
    if (stats::runif(1L) < 0.5) {
      start <- sample.int(m - size + 1L, 1L)
      window <- start:(start + size - 1L)
      grow(unique(c(window, sample.int(m, round(0.05 * size)))), 0L)
    } else {
      # a mixture of differential and other genes in a random proportion
      k <- min(length(real), round(size * stats::runif(1L, 0.1, 0.6)))
      grow(c(sample(real, k), sample(setdiff(seq_len(m), real), size - k)), 0L)
    }
  }
  stats::setNames(lapply(sets, function(s) genes[s]), sprintf("set%04d", seq_along(sets)))
}

run <- function(label, fit, sets, ...) {
  started <- proc.time()[["elapsed"]]
  table <- suppressMessages(corvel_sets(fit, sets, sort = "none", statistic = FALSE, rejected = FALSE, ...))
  total <- proc.time()[["elapsed"]] - started
  cat(sprintf("  %-7s total %7.1f s, per set mean %6.1f ms, largest %7.1f ms; certified %5.1f%%; sum of TD %d\n",
              label, total, 1000 * mean(table$seconds), 1000 * max(table$seconds),
              100 * mean(table$exact), sum(table$TD)))
  table
}

for (m in if (quick) 2000L else c(5000L, 20000L)) {
  count <- if (quick) 600L else 3000L
  started <- proc.time()[["elapsed"]]
  data <- expression_P(m)
  sets <- hierarchy(m, count, colnames(data$P), data$real)
  fit <- corvel_fit(data$P)
  cat(sprintf("\nm = %d genes, B = 1000, %d sets of %d to %d genes (P and fit in %.1f s)\n", m,
              length(sets), min(lengths(sets)), max(lengths(sets)), proc.time()[["elapsed"]] - started))
  before <- run("before", fit, sets, budget = 10000L, patience = Inf, threads = 1L)
  # a fresh fit, so that "after" finds none of the recalibrations "before" left in the memo
  runs <- list(after = run("after", corvel_fit(data$P), sets, threads = 2L),
               p100 = run("p100", corvel_fit(data$P), sets, threads = 2L, patience = 100L))
  for (label in names(runs)) {
    table <- runs[[label]]
    lost <- before$TD - table$TD
    cat(sprintf("  %s / before: sum of TD %.4f; sets below before: %d (largest drop %d, %.2f%% of its TD); certified sets %d -> %d\n",
                label, sum(table$TD) / max(1, sum(before$TD)), sum(lost > 0), max(0L, lost),
                100 * max(0, (lost / pmax(before$TD, 1))[lost > 0]), sum(before$exact), sum(table$exact)))
  }
}
