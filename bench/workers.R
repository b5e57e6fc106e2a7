# Benchmark of P made past one process: its rows filled on 3 local worker
# processes against one process, and written to a file (backing =) so that
# the calling process never holds P whole: the calling process's peak
# memory as a ratio to P, measured in a fresh process.
#
#   Rscript bench/workers.R [--quick] [--lib DIR]
#
# One-sample sign flips of n = 30 subjects, m = 2 x 10^5 variables and
# B = 1000 (--quick: m = 2 x 10^4, B = 500), 2 threads per process. All
# figures come from this one run.

script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1L]))
source(file.path(dirname(script), "setup.R"))

m <- if (quick) 20000L else 200000L
n <- 30L
B <- if (quick) 500L else 1000L
threads <- 2L
P_bytes <- 8 * as.double(B) * m

data_of <- function() {
  set.seed(1)
  matrix(stats::rnorm(n * m), n, m)
}
cluster_of <- function(k) {
  cl <- parallel::makePSOCKcluster(k)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  parallel::clusterCall(cl, function(lib) suppressPackageStartupMessages(library(Corvel, lib.loc = lib)), lib)
  cl
}

if (identical(args[1L], "--backing-child")) {
  X <- data_of()
  cl <- if (args[2L] == "0") NULL else cluster_of(as.integer(args[2L]))
  path <- tempfile(fileext = ".corvelp")
  run <- measure(pvalues_signflip(X, B = B, seed = 1, threads = threads, workers = cl, backing = path))
  cat(run$peak, run$seconds, file.size(path), "\n")
  unlink(path)
  quit(save = "no")
}

cat(sprintf("P past one process: n = %d, m = %d, B = %d (P = %.0f MB), %d threads per process\n\n",
            n, m, B, P_bytes / 2^20, threads))
X <- data_of()
one <- measure(pvalues_signflip(X, B = B, seed = 1, threads = threads))
cl <- cluster_of(3L)
on3 <- measure(pvalues_signflip(X, B = B, seed = 1, threads = threads, workers = cl))
parallel::stopCluster(cl)
cat(sprintf("  one process: %.2f s; 3 local workers: %.2f s = %.2f x one process; the same P: %s\n",
            one$seconds, on3$seconds, on3$seconds / one$seconds, identical(one$value, on3$value)))
rm(one, on3)

child <- function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, "--backing-child", k, "--lib", lib, if (quick) "--quick"), stdout = TRUE)
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
}
for (k in c(0L, 3L)) {
  f <- child(k)
  cat(sprintf("  to a file, %s: the calling process's peak memory %.0f MB = %.2f x P; %.2f s; the file %.0f MB = %.3f x P\n",
              if (k == 0L) "in this process" else sprintf("on %d workers", k),
              f[1L] / 2^20, f[1L] / P_bytes, f[2L], f[3L] / 2^20, f[3L] / P_bytes))
}
