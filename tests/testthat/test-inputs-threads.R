# Thread counts, interrupts and memory failures. Calls that once crashed R,
# or that would hang if their interrupts were lost, run in a child R process
# with a time-out, so that a regression fails a test rather than the run.

# The output lines of `code` run by a fresh Rscript that sees the libraries
# of this run; attribute "status" is set when it fails or times out.
run_child <- function(code, timeout = 120, prefix = "") {
  rscript <- file.path(R.home("bin"), "Rscript")
  command <- if (nzchar(prefix)) "bash" else rscript
  args <- if (nzchar(prefix)) c("-c", shQuote(paste(prefix, shQuote(rscript), "-e", shQuote(code)))) else c("-e", shQuote(code))
  suppressWarnings(system2(command, args, stdout = TRUE, stderr = TRUE, timeout = timeout,
                           env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))))
}

# R code of several lines as one, for a shell command line.
one_line <- function(code) {
  lines <- trimws(strsplit(code, "\n")[[1]])
  paste(lines[nzchar(lines)], collapse = "; ")
}

# The message of the error `call` raises in a child, or a description of
# how the child ended without one.
child_error <- function(setup, call) {
  code <- paste(c("suppressPackageStartupMessages(library(Corvel))", setup,
                  sprintf("r <- tryCatch({ %s; 'no error' }, error = function(e) conditionMessage(e))", call),
                  "cat('RESULT:', r, '\\n')"), collapse = "\n")
  out <- run_child(code)
  found <- grep("^RESULT:", out, value = TRUE)
  if (length(found) == 0L) return(paste("child ended without a result:", paste(utils::tail(out, 5L), collapse = " | ")))
  trimws(sub("^RESULT: ", "", found[1L]))
}

test_that("thread counts above four times the processors are refused by every entry, in R and compiled", {
  # 1e5 threads overflowed the C stack, 3e5 aborted R, .Machine$integer.max
  # ran out of memory, and 1e4 started ten thousand threads
  setup <- c(
    "set.seed(1)",
    "P <- matrix(runif(50 * 20), 50, 20)",
    "fit <- corvel_fit(P, threads = 1)",
    "ptr <- Corvel:::fit_pointer(fit, 1L)",
    "line <- lapply(1:20, function(i) setdiff(c(i - 1L, i + 1L), c(0L, 21L)))",
    "tree <- Corvel:::.corvel_list_tree(ptr, line)",
    "X <- matrix(rnorm(10 * 20), 10, 20)",
    "subjects <- data.frame(group = factor(rep(1:2, 5)))"
  )
  most <- 4L * Corvel:::.corvel_cores()
  expected <- paste0("'threads' must be at most ", most, " (4 x the ", most / 4L, " processors available); got ")
  rows <- list(
    list("corvel_fit(P, threads = 1e5)", "1e+05"),
    list("corvel_fit(P, threads = .Machine$integer.max)", "2147483647"),
    list("corvel(P, 1:3, threads = 1e4)", "10000"),
    list(sprintf("corvel(fit, 1:3, threads = %d)", most + 1L), most + 1L),
    list("corvel_sets(fit, list(1:3), threads = 3e5, progress = FALSE)", "3e+05"),
    list("corvel_topk(fit, K = 2, threads = 1e6)", "1e+06"),
    list("corvel_tdp_clusters(fit, adjacency = line, threads = 1e5)", "1e+05"),
    list("pvalues_signflip(X, B = 10, threads = 1e5)", "1e+05"),
    list("pvalues_permutation(X, rep(1:2, 5), B = 10, threads = 1e5)", "1e+05"),
    list("pvalues_lm(X, subjects, 'group2', formula = ~ group, B = 10, threads = 1e5)", "1e+05"),
    list("{ options(Corvel.threads = 1e5); corvel(P, 1:3) }", "1e+05"),
    list("Corvel:::.corvel_prepare(P, 'simes', 0L, 0.05, 100000L)", "100000"),
    list("Corvel:::.corvel_search(ptr, 1:3, 10L, TRUE, 100000L, 0L)", "100000"),
    list("Corvel:::.corvel_search_sets(ptr, list(1:3), 10L, TRUE, 100000L, 0L)", "100000"),
    list("Corvel:::.corvel_tdp_clusters(ptr, tree, 0.5, 10L, 0L, 100000L)", "100000"),
    list("Corvel:::.corvel_fill_rows(matrix(0, 2, 20), 0L, X, diag(10), 1L, matrix(0, 10, 0), matrix(1, 10, 1), 'two.sided', 100000L)", "100000"),
    list("Corvel:::.corvel_coordinates(X, matrix(0, 10, 1), TRUE, 100000L)", "100000"),
    list("Corvel:::.corvel_t_pvalues(1, 5L, 'two.sided', 100000L)", "100000")
  )
  for (row in rows) expect_identical(child_error(setup, row[[1]]), paste0(expected, row[[2]]), label = row[[1]])
  # the largest count allowed still runs
  expect_identical(child_error(setup, sprintf("corvel(fit, 1:3, threads = %d)", most)), "no error")
})

# A small P whose searches run for minutes at a large budget: 100 rows and
# 150 columns, p-values in hundredths; its best value and bound stay apart.
slow_P <- function() readRDS(test_path("fixtures", "slow_search_P.rds")) / 100

test_that("a time limit stops long searches, fits and P from data on one and two threads, and the fit still works", {
  # corvel_sets() on two threads looked for an interrupt only between rounds
  # of 64 sets per thread: its searches ran on for minutes
  code <- sprintf('
    suppressPackageStartupMessages(library(Corvel))
    slow <- readRDS("%s") / 100
    fit <- corvel_fit(slow, alpha = 0.1)
    ranked <- order(slow[1, ])
    set.seed(1)
    sets <- lapply(1:8, function(i) sort(c(ranked[1:40], sample(ranked[41:150], 20))))
    chain <- lapply(1:150, function(i) setdiff(c(i - 1L, i + 1L), c(0L, 151L)))
    before <- corvel_sets(fit, sets[1:3], budget = 30, threads = 2, progress = FALSE)$TD
    X <- matrix(rnorm(30 * 10000), 30)
    big <- matrix(runif(1000 * 20000), 1000)
    calls <- list(
      sets = function(t) corvel_sets(fit, sets, budget = 1e6, patience = Inf, threads = t, progress = FALSE),
      corvel = function(t) corvel(fit, ranked[1:60], budget = 1e6, patience = Inf, threads = t),
      topk = function(t) corvel_topk(fit, K = 60, budget = 1e6, patience = Inf, threads = t),
      clusters = function(t) corvel_tdp_clusters(fit, tdp = 0.1, adjacency = chain, budget = 1e6, patience = Inf, threads = t),
      fit = function(t) corvel_fit(big, family = "beta", threads = t),
      signflip = function(t) pvalues_signflip(X, B = 5000, threads = t))
    for (name in names(calls)) for (t in 1:2) {
      started <- proc.time()[["elapsed"]]
      setTimeLimit(elapsed = 0.5, transient = TRUE)
      r <- tryCatch({ calls[[name]](t); "finished" }, error = function(e) conditionMessage(e))
      setTimeLimit(elapsed = Inf)
      cat("CALL", name, t, proc.time()[["elapsed"]] - started, r, "\\n")
    }
    after <- corvel_sets(fit, sets[1:3], budget = 30, threads = 2, progress = FALSE)$TD
    fresh <- corvel_sets(corvel_fit(slow, alpha = 0.1), sets[1:3], budget = 30, threads = 1, progress = FALSE)$TD
    cat("SAME", identical(after, before), identical(after, fresh), "\\n")', normalizePath(test_path("fixtures", "slow_search_P.rds")))
  out <- run_child(code, timeout = 300)
  calls <- grep("^CALL ", out, value = TRUE)
  expect_length(calls, 12L)
  for (line in calls) {
    fields <- strsplit(line, " ")[[1]]
    # generous: only a lost interrupt takes this long
    expect_lt(as.numeric(fields[4]), 20, label = line)
    expect_match(line, "time limit", label = line)
  }
  expect_identical(grep("^SAME ", out, value = TRUE), "SAME TRUE TRUE ")
})

test_that("results do not depend on the number of threads for the searches of many sets", {
  slow <- slow_P()
  fit <- corvel_fit(slow, alpha = 0.1)
  ranked <- order(slow[1, ])
  set.seed(2)
  sets <- lapply(1:9, function(i) sort(c(ranked[1:30], sample(ranked[31:150], 10 * i %% 4))))
  one <- corvel_sets(fit, sets, budget = 60, threads = 1, progress = FALSE)
  for (threads in 2:3) {
    many <- corvel_sets(fit, sets, budget = 60, threads = threads, progress = FALSE)
    expect_identical(many[c("TD", "TD_heuristic", "iter")], one[c("TD", "TD_heuristic", "iter")], label = paste(threads, "threads"))
  }
})

test_that("running out of memory names the stage and the size it asked for", {
  skip_on_os(c("windows", "mac", "solaris"))
  # a failed allocation said only "std::bad_alloc"; here the address space
  # holds P but not its row orders besides (4 or 8 bytes an entry, as P's 8)
  code <- '
    suppressPackageStartupMessages(library(Corvel))
    limit <- as.numeric(Sys.getenv("CORVEL_TEST_LIMIT_KB")) * 1024
    line <- grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)
    used <- as.numeric(gsub("[^0-9]", "", line)) * 1024
    m <- 1000L
    B <- as.integer(0.75 * (limit - used) / (8 * m))
    P <- matrix(0.5, B, m)
    r <- tryCatch({ corvel_fit(P, threads = 1); "no error" }, error = function(e) conditionMessage(e))
    cat("RESULT:", r, "B", B, "\\n")'
  limit_kb <- 2e6
  out <- run_child(one_line(code), prefix = sprintf("ulimit -v %d; CORVEL_TEST_LIMIT_KB=%d", limit_kb, limit_kb))
  result <- grep("^RESULT:", out, value = TRUE)
  skip_if(length(result) == 0L, paste("the child could not start under the limit:", paste(utils::tail(out, 3L), collapse = " | ")))
  B <- sub(".* B ([0-9]+) *$", "\\1", result)
  expect_match(result, paste0("cannot allocate [0-9.]+ [MG]B for the row orders of P \\(B = ", B, ", m = 1000\\)"))
})
