# Runs the testthat suite against the package installed in the library given
# as the first argument; fails (non-zero status) on any failing test.
lib <- commandArgs(trailingOnly = TRUE)[1]
# A sanitizer runtime preloaded into this R must not reach the shell
# commands R runs (sed, rm at exit): they are not the code under test.
Sys.unsetenv("LD_PRELOAD")
suppressPackageStartupMessages({
  library(testthat)
  library(Corvel, lib.loc = lib)
})
res <- as.data.frame(test_dir("tests/testthat", package = "Corvel",
                              load_package = "installed", reporter = "summary",
                              stop_on_failure = FALSE, stop_on_warning = FALSE))
bad <- sum(res$failed > 0 | res$error)
cat(sprintf("\ntestthat: %d test blocks, %d failed\n", nrow(res), bad))
if (bad > 0 || nrow(res) == 0) quit(status = 1)
