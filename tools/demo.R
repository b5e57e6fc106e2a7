# Quick start on the example data shipped with Corvel: 20 matched pairs of
# subjects, 300 variables, 30 of them with a real effect. The within-pair
# differences are tested by sign flips (B = 1000, the first row the observed
# data), and the table gives the bounds of a few sets.
#
# Run with the package installed:  Rscript tools/demo.R   (or: make demo)
suppressPackageStartupMessages(library(Corvel))
options(width = 120)

ex <- corvel_example
treated <- ex$group == "treated"
D <- ex$X[treated, ] - ex$X[!treated, ]
P <- pvalues_signflip(D, B = 1000, seed = 1)

by_p <- order(P[1, ])
sets <- list("10 smallest p" = by_p[1:10],
             "20 smallest p" = by_p[1:20],
             "50 smallest p" = by_p[1:50],
             "p < 0.01" = which(P[1, ] < 0.01),
             "columns 1-50" = 1:50,
             "the 30 real effects" = ex$effects)

# One setup for all sets: corvel_fit() sorts and calibrates once, and
# corvel_sets() runs one search per set. The family is "simes": measured on
# data like these, the other families give TD = 0 (see README, "Choosing a
# family").
setup <- system.time(fit <- corvel_fit(P))[["elapsed"]]
rows <- corvel_sets(fit, sets)
rows$real <- vapply(sets, function(S) sum(S %in% ex$effects), 0L)
rows$TDP <- round(rows$TDP, 3)
rows$seconds <- round(rows$seconds, 3)

cat(sprintf("%d pairs, %d variables (%d with a real effect), B = %d sign flips, alpha = 0.05 (actual level %s)\n\n",
            nrow(D), ncol(D), length(ex$effects), nrow(P), format((floor(nrow(P) * 0.05) + 1) / nrow(P))))
cat(sprintf("family \"simes\"; setup (corvel_fit): %.2f s; 'seconds' below is each set's search alone\n\n", setup))
print(as.data.frame(rows)[c("set", "size", "TD", "TDP", "real", "TD_heuristic", "exact", "iter", "Queue", "seconds")],
      row.names = FALSE)

top <- corvel_topk(fit, K = 40)
longest <- max(top$k[top$TDP >= 0.8])
cat(sprintf("\nTop-k lists, k = 1..40: the longest with TDP >= 0.8 has k = %d and TD = %d (%d real effects in it).\n",
            longest, top$TD[longest], sum(by_p[seq_len(longest)] %in% ex$effects)))
cat("\nTD: with 95% confidence at least TD hypotheses of the set are real effects; TDP = TD / size.\n",
    "'real' is the true count, known here because the data are simulated.\n",
    "'exact' is TRUE when TD equals TD_heuristic: TD is then the exact closed-testing bound. Otherwise\n",
    "(a search stopped at its budget) TD is valid but may be below the exact bound, at most TD_heuristic.\n", sep = "")
