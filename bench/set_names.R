# Gene sets by name against the same sets by column number: the cost of
# reading a GMT file and matching its genes to colnames(P), as a ratio to
# corvel_sets() on the pre-matched column indices of the same sets.
#
#   Rscript bench/set_names.R [--quick] [--lib DIR]
#
# Data: m genes named like Ensembl IDs, in blocks of 20 with a shared
# factor, 10% of the blocks shifted in the treated group (both signs), two
# groups of 19 and B = 1000 rows from pvalues_permutation(). Sets: 5000 of
# 10 to 500 genes (log-spaced sizes, like a Gene Ontology collection), each
# a mixture of genes of shifted blocks and others, with 5% of each set's
# genes absent from P (as collections hold genes an array did not measure).
# The collection is written as a GMT file.
#
# Each path runs on a fresh fit of its own (the fit's memo of lambdas would
# otherwise speed up the runs that come after it), three times, alternating;
# the median time of each is printed, with the time of the matching alone
# and of the searches alone, and the ratio of the GMT path to the indexed
# one (the target is at most 1.3). Then Rprof's largest self times on the
# names path. With and without the table's subsets (TD_up, TD_down and the
# genes rejected one by one), which both paths search alike.
#
# --quick: m = 3000, 1000 sets and B = 200 (well under a minute).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- if (quick) 3000L else 8466L
n_sets <- if (quick) 1000L else 5000L
B <- if (quick) 200L else 1000L

expression_data <- function(m, n = 19L, block = 20L) {
  set.seed(36)
  blocks <- ceiling(seq_len(m) / block)
  scores <- matrix(stats::rnorm(2L * n * max(blocks)), 2L * n)
  X <- sqrt(0.3) * scores[, blocks] + sqrt(0.7) * matrix(stats::rnorm(2L * n * m), 2L * n)
  real <- which(blocks %in% sample(max(blocks), round(0.1 * max(blocks))))
  shift <- sample(c(-1, 1), length(real), replace = TRUE) * stats::runif(length(real), 0.5, 2)
  X[seq_len(n), real] <- sweep(X[seq_len(n), real, drop = FALSE], 2L, shift, `+`)
  colnames(X) <- sprintf("ENSG%011d", sample(1e9, m))
  groups <- rep(c("treated", "control"), each = n)
  P <- pvalues_permutation(X, groups, B = B, seed = 1L)
  list(P = P, real = real, statistic = colMeans(X[seq_len(n), ]) - colMeans(X[-seq_len(n), ]))
}

collection <- function(genes, real, count) {
  set.seed(count)
  sizes <- round(exp(stats::runif(count, log(10), log(500))))
  sets <- lapply(sizes, function(size) {
    k <- min(length(real), round(size * stats::runif(1L, 0, 0.5)))
    sort(unique(c(sample(real, k), sample(setdiff(seq_along(genes), real), size - k))))
  })
  absent <- lapply(sizes, function(size) sprintf("ENSG9%010d", sample(1e9, ceiling(0.05 * size))))
  names(sets) <- sprintf("GO_TERM_%05d", seq_len(count))
  list(indices = sets, genes = Map(function(s, a) c(genes[s], a), sets, absent))
}

write_gmt <- function(genes, file) {
  lines <- vapply(names(genes), function(name) paste(c(name, paste("description of", name), genes[[name]]), collapse = "\t"), "")
  writeLines(lines, file)
}

started <- proc.time()[["elapsed"]]
data <- expression_data(m)
P <- data$P
sets <- collection(colnames(P), data$real, n_sets)
gmt <- tempfile(fileext = ".gmt")
write_gmt(sets$genes, gmt)
cat(sprintf("m = %d genes, B = %d, %d sets of %d to %d genes (5%% not measured); data, P and GMT file in %.1f s\n",
            m, B, n_sets, min(lengths(sets$indices)), max(lengths(sets$indices)), proc.time()[["elapsed"]] - started))

# a list of names must name columns of P: the measured genes of each set
paths <- list(gmt = gmt, names = lapply(sets$indices, function(s) colnames(P)[s]), indexed = sets$indices)
runs <- list(
  bare = list(statistic = FALSE, rejected = FALSE),
  table = list(statistic = data$statistic, rejected = TRUE)
)
for (kind in names(runs)) {
  seconds <- matrix(NA_real_, 3L, length(paths), dimnames = list(NULL, names(paths)))
  search <- seconds
  tables <- list()
  for (r in 1:3) {
    for (path in names(paths)) {
      fit <- corvel_fit(P)
      run <- measure(suppressMessages(do.call(corvel_sets, c(list(fit, paths[[path]], threads = 2L), runs[[kind]]))))
      seconds[r, path] <- run$seconds
      search[r, path] <- sum(run$value$seconds)
      tables[[path]] <- run$value
    }
  }
  same <- function(a, b) {
    skip <- c("seconds", "dropped", "description")
    identical(a[, setdiff(names(a), skip)], b[, setdiff(names(b), skip)])
  }
  med <- apply(seconds, 2L, stats::median)
  cat(sprintf("\n%s (%s): median of 3 runs, 2 threads\n", kind,
              if (kind == "bare") "statistic = FALSE, rejected = FALSE" else "TD_up, TD_down and rejected"))
  for (path in names(paths)) {
    cat(sprintf("  %-8s total %6.2f s (searches %6.2f s, summed over threads)\n", path, med[[path]], stats::median(search[, path])))
  }
  cat(sprintf("  GMT path / indexed path: %.3f (target <= 1.3); names list / indexed: %.3f; tables identical: %s\n",
              med[["gmt"]] / med[["indexed"]], med[["names"]] / med[["indexed"]],
              same(tables$gmt, tables$indexed) && same(tables$names, tables$indexed)))
}

# The matching alone, and where the names path spends its time outside the
# searches.
fit <- corvel_fit(P)
parse <- measure(Corvel:::sets_of(gmt, P))
cat(sprintf("\nreading and matching the GMT file alone: %.3f s\n", parse$seconds))
profile <- tempfile()
utils::Rprof(profile, interval = 0.005)
invisible(suppressMessages(corvel_sets(fit, gmt, threads = 2L, statistic = FALSE, rejected = FALSE)))
utils::Rprof(NULL)
self <- utils::summaryRprof(profile)$by.self
cat("Rprof of the GMT path, largest self times:\n")
print(utils::head(self[, c("self.time", "self.pct")], 8L))
unlink(c(gmt, profile))
