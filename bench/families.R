# What each family guarantees and what it costs.
#
#   Rscript bench/families.R [--quick] [--lib DIR]
#
# 1. Error rate under the complete null: sign-flip t-tests of 20 subjects,
#    every hypothesis null, S = all m hypotheses, alpha = 0.1, searches run
#    to the end (budget 10^6). For each family, delta, m and B the share of
#    data sets with TD > 0, next to the test's level floor(B alpha) / B (at
#    most alpha) and their ratio; "se" is the standard error of the share at
#    alpha, and "bound" = alpha + 2 se, the largest share that alpha allows;
#    a share above it is marked "!".
# 2. The family table of the README: sign-flip data of 20 subjects, m = 2000
#    variables of which 10% have a real effect, B = 1000, alpha = 0.05, one
#    thread; TD, TD_heuristic and the seconds of corvel() on a fit, for the
#    50 smallest p-values and for 100 variables half of which are real, at
#    budgets 0, 10 and 100.
#
# --quick: 100 data sets per cell of the error-rate table and the family
# table at m = 500 (a few minutes); otherwise 300 data sets per cell and
# m = 2000.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))
source(file.path(dirname(script), "signflip.R"))

families <- c("simes", "aorc", "beta", "higher.criticism")

# ---- 1. Error rate under the complete null ----

null_P <- function(m, B, n = 20L) {
  X <- matrix(rnorm(n * m), n, m)
  flips <- rbind(1, matrix(sample(c(-1, 1), (B - 1L) * n, replace = TRUE), B - 1L, n))
  mu <- flips %*% X / n
  ss <- matrix(colSums(X^2), B, m, byrow = TRUE)
  2 * pt(-abs(mu / sqrt((ss - n * mu^2) / (n - 1) / n)), n - 1)
}

reps <- if (quick) 100L else 300L
alpha <- 0.1
cat(sprintf("Error rate under the complete null: S = all m hypotheses, alpha = %s, %d data sets per cell,\n", format(alpha), reps))
cat("searches run to the end; rate = share of data sets with TD > 0\n\n")
se <- sqrt(alpha * (1 - alpha) / reps)
cat(sprintf("  %-17s %5s %3s %4s %7s %7s %10s %6s %7s %8s\n", "family", "delta", "m", "B", "rate", "level", "rate/level", "se",
            "bound", "seconds"))
above <- 0L
for (m in c(4L, 8L, 12L)) {
  for (B in c(100L, 200L)) {
    set.seed(1000L * m + B)
    problems <- lapply(seq_len(reps), function(i) null_P(m, B))
    level <- floor(B * alpha) / B
    for (family in families) {
      for (delta in 0:2) {
        started <- proc.time()[["elapsed"]]
        over <- vapply(problems, function(P) {
          suppressWarnings(corvel(P, seq_len(m), family = family, delta = delta, alpha = alpha,
                                  budget = 10^6, patience = Inf, threads = 1L))$TD > 0
        }, logical(1L))
        rate <- mean(over)
        above <- above + (rate > alpha + 2 * se)
        cat(sprintf("  %-17s %5d %3d %4d %7.3f %7.3f %10.2f %6.3f %7.3f %8.1f%s\n", family, delta, m, B,
                    rate, level, rate / level, se, alpha + 2 * se,
                    proc.time()[["elapsed"]] - started, if (rate > alpha + 2 * se) " !" else ""))
      }
    }
  }
}

cat(sprintf("\n  %d of the cells above alpha + 2 se (about 2.3%% of the cells are, by chance alone)\n", above))

# ---- 2. The family table ----

m <- if (quick) 500L else 2000L
data <- signflip_P(m, 1000L)
P <- data$P
nulls <- setdiff(seq_len(m), data$effects)
sets <- list(`50 smallest p` = order(P[1, ])[1:50],
             `100, half real` = sort(c(data$effects[1:50], nulls[1:50])))
cat(sprintf("\nFamilies on sign-flip data: m = %d (10%% real), B = 1000, alpha = 0.05, one thread\n\n", m))
cat(sprintf("  %-17s %-15s %6s %4s %12s %8s\n", "family", "set", "budget", "TD", "TD_heuristic", "seconds"))
for (family in families) {
  started <- proc.time()[["elapsed"]]
  fit <- suppressWarnings(corvel_fit(P, family = family, threads = 1L))
  cat(sprintf("  %-17s %-15s %6s %4s %12s %8.2f\n", family, "(corvel_fit)", "", "", "",
              proc.time()[["elapsed"]] - started))
  for (name in names(sets)) {
    for (budget in c(0L, 10L, 100L)) {
      started <- proc.time()[["elapsed"]]
      res <- corvel(fit, sets[[name]], budget = budget, threads = 1L)
      cat(sprintf("  %-17s %-15s %6d %4d %12d %8.2f\n", family, name, budget, res$TD,
                  res$TD_heuristic, proc.time()[["elapsed"]] - started))
    }
  }
}
