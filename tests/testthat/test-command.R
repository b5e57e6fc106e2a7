# The corvel command, run as a shell pipeline runs it: a child process with
# the library of this test run, its exit status, stdout and stderr kept.

corvel_command <- function(args, dir) {
  out <- tempfile()
  err <- tempfile()
  command <- system.file("bin", "corvel", package = "Corvel")
  # The script runs under this R's own Rscript rather than the one its first
  # line finds on PATH, where R CMD check puts a stand-in that refuses to
  # run. R CMD check also points R_TESTS at a startup file by a relative
  # path, which a child R started in another folder would fail to find.
  status <- withr_dir(dir, system2(file.path(R.home("bin"), "Rscript"), shQuote(c(command, args)), stdout = out, stderr = err,
                                   env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")), "R_TESTS=")))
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
  # a CSV file holds no statistic, so neither does the .rds here: both give
  # the same columns
  attr(P, "statistic") <- NULL
  saveRDS(P, file.path(dir, "P.rds"))
  utils::write.csv(P, file.path(dir, "P.csv"), row.names = FALSE)
  writeLines(c("up\tfirst genes\tg1\tg2\tg3\tg4\tg5\tg6", "null\tothers\tg20\tg21\tg30\tg31"), file.path(dir, "sets.gmt"))
  expected <- as.data.frame(corvel_sets(P, file.path(dir, "sets.gmt"), progress = FALSE))
  expected$seconds <- NULL
  expected$rejected <- vapply(expected$rejected, paste, "", collapse = ",")
  expect_identical(expected$rejected[expected$set == "up"], paste0("g", 1:6, collapse = ","))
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

# 14 subjects in two groups with a covariate, as 3D NIfTI files with an
# sform, and the design, contrasts and blocks as FSL's tools write them.
fsl_study <- function(dir) {
  set.seed(5)
  d <- c(10L, 10L, 6L)
  group <- rep(c(1, 0), each = 7)
  age <- round(stats::rnorm(14), 3)
  sform <- structure(rbind(c(-2, 0, 0, 10), c(0, 2, 0, -10), c(0, 0, 2, -6), c(0, 0, 0, 1)), code = 2L)
  for (s in 1:14) {
    v <- array(stats::rnorm(prod(d)), d)
    v[2:5, 2:5, 2:4] <- v[2:5, 2:5, 2:4] + 2.5 * group[s]
    image <- RNifti::asNifti(v)
    RNifti::pixdim(image) <- c(2, 2, 2)
    RNifti::sform(image) <- sform
    RNifti::writeNifti(image, file.path(dir, sprintf("sub-%02d_cope.nii.gz", s)), datatype = "float")
  }
  writeLines(c("/NumWaves 3", "/NumPoints 14", "/PPheights 1 1 1", "", "/Matrix",
               sprintf("%g\t%g\t%g", group, 1 - group, age - mean(age))), file.path(dir, "design.mat"))
  writeLines(c("/ContrastName1\tA > B", "/ContrastName2\tage", "/NumWaves 3", "/NumContrasts 2", "", "/Matrix",
               "1 -1 0", "0 0 1"), file.path(dir, "design.con"))
  writeLines(c("/NumWaves 1", "/NumPoints 14", "", "/Matrix", rep(1:2, 7)), file.path(dir, "design.grp"))
  writeLines(c("/NumWaves 3", "/NumPoints 13", "/Matrix", sprintf("%g\t%g\t%g", group, 1 - group, age)[-1]), file.path(dir, "short.mat"))
}

test_that("corvel brain with FSL design files writes the table, sidecar, maps and report of the same call in R", {
  skip_without_command()
  dir <- tempfile("corvel-brain-")
  dir.create(file.path(dir, "results"), recursive = TRUE)
  fsl_study(dir)
  run <- corvel_command(c("brain", "--images", "sub-*_cope.nii.gz", "--design", "design.mat", "--contrast", "design.con",
                          "--con", "A > B", "--blocks", "design.grp", "--p-threshold", "0.001", "--B", "100", "--seed", "1",
                          "--threads", "2", "--out", "results/sub-group_contrast-1"), dir)
  expect_identical(run$status, 0L)
  files <- file.path(dir, sprintf("sub-%02d_cope.nii.gz", 1:14))
  design <- read_fsl_design(file.path(dir, "design.mat"), file.path(dir, "design.con"), file.path(dir, "design.grp"))
  res <- corvel_brain(files, design = design, coef = "A > B", p_threshold = 0.001, B = 100, seed = 1, threads = 1L)
  expect_gt(nrow(res$table), 0L)
  prefix <- file.path(dir, "results", "sub-group_contrast-1")
  tsv <- utils::read.delim(paste0(prefix, "_clusters.tsv"), na.strings = "n/a")
  expect_equal(tsv, as.data.frame(res), ignore_attr = TRUE)
  sidecar <- jsonlite::fromJSON(paste0(prefix, "_clusters.json"))
  expect_true(all(names(tsv) %in% names(sidecar)))
  expect_true(all(vapply(sidecar[names(tsv)], function(key) is.character(key$Description), TRUE)))
  html <- paste(readLines(paste0(prefix, "_report.html"), warn = FALSE), collapse = "\n")
  expect_false(grepl("<script|<link|src=\"http|href=\"http|url\\(", html))
  for (map in c("_clusters.nii.gz", "_tdp.nii.gz", "_z.nii.gz")) expect_true(file.exists(paste0(prefix, map)), label = map)
  expect_true(any(grepl("contrast 1 \"A > B\"", run$stdout, fixed = TRUE)))

  # bad input: the status, the message, and nothing written
  before <- folder_state(dir)
  base <- c("--B", "100", "--out", "results/again")
  cases <- list(
    list(args = c("brain", "--images", "sub-99_cope.nii.gz", base), message = "corvel: --images 'sub-99_cope.nii.gz' matches no file"),
    list(args = c("brain", "--images", "sub-*_cope.nii.gz", "--mask", "mask.nii.gz", base), message = "corvel: --mask 'mask.nii.gz' does not exist"),
    list(args = c("brain", "--images", "sub-*_cope.nii.gz", "--precision", "half", base),
         message = "corvel: --precision must be double or single; got 'half'"),
    list(args = c("brain", "--images", "sub-*_cope.nii.gz", "--smooth", "2", base),
         message = "corvel: unknown option '--smooth' for 'corvel brain' (see 'corvel brain --help')"),
    list(args = c("brain", "--images", "sub-*_cope.nii.gz", "--design", "short.mat", "--contrast", "design.con", base),
         message = "corvel: --design 'short.mat' has 13 rows but --images gives 14 subjects: the design needs one row per subject, in the images' order"),
    list(args = c("brain", "--images", "sub-*_cope.nii.gz", "--B", "100", "--out", "results/sub-group_contrast-1"),
         message = "corvel: 'results/sub-group_contrast-1_clusters.tsv' exists: give --overwrite to replace it, or another --out"))
  for (case in cases) {
    run <- corvel_command(case$args, dir)
    label <- paste(case$args, collapse = " ")
    expect_identical(run$status, 1L, label = label)
    expect_identical(utils::tail(run$stderr, 1L), case$message, label = label)
  }
  expect_identical(folder_state(dir), before)
})
