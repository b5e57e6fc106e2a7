# Benchmark of interrupts: how soon a long call stops after a time limit.
# Each call below runs well beyond a second when left alone; it is started
# under setTimeLimit(elapsed = 1), and the table gives the seconds from the
# start of the call until its error arrived, on 1 and 2 threads. A call
# that stops within half a second of the limit takes at most 1.5 s; the
# last column says whether it did.
#
#   Rscript bench/interrupts.R [--quick] [--lib DIR]
#
# The calls:
#   - corvel_sets(): 16 sets of 60 hypotheses of a small P whose searches run
#     for minutes at budget 10^6 (tests/testthat/fixtures/slow_search_P.rds,
#     100 rows and 150 columns, p-values in hundredths);
#   - corvel_tdp_clusters(): the same P, its columns a chain of neighbours;
#   - corvel_fit(): P from sign-flipped data (as in bench/sets.R), B = 1000,
#     m = 2 x 10^5 (--quick: "beta" at m = 2 x 10^4, whose row walks cost
#     more);
#   - pvalues_signflip(), pvalues_permutation(), pvalues_lm(): 30 subjects,
#     m = 5 x 10^4 variables, B = 4000 (--quick: m = 2 x 10^4); the linear
#     model has a group indicator and a covariate.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))
source(file.path(dirname(script), "signflip.R"))

limit <- 1
allowed <- 1.5

slow <- readRDS(file.path(dirname(script), "..", "tests", "testthat", "fixtures", "slow_search_P.rds")) / 100
slow_fit <- corvel_fit(slow, alpha = 0.1)
ranked <- order(slow[1, ])
set.seed(1)
slow_sets <- lapply(1:16, function(i) sort(c(ranked[1:40], sample(ranked[41:150], 20))))
chain <- lapply(seq_len(ncol(slow)), function(i) setdiff(c(i - 1L, i + 1L), c(0L, ncol(slow) + 1L)))

fit_m <- if (quick) 20000L else 200000L
fit_family <- if (quick) "beta" else "simes"
fit_P <- signflip_P(fit_m, 1000L)$P

n <- 30L
data_m <- if (quick) 20000L else 50000L
data_B <- 4000L
set.seed(2)
X <- matrix(rnorm(n * data_m), n, data_m)
groups <- rep(1:2, each = n / 2)
subjects <- data.frame(group = factor(groups), age = rnorm(n))

calls <- list(
  "corvel_sets()" = function(threads) corvel_sets(slow_fit, slow_sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = 1e6, patience = Inf, threads = threads, progress = FALSE),
  "corvel_tdp_clusters()" = function(threads) corvel_tdp_clusters(slow_fit, tdp = 0.1, adjacency = chain, budget = 1e6, patience = Inf, threads = threads),
  "corvel_fit()" = function(threads) suppressWarnings(corvel_fit(fit_P, family = fit_family, threads = threads)),
  "pvalues_signflip()" = function(threads) pvalues_signflip(X, B = data_B, seed = 1, threads = threads),
  "pvalues_permutation()" = function(threads) pvalues_permutation(X, groups, B = data_B, seed = 1, threads = threads),
  "pvalues_lm()" = function(threads) pvalues_lm(X, subjects, "group2", formula = ~ group + age, B = data_B, seed = 1, threads = threads)
)

# Seconds from the start of f(threads) under the time limit until it
# stopped, and whether it stopped on the limit (rather than finished or
# failed otherwise).
time_to_stop <- function(f, threads) {
  invisible(gc())
  started <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  outcome <- tryCatch({
    f(threads)
    "finished"
  }, error = function(e) if (grepl("time limit", conditionMessage(e))) "stopped" else conditionMessage(e))
  setTimeLimit(elapsed = Inf)
  list(seconds = proc.time()[["elapsed"]] - started, outcome = outcome)
}

cat(sprintf("interrupts: setTimeLimit(elapsed = %g) on calls that run well beyond it; seconds from the start of the call until it stopped (at most %g)\n\n",
            limit, allowed))
rows <- list()
for (name in names(calls)) for (threads in 1:2) {
  r <- time_to_stop(calls[[name]], threads)
  rows[[length(rows) + 1L]] <- data.frame(call = name, threads = threads, seconds = round(r$seconds, 2),
                                          outcome = r$outcome,
                                          within = r$outcome == "stopped" && r$seconds <= allowed)
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

# The fit still works after its searches were stopped.
after <- corvel_sets(slow_fit, slow_sets[1:2], sort = "none", statistic = FALSE, rejected = FALSE, budget = 20, threads = 2, progress = FALSE)$TD
fresh <- corvel_sets(corvel_fit(slow, alpha = 0.1), slow_sets[1:2], sort = "none", statistic = FALSE, rejected = FALSE, budget = 20, threads = 1, progress = FALSE)$TD
cat(sprintf("\nthe stopped fit afterwards: TD %s, a fresh fit: TD %s (%s)\n", paste(after, collapse = " "),
            paste(fresh, collapse = " "), if (identical(after, fresh)) "the same" else "DIFFERENT"))
cat(sprintf("%d of %d calls stopped within %g s\n", sum(table$within), nrow(table), allowed))
