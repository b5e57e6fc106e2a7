# Benchmark of compact fits (precision = "single"): corvel_brain() with many
# copies, its peak memory per entry of P and its time against the same call
# with a tenth of the copies (scaled by 10); corvel_fit() against
# pvalues_signflip() on the same data, in both precisions; and how far the
# bounds move from double to single precision on the tested problems.
#
#   Rscript bench/compact.R [--quick] [--lib DIR]
#
# The images are those of bench/brain.R (brain_data.R): n = 30 subjects,
# two-sided sign flips, clusters of |z| > 3.1 at 26-connectivity, family
# "simes", 2 threads. Peak memory is measured in a fresh process per call,
# from the images in memory (see --brain-child).
#
# --quick: m = 2 x 10^4 voxels, B = 2000 against 200 (under a minute);
# otherwise m = 2 x 10^5, B = 10^4 against 1000 (the large call holds about
# 16 GB).

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- as.integer(opt("--m", if (quick) 20000L else 200000L))
B_large <- as.integer(opt("--B", if (quick) 2000L else 10000L))
B_small <- B_large %/% 10L
n <- 30L
threshold <- 3.1
threads <- 2L

source(file.path(dirname(script), "brain_data.R"))

# One corvel_brain() call in this fresh process: its time, the bounds of its
# clusters, and its peak memory: the peak resident size of the process above
# its size before the images were made, less the images themselves (which
# counts any garbage R kept from making them too, so it errs high).
if (identical(args[1L], "--brain-child")) {
  precision <- opt("--precision", "single")
  B <- as.integer(opt("--rows", B_small))
  invisible(gc())
  base <- status_kb("VmRSS") * 1024
  grid <- brain_grid(m)
  images <- brain_images(grid, n)
  image_bytes <- 8 * as.double(length(images))
  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  started <- proc.time()[["elapsed"]]
  res <- corvel_brain(images, mask = grid$mask, threshold = threshold, B = B, seed = 1,
                      threads = threads, precision = precision, peaks = 0L)
  run <- list(seconds = proc.time()[["elapsed"]] - started, value = res,
              peak = status_kb("VmHWM") * 1024 - base - image_bytes)
  cat(run$peak, run$seconds, paste(run$value$seconds, collapse = ","), "\n")
  saveRDS(run$value$table[c("cluster", "size", "TD")], opt("--out", tempfile()))
  quit(save = "no")
}

brain_child <- function(B, precision) {
  out <- tempfile(fileext = ".rds")
  lines <- system2(file.path(R.home("bin"), "Rscript"),
                   c(script, "--brain-child", "--rows", B, "--precision", precision, "--out", out,
                     "--lib", lib, "--m", m, "--B", B_large),
                   stdout = TRUE)
  fields <- strsplit(trimws(lines[length(lines)]), " +")[[1]]
  table <- readRDS(out)
  unlink(out)
  list(peak = as.numeric(fields[1]), seconds = as.numeric(fields[2]),
       stages = stats::setNames(as.numeric(strsplit(fields[3], ",")[[1]]), c("read", "pvalues", "fit", "labels", "sets", "table")),
       table = table)
}

cat(sprintf("compact fits (precision = \"single\"): brain images, m = %d voxels, n = %d subjects, |z| > %s, %d threads\n\n",
            m, n, format(threshold), threads))

# corvel_brain() at B_large against B_small scaled by 10.
large <- brain_child(B_large, "single")
small <- brain_child(B_small, "single")
entries <- as.double(m) * B_large
cat(sprintf("  corvel_brain(precision = \"single\") at B = %d: %.1f s, peak memory added %.0f MB = %.2f bytes per entry of P (target <= 6; the store alone holds 8: a 4-byte float and a 4-byte column per entry)\n",
            B_large, large$seconds, large$peak / 2^20, large$peak / entries))
cat(sprintf("    stages: %s\n", paste(sprintf("%s %.1f s", names(large$stages), large$stages), collapse = ", ")))
cat(sprintf("  the same at B = %d: %.1f s; B = %d against it scaled by %d: %.2f x (target <= 1.2)\n",
            B_small, small$seconds, B_large, B_large %/% B_small, large$seconds / (small$seconds * B_large / B_small)))
cat(sprintf("    stages at B = %d: %s\n", B_small, paste(sprintf("%s %.1f s", names(small$stages), small$stages), collapse = ", ")))
double_small <- brain_child(B_small, "double")
cat(sprintf("  at B = %d with precision = \"double\": %.1f s, peak memory added %.2f bytes per entry of P (single: %.2f)\n",
            B_small, double_small$seconds, double_small$peak / (as.double(m) * B_small), small$peak / (as.double(m) * B_small)))
cat(sprintf("    B = %d single against B = %d double scaled by %d: %.2f x\n", B_large, B_small, B_large %/% B_small,
            large$seconds / (double_small$seconds * B_large / B_small)))
cat(sprintf("    stages, B = %d single against B = %d single scaled by %d: %s\n", B_large, B_small, B_large %/% B_small,
            paste(sprintf("%s %.2f x", names(large$stages), large$stages / pmax(small$stages * B_large / B_small, 1e-9))[c(2, 3, 5)], collapse = ", ")))
cat(sprintf("    stages at B = %d double: %s\n", B_small, paste(sprintf("%s %.1f s", names(double_small$stages), double_small$stages), collapse = ", ")))

# corvel_fit() against pvalues_signflip() on the same data, B = 1000 (at the
# quick size, B = 1000 too).
grid <- brain_grid(m)
set.seed(3)
X <- matrix(stats::rnorm(n * m), n, m)
X[, seq_len(m %/% 10L)] <- X[, seq_len(m %/% 10L)] + 0.8
made <- measure(pvalues_signflip(X, B = 1000L, seed = 1, threads = threads))
P <- made$value
made$value <- NULL
fit_double <- measure(corvel_fit(P, threads = threads))
fit_single <- measure(corvel_fit(P, threads = threads, precision = "single"))
# Rounding makes ties among the observed p-values (floats hold 2^23 values
# between 1/2 and 1); the searches take their slower path for tied
# observed p-values, on the compact fit as on the double fit of the
# rounded P.
cat(sprintf("\n  equal observed p-values: %d in P, %d once rounded up to floats\n",
            sum(duplicated(P[1L, ])), sum(duplicated(Corvel:::.corvel_observed(fit_single$value$core$ptr)))))
cat(sprintf("\n  corvel_fit() against pvalues_signflip() (%.2f s) at m = %d, n = %d, B = 1000 (target <= 1.5):\n", made$seconds, m, n))
cat(sprintf("    precision \"double\": %.2f s = %.2f x, memory added %.2f bytes per entry beside P\n",
            fit_double$seconds, fit_double$seconds / made$seconds, fit_double$peak / (1000 * m)))
cat(sprintf("    precision \"single\": %.2f s = %.2f x, memory added %.2f bytes per entry beside P\n",
            fit_single$seconds, fit_single$seconds / made$seconds, fit_single$peak / (1000 * m)))

# How far the bounds move from double to single precision: the clusters of
# the brain study (B_small), and sets and top-k lists of the P above.
moved <- function(what, a, b) {
  d <- b - a
  cat(sprintf("    %-44s %5d bounds: %d changed (%d up, %d down), largest change %d, TD in all %d -> %d\n",
              what, length(a), sum(d != 0), sum(d > 0), sum(d < 0), if (length(d)) max(abs(d)) else 0L, sum(a), sum(b)))
}
cat("\n  bounds, double -> single precision:\n")
moved(sprintf("clusters of the brain study (B = %d)", B_small), double_small$table$TD, small$table$TD)
set.seed(4)
sizes <- round(exp(seq(log(10), log(2000), length.out = 100)))
sets <- lapply(sizes, function(s) sort(sample.int(m, s, prob = rep(c(8, 1), c(m %/% 10L, m - m %/% 10L)))))
sets_double <- measure(corvel_sets(fit_double$value, sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = 100L, progress = FALSE, threads = threads))
sets_single <- measure(corvel_sets(fit_single$value, sets, sort = "none", statistic = FALSE, rejected = FALSE, budget = 100L, progress = FALSE, threads = threads))
moved("100 sets of 10 to 2000 hypotheses", sets_double$value$TD, sets_single$value$TD)
cat(sprintf("      searched in %.2f s (double) and %.2f s (single)\n", sets_double$seconds, sets_single$seconds))
top_double <- corvel_topk(fit_double$value, K = 200L, budget = 100L, threads = threads)
top_single <- corvel_topk(fit_single$value, K = 200L, budget = 100L, threads = threads)
moved("top-k lists, k = 1..200", top_double$TD, top_single$TD)
