# The corvel command, run as a shell pipeline runs it: a child process with
# the library of this test run, its exit status, stdout and stderr kept.

corvel_command <- function(args, dir) {
  out <- tempfile()
  err <- tempfile()
  command <- system.file("bin", "corvel", package = "Corvel")
  status <- withr_dir(dir, system2(command, shQuote(args), stdout = out, stderr = err,
                                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  list(status = status, stdout = readLines(out), stderr = readLines(err))
}

withr_dir <- function(dir, expr) {
  old <- setwd(dir)
  on.exit(setwd(old))
  expr
}

# The files of a folder with their modification times, to show that a
# refused run wrote nothing.
folder_state <- function(dir) {
  files <- sort(list.files(dir, recursive = TRUE))
  stats::setNames(as.numeric(file.mtime(file.path(dir, files))), files)
}

skip_without_command <- function() {
  skip_if_not(nzchar(system.file("bin", "corvel", package = "Corvel")), "the corvel command is not installed")
  skip_if_not_installed("optparse")
}

test_that("corvel sets writes the table corvel_sets() gives, and refuses bad input with the status a shell expects", {
  skip_without_command()
  dir <- tempfile("corvel-sets-")
  dir.create(dir)
  set.seed(1)
  X <- matrix(stats::rnorm(20 * 40), 20)
  X[, 1:8] <- X[, 1:8] + 1
  colnames(X) <- paste0("g", 1:40)
  P <- pvalues_signflip(X, B = 200, seed = 1)
  saveRDS(P, file.path(dir, "P.rds"))
  utils::write.csv(P, file.path(dir, "P.csv"), row.names = FALSE)
  writeLines(c("up\tfirst genes\tg1\tg2\tg3\tg4\tg5\tg6", "null\tothers\tg20\tg21\tg30\tg31"), file.path(dir, "sets.gmt"))
  expected <- as.data.frame(corvel_sets(P, file.path(dir, "sets.gmt"), progress = FALSE))
  expected$seconds <- NULL
  for (input in c("P.rds", "P.csv")) {
    out <- paste0("res-", sub("\\.", "-", input))
    run <- corvel_command(c("sets", "--pvalues", input, "--sets", "sets.gmt", "--out", out, "--no-report"), dir)
    expect_identical(run$status, 0L, label = input)
    got <- utils::read.delim(file.path(dir, paste0(out, "_sets.tsv")), na.strings = "n/a")
    expect_equal(got, expected, ignore_attr = TRUE, label = input)
    expect_true(any(grepl(" up +6 +6 ", run$stdout)), label = input)
  }
  before <- folder_state(dir)
  cases <- list(
    list(args = c("sets", "--pvalues", "P.rds", "--sets", "sets.gmt", "--out", "res-P-rds", "--no-report"), status = 1L,
         message = "corvel: 'res-P-rds_sets.tsv' exists: give --overwrite to replace it, or another --out"),
    list(args = c("sets", "--pvalues", "none.rds", "--sets", "sets.gmt", "--out", "x"), status = 1L,
         message = "corvel: --pvalues 'none.rds' does not exist"),
    list(args = c("sets", "--pvalues", "P.rds", "--sets", "sets.gmt", "--out", "x", "--bogus", "1"), status = 1L,
         message = "corvel: unknown option '--bogus' for 'corvel sets' (see 'corvel sets --help')"),
    list(args = c("sets", "--pvalues", "P.rds", "--sets", "sets.gmt", "--out", "nowhere/x"), status = 1L,
         message = "corvel: the folder of --out 'nowhere' does not exist: create it first"),
    list(args = c("sets", "--sets", "sets.gmt", "--out", "x"), status = 2L,
         message = "corvel: 'corvel sets' needs --pvalues (see 'corvel sets --help')"),
    list(args = "frobnicate", status = 2L, message = "corvel: unknown command 'frobnicate': the commands are brain, sets"),
    list(args = character(0), status = 2L, message = NULL))
  for (case in cases) {
    run <- corvel_command(case$args, dir)
    label <- paste(case$args, collapse = " ")
    expect_identical(run$status, case$status, label = label)
    if (!is.null(case$message)) expect_identical(utils::tail(run$stderr, 1L), case$message, label = label)
  }
  expect_identical(folder_state(dir), before)
  help <- corvel_command(c("sets", "--help"), dir)
  expect_identical(help$status, 0L)
  expect_true(any(grepl("--pvalues", help$stdout, fixed = TRUE)))
  rerun <- corvel_command(c("sets", "--pvalues", "P.rds", "--sets", "sets.gmt", "--out", "res-P-rds", "--no-report", "--overwrite"), dir)
  expect_identical(rerun$status, 0L)
})
