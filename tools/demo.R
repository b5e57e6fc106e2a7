# A small sign-flip example: 20 subjects, 200 variables of which the first 20
# have a real effect, B = 200 sign flips (the first one the identity, so row 1
# of P holds the observed p-values), two-sided one-sample t-tests.
#
# Run with the package installed:  Rscript tools/demo.R
suppressPackageStartupMessages(library(Corvel))
options(width = 120)

set.seed(2024)
n <- 20
m <- 200
B <- 200
effects <- 1:20
X <- matrix(rnorm(n * m), n, m)
X[, effects] <- X[, effects] + 1.2

flips <- rbind(1, matrix(sample(c(-1, 1), (B - 1) * n, replace = TRUE), B - 1, n))
t_pvalues <- function(signs) {
  Y <- X * signs
  t <- colMeans(Y) / (apply(Y, 2, sd) / sqrt(n))
  2 * pt(-abs(t), df = n - 1)
}
P <- t(apply(flips, 1, t_pvalues))

by_p <- order(P[1, ])
sets <- list("20 true effects" = effects,
             "10 smallest p" = by_p[1:10],
             "50 smallest p" = by_p[1:50])

# The simes search is fast and completes; the other families bound a search
# node only by the part of S already fixed outside the candidate set, so their
# searches are long and each of their steps recalibrates lambda over all
# permutations: they run here with a small budget, which they reach.
runs <- rbind(
  expand.grid(set = names(sets), family = "simes", budget = 10000L, stringsAsFactors = FALSE),
  expand.grid(set = "10 smallest p", family = c("higher.criticism", "beta"), budget = 30L,
              stringsAsFactors = FALSE)
)

rows <- lapply(seq_len(nrow(runs)), function(i) {
  run <- runs[i, ]
  seconds <- system.time(res <- corvel(P, sets[[run$set]], family = run$family, budget = run$budget))[["elapsed"]]
  data.frame(set = run$set, family = run$family, size = res$size, TD = res$TD,
             TDP = round(res$TDP, 3), TD_heuristic = res$TD_heuristic, iter = res$iter,
             completed = res$completed, seconds = round(seconds, 2))
})

cat(sprintf("n = %d subjects, m = %d variables (%d with an effect), B = %d sign flips, alpha = 0.05 (actual level %s)\n\n",
            n, m, length(effects), B, format((floor(B * 0.05) + 1) / B)))
print(do.call(rbind, rows), row.names = FALSE)
cat("\nTrue effects among the 10 smallest p-values:", sum(sets[["10 smallest p"]] %in% effects),
    "\nTrue effects among the 50 smallest p-values:", sum(sets[["50 smallest p"]] %in% effects), "\n")
cat("\nA search that completed gives the exact closed-testing bound; one stopped at its budget\n",
    "gives a valid bound TD that may be below the exact one, which is at most TD_heuristic.\n", sep = "")
