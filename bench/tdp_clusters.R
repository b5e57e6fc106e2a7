# Benchmark of TDP clusters on brain-like images (see bench/brain_data.R):
# the tree of supra-threshold clusters built and first queried, then queried
# again at other levels, each against corvel_fit() alone on the same P.
#
#   Rscript bench/tdp_clusters.R [--quick] [--lib DIR]
#
# Two-sided sign flips, 26-connectivity, family "simes", 2 threads, n = 30
# subjects, B = 1000; m = 2 x 10^5 voxels in the mask, or 2 x 10^4 with
# --quick. All figures come from this one run.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))
source(file.path(dirname(script), "brain_data.R"))

m <- if (quick) 20000L else 200000L
n <- 30L
B <- 1000L
threads <- 2L
levels <- c(0.7, 0.5, 0.9, 0.3)

grid <- brain_grid(m)
images <- brain_images(grid, n)
cat(sprintf("TDP clusters: m = %d voxels in the mask of a %s grid, n = %d subjects, B = %d, %d threads\n\n",
            m, paste(grid$dim, collapse = " x "), n, B, threads))
brain <- corvel_brain(images, mask = grid$mask, threshold = 3.1, B = B, seed = 1, threads = threads)
rm(images)
fit_seconds <- measure(corvel_fit(brain$fit$P, threads = threads))$seconds
cat(sprintf("  corvel_fit() alone on the same P: %.2f s\n\n", fit_seconds))

cat("  level  query                     seconds  x fit  clusters  voxels  needed search  searches  (target)\n")
for (i in seq_along(levels)) {
  run <- measure(corvel_tdp_clusters(brain, tdp = levels[i], threads = threads))
  res <- run$value
  what <- if (res$tree$built) sprintf("tree %.2f s + first query", res$tree$seconds[["tree"]]) else "again, tree kept"
  target <- if (i == 1L) "<= 0.5" else "<= 0.1"
  cat(sprintf("  %5.2f  %-24s %8.2f  %5.2f  %8d  %6d  %13d  %8d  (%s)\n", levels[i], what, run$seconds,
              run$seconds / fit_seconds, nrow(res$table), sum(res$table$size), res$tree$raised,
              res$tree$searches, target))
}
cat(sprintf("\n  supra-threshold clusters in the tree: %d\n", res$tree$clusters))
top <- utils::head(as.data.frame(res), 5L)
cat(sprintf("  at level %s, the largest clusters:\n", format(levels[length(levels)])))
print(top[, c("cluster", "size", "TD", "TDP", "exact", "peak", "x", "y", "z")], row.names = FALSE)
