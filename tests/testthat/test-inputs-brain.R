# Brain input that is wrong, damaged or misread: each case gives its own
# message. Files are read in a child R process, as a damaged header has taken
# the R session down in the reading library, and the child's stderr shows
# whatever that library would print past R.

brain_fixtures <- function() {
  dir <- tempfile("corvel-inputs-")
  dir.create(dir)
  path <- function(name) file.path(dir, name)
  set.seed(4)
  d <- c(5L, 4L, 3L)
  volume <- function() array(stats::rnorm(prod(d)), d)
  sform <- rbind(c(-2, 0, 0, 40), c(0, 2, 0, -60), c(0, 0, 3, -20), c(0, 0, 0, 1))
  placed <- function(x, shift = 0) {
    image <- RNifti::asNifti(x)
    RNifti::sform(image) <- structure(sform + cbind(0, 0, 0, c(shift, 0, 0, 0)), code = 2L)
    image
  }
  RNifti::writeNifti(RNifti::asNifti(volume()), path("plain.nii.gz"))
  RNifti::writeNifti(placed(volume()), path("placed1.nii.gz"))
  RNifti::writeNifti(placed(volume()), path("placed2.nii.gz"))
  RNifti::writeNifti(placed(volume(), shift = 20), path("moved.nii.gz"))
  RNifti::writeNifti(placed(array(stats::rnorm(prod(d) * 6), c(d, 6))), path("four.nii"))
  RNifti::writeNifti(placed(array(stats::rnorm(prod(d) * 6), c(d, 6))), path("four.nii.gz"))
  channel <- array(1:3, d)
  RNifti::writeNifti(RNifti::asNifti(RNifti::rgbArray(channel, channel, channel)), path("colour.nii"))
  RNifti::writeNifti(array(complex(real = volume(), imaginary = 1), d), path("complex.nii"))
  dir.create(path("folder"))
  # damaged copies of four.nii: bytes of the header changed, or the file cut
  bytes <- readBin(path("four.nii"), "raw", file.size(path("four.nii")))
  damaged <- function(name, at = integer(0), value = raw(0), keep = length(bytes)) {
    b <- bytes
    b[at] <- value
    writeBin(b[seq_len(keep)], path(name))
  }
  damaged("rank9.nii", at = 41:42, value = as.raw(c(9, 0)))      # dim[0] = 9
  damaged("zero.nii", at = 43:44, value = as.raw(c(0, 0)))       # dim[1] = 0
  damaged("version8.nii", at = 347L, value = charToRaw("8"))     # magic "n+8"
  damaged("cut.nii", keep = 900L)
  damaged("header.nii", keep = 200L)
  zipped <- readBin(path("four.nii.gz"), "raw", file.size(path("four.nii.gz")))
  writeBin(zipped[seq_len(length(zipped) - 40L)], path("cut.nii.gz"))
  flipped <- zipped
  flipped[600:604] <- as.raw(0xff)   # inside the compressed stream; its stored length intact
  writeBin(flipped, path("flipped.nii.gz"))
  writeLines("not an image", path("notes.nii"))
  list(dir = dir, d = d)
}

# Runs each case's call in one child R process (with the package library of
# this test run) and returns, by case, the error message or "no error", and
# the child's stderr.
run_cases_in_child <- function(cases, dir) {
  input <- tempfile(fileext = ".rds")
  saveRDS(lapply(cases, `[[`, "call"), input)
  code <- sprintf(paste(
    "suppressPackageStartupMessages(library(Corvel)); setwd(%s); calls <- readRDS(%s)",
    "for (i in seq_along(calls)) {",
    "  got <- tryCatch({suppressMessages(suppressWarnings(eval(calls[[i]], globalenv()))); 'no error'},",
    "                  error = function(e) conditionMessage(e))",
    "  cat(i, '\\t', gsub('\\n', ' ', got), '\\n', sep = '')",
    "}", sep = "\n"), deparse(dir), deparse(input))
  err <- tempfile()
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE, stderr = err,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  fields <- strsplit(out, "\t", fixed = TRUE)
  got <- rep("(not reached: the child process ended)", length(cases))
  for (f in fields) if (length(f) == 2L) got[as.integer(f[1L])] <- f[2L]
  list(got = got, stderr = readLines(err))
}

test_that("files that are not real-valued, aligned NIfTI images are refused by argument and file, without a word from the reading library", {
  fx <- brain_fixtures()
  images <- quote(array(stats::rnorm(5 * 4 * 3 * 6), c(5, 4, 3, 6)))
  cases <- list(
    # the first file has neither sform nor qform: the later two still differ by 20 mm
    list(call = quote(corvel_brain(c("plain.nii.gz", "placed1.nii.gz", "moved.nii.gz"), B = 20)),
         error = "'images' file \"moved.nii.gz\" has another orientation or position than 'images' file \"placed1.nii.gz\": their sforms differ"),
    list(call = quote(corvel_brain(c("placed1.nii.gz", "plain.nii.gz", "moved.nii.gz"), B = 20)),
         error = "'images' file \"moved.nii.gz\" has another orientation or position than 'images' file \"placed1.nii.gz\""),
    list(call = quote(corvel_brain(c("plain.nii.gz", "four.nii"), B = 20)),
         error = "'images' file \"four.nii\" has 4 dimensions"),
    list(call = quote(corvel_brain("colour.nii", B = 20)), error = "'images' file \"colour.nii\" holds RGB colours \\(NIfTI datatype 128\\)"),
    list(call = bquote(corvel_brain(.(images), mask = "colour.nii", B = 20)), error = "'mask' file \"colour.nii\" holds RGB colours"),
    list(call = bquote(corvel_brain(.(images), clusters = "complex.nii", B = 20)), error = "'clusters' file \"complex.nii\" holds complex numbers \\(NIfTI datatype 1792\\)"),
    list(call = quote(brain_clusters("complex.nii", threshold = 3)), error = "'stat' file \"complex.nii\" holds complex numbers"),
    list(call = quote(corvel_brain("folder", B = 20)), error = "'images' is a directory: \"folder\"; give a NIfTI file .* list.files\\("),
    list(call = quote(corvel_brain(c("placed1.nii.gz", "folder"), B = 20)), error = "'images' is a directory: \"folder\""),
    list(call = bquote(corvel_brain(.(images), mask = "folder", B = 20)), error = "'mask' is a directory: \"folder\""),
    list(call = bquote(corvel_brain(.(images), clusters = "folder", B = 20)), error = "'clusters' is a directory: \"folder\""),
    list(call = quote(brain_clusters("folder", threshold = 3)), error = "'stat' is a directory: \"folder\""),
    list(call = quote(corvel_brain("rank9.nii", B = 20)), error = "\"rank9.nii\" is not a NIfTI image .*: its header gives 9 dimensions"),
    list(call = quote(corvel_brain("zero.nii", B = 20)), error = "\"zero.nii\" is not a NIfTI image .*: its header gives the dimensions 0 x 4 x 3 x 6, not all positive"),
    list(call = quote(corvel_brain("version8.nii", B = 20)), error = "\"version8.nii\" is not a NIfTI image .*NIfTI version 8"),
    list(call = quote(corvel_brain("cut.nii", B = 20)), error = "\"cut.nii\" is not a NIfTI image .*describes 3,232 bytes .* holds 900: it is truncated"),
    list(call = quote(corvel_brain("cut.nii.gz", B = 20)), error = "\"cut.nii.gz\" is not a NIfTI image .*: its compressed content is damaged or cut short after [0-9,]+ of the 3,232 bytes"),
    list(call = quote(corvel_brain("flipped.nii.gz", B = 20)), error = "\"flipped.nii.gz\" is not a NIfTI image .*: its compressed content is damaged"),
    list(call = quote(corvel_brain("header.nii", B = 20)), error = "\"header.nii\" is not a NIfTI image .*ends after 200 bytes, inside its 348-byte header"),
    list(call = bquote(corvel_brain(.(images), mask = "notes.nii", B = 20)), error = "'mask' file \"notes.nii\" is not a NIfTI image .*first 4 bytes"),
    # the undamaged files read: the 4D file whole, gzipped or not
    list(call = quote(corvel_brain("four.nii.gz", threshold = 2, B = 20, seed = 1)), error = "^no error$"),
    list(call = quote(corvel_brain("four.nii", threshold = 2, B = 20, seed = 1)), error = "^no error$")
  )
  run <- run_cases_in_child(cases, fx$dir)
  for (i in seq_along(cases)) expect_match(run$got[i], cases[[i]]$error, label = deparse(cases[[i]]$call)[1L])
  expect_identical(run$stderr, character(0))
})

test_that("a threshold that looks like a p-value, or one that is not used, warns", {
  set.seed(9)
  images <- array(stats::rnorm(5 * 4 * 3 * 6), c(5, 4, 3, 6))
  labels <- array(0L, c(5, 4, 3))
  labels[1:2, 1:2, 1] <- 1L
  cases <- list(
    list(call = quote(corvel_brain(images, threshold = 0.001, B = 20)),
         warning = "'threshold' = 0.001 is taken as a z value \\(clusters of \\|z\\| > 0.001\\); if it is a p-value, its two-sided z value is threshold = 3.29"),
    list(call = quote(corvel_brain(images, threshold = 0.001, alternative = "greater", B = 20)),
         warning = "clusters of z > 0.001\\); if it is a p-value, its one-sided z value is threshold = 3.09"),
    list(call = quote(brain_clusters(images[, , , 1], threshold = 0.01, alternative = "less")), warning = "-z > 0.01.*one-sided z value is threshold = 2.33"),
    list(call = quote(brain_clusters(images[, , , 1], threshold = 0.05)), warning = "two-sided z value is threshold = 1.96"),
    list(call = quote(corvel_brain(images, clusters = labels, threshold = 3.1, B = 20)), warning = "'threshold' is ignored when 'clusters' is given")
  )
  for (case in cases) {
    expect_warning(suppressMessages(eval(case$call)), case$warning, label = deparse(case$call))
  }
  # z thresholds, and given clusters without a threshold, pass without a word
  quiet <- list(quote(corvel_brain(images, clusters = labels, B = 20)), quote(brain_clusters(images[, , , 1], threshold = 0)),
                quote(brain_clusters(images[, , , 1], threshold = 1)), quote(corvel_brain(images, threshold = 2.3, B = 20)))
  for (call in quiet) expect_no_warning(suppressMessages(eval(call)))
})

test_that("write_brain_maps() writes all three maps or fails naming the file, leaving none of them behind", {
  set.seed(3)
  images <- array(stats::rnorm(5 * 4 * 3 * 6), c(5, 4, 3, 6))
  res <- suppressMessages(corvel_brain(images, threshold = 1, B = 20, seed = 1))
  dir <- tempfile("corvel-maps-")
  dir.create(dir)
  a_file <- file.path(dir, "notes.txt")
  writeLines("a file, not a folder", a_file)
  dir.create(file.path(dir, "taken_tdp.nii.gz"))
  cases <- list(
    list(prefix = "/proc/corvel-maps", error = "cannot write the map \"/proc/corvel-maps_clusters.nii.gz\": "),
    list(prefix = file.path(a_file, "x"), error = "'prefix' points into the folder \"[^\"]*notes.txt\", which is a file, not a folder"),
    list(prefix = file.path(dir, "missing", "x"), error = "'prefix' points into the folder \"[^\"]*missing\", which does not exist"),
    list(prefix = file.path(dir, "missing", "."), error = "'prefix' must end in a name for the maps"),
    list(prefix = file.path(dir, "taken"), error = "cannot write the map \"[^\"]*taken_tdp.nii.gz\": a folder of that name exists")
  )
  before <- list.files(dir, all.files = TRUE, no.. = TRUE)
  for (case in cases) expect_error(write_brain_maps(res, case$prefix), case$error, label = case$prefix)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), before)
  expect_false(any(file.exists(paste0("/proc/corvel-maps", c("_clusters", "_tdp", "_z"), ".nii.gz"))))
})
