# The result files of a brain cluster table: the TSVs read back as the
# result's tables, the sidecars describe every column and the analysis, the
# maps keep their types and the images' header, the text tables follow the
# cluster tools' layout, and nothing is overwritten or left half-written.

# 14 subjects in two groups with an age covariate, on a 10 x 8 x 4 grid of
# 2 x 2 x 3 mm voxels with an sform; group B has an effect in two blocks.
# The atlas cuts the larger block into two regions and a slab of no region.
results_sform <- rbind(c(-2, 0, 0, 40), c(0, 2, 0, -60), c(0, 0, 3, -20), c(0, 0, 0, 1))

results_study <- function() {
  set.seed(11)
  d <- c(10L, 8L, 4L)
  n <- 14L
  subjects <- data.frame(group = factor(rep(c("A", "B"), each = 7L)), age = round(stats::runif(n, 20, 60)))
  images <- array(stats::rnorm(prod(d) * n), c(d, n))
  b <- subjects$group == "B"
  images[2:5, 2:5, 1:3, b] <- images[2:5, 2:5, 1:3, b] + 2.5
  images[8:9, 6:8, 2:4, b] <- images[8:9, 6:8, 2:4, b] + 2.5
  image <- RNifti::asNifti(images)
  RNifti::pixdim(image) <- c(2, 2, 3, 1)
  RNifti::sform(image) <- structure(results_sform, code = 2L)
  atlas <- array(0L, d)
  atlas[1:3, , ] <- 1L
  atlas[4:7, 1:5, ] <- 2L
  atlas[8:10, 5:8, ] <- 3L
  atlas[4, , ] <- 0L
  list(image = image, subjects = subjects, atlas = atlas,
       names = c("Heschl's Gyrus" = 1, "Middle, Gyrus" = 2, "Right Pole" = 3))
}

results_result <- function(threshold = 2.3, st = results_study()) {
  corvel_brain(st$image, design = st$subjects, formula = ~ group + age, coef = "groupB", threshold = threshold,
               B = 100, seed = 5, atlas = st$atlas, atlas_labels = st$names)
}

results_dir <- function() {
  dir <- tempfile("corvel-results-")
  dir.create(dir)
  dir
}

read_tsv <- function(file) utils::read.delim(file, na.strings = "n/a", stringsAsFactors = FALSE)

# Every column read back as written: numbers to the last bit (a whole-number
# double may read back as an integer), logicals and text as they were.
expect_same_table <- function(back, table, label) {
  expect_identical(names(back), names(table), label = label)
  expect_identical(nrow(back), nrow(table), label = label)
  for (col in names(table)) {
    if (is.numeric(table[[col]])) {
      expect_identical(as.double(back[[col]]), as.double(table[[col]]), label = paste(label, col))
    } else {
      expect_identical(back[[col]], table[[col]], label = paste(label, col))
    }
  }
}

# The files in a folder with their modification times and contents.
folder_state <- function(dir) {
  files <- sort(list.files(dir, all.files = TRUE, no.. = TRUE, full.names = TRUE))
  list(names = basename(files), mtime = file.mtime(files), md5 = unname(tools::md5sum(files)))
}

test_that("the TSVs read back as the result's tables, and the sidecars describe every column and the analysis", {
  res <- results_result()
  expect_gte(nrow(res$table), 3L)
  expect_true(anyNA(res$regions$region))
  dir <- results_dir()
  files <- write_brain_results(res, file.path(dir, "sub-group_contrast-1"))
  expect_identical(names(files), c("clusters.tsv", "clusters.json", "peaks.tsv", "peaks.json", "regions.tsv", "regions.json",
                                   "clusters.txt", "lmax.txt", "clusters.nii.gz", "tdp.nii.gz", "z.nii.gz"))
  expect_identical(unname(files), file.path(dir, paste0("sub-group_contrast-1_", names(files))))
  # nothing else in the folder: no temporary file is left
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))

  tables <- list(clusters = as.data.frame(res), peaks = res$peaks, regions = res$regions)
  expect_true(is.na(utils::tail(tables$clusters$cluster, 1L)))  # the rest of the mask, last
  expect_true("region" %in% names(tables$peaks))
  for (what in names(tables)) {
    expect_same_table(read_tsv(files[[paste0(what, ".tsv")]]), tables[[what]], what)
    sidecar <- jsonlite::fromJSON(files[[paste0(what, ".json")]])
    for (col in names(tables[[what]])) {
      expect_true(is.character(sidecar[[col]]$Description) && nchar(sidecar[[col]]$Description) > 10L, label = paste(what, col))
    }
  }
  lines <- readLines(files[["clusters.tsv"]])
  expect_identical(lines[1L], paste(names(tables$clusters), collapse = "\t"))
  expect_match(utils::tail(lines, 1L), "^n/a\t")
  expect_true(all(grepl("\t(TRUE|FALSE)\t", lines[-1L])))

  json <- jsonlite::fromJSON(files[["clusters.json"]])
  s <- res$settings
  expect_identical(json$x$Units, "mm")
  expect_identical(json$size$Units, "voxels")
  expect_identical(json$effect_mean$Units, "arbitrary (the images' units)")
  expect_null(json$TDP$Units)
  expect_named(json$exact$Levels, c("TRUE", "FALSE"))
  expect_identical(json$CorvelVersion, as.character(utils::packageVersion("Corvel")))
  expect_identical(json$Subjects, 14L)
  expect_identical(json$Design$ColumnNames, c("(Intercept)", "groupB", "age"))
  expect_identical(c(json$Design$Rows, json$Design$Columns), c(14L, 3L))
  expect_equal(json$Contrast$Weights, c(0, 1, 0))
  expect_identical(json$Contrast$Coefficient, "groupB")
  expect_identical(json$Formula, "~group + age")
  expect_match(json$Scheme, "Freedman-Lane")
  expect_null(json$Blocks)
  expect_identical(json$Permutations, 100L)
  expect_identical(json$Seed, 5L)
  expect_identical(json$Family, "simes")
  expect_identical(json$Alpha, 0.05)
  expect_identical(json$Confidence, 1 - s$level)
  expect_identical(json$Threshold, 2.3)
  expect_null(json$PThreshold)
  expect_identical(json$Connectivity, 26L)
  expect_identical(json$MaskVoxels, length(res$voxels))
  expect_identical(json$Grid$Dimensions, c(10L, 8L, 4L))
  expect_equal(json$Grid$VoxelSize, c(2, 2, 3))
  expect_identical(json$Space$Source, "sform")
  expect_identical(json$Space$Orientation, res$geometry$orientation)
  expect_equal(json$Space$Xform, results_sform)
  expect_null(json$TDPLevel)
  peaks_json <- jsonlite::fromJSON(files[["peaks.json"]])
  expect_identical(peaks_json$PeaksPerCluster, 3L)
  expect_identical(peaks_json$PeakDistance, list(Value = 8L, Units = "mm"))
})

test_that("a p-value threshold, blocks and voxel units reach the sidecar", {
  st <- results_study()
  res <- corvel_brain(array(as.numeric(st$image), dim(st$image)), design = st$subjects, formula = ~ group + age, coef = "groupB", p_threshold = 0.01,
                      blocks = rep(1:2, 7L), B = 100, seed = 5, peaks = 0L)
  dir <- results_dir()
  files <- write_brain_results(res, paste0(dir, "/"))
  # no local maxima: no peaks table and no local-maxima text
  expect_identical(basename(files), paste0("corvel_", c("clusters.tsv", "clusters.json", "clusters.txt", "clusters.nii.gz", "tdp.nii.gz", "z.nii.gz")))
  json <- jsonlite::fromJSON(files[["clusters.json"]])
  expect_identical(json$PThreshold, list(P = 0.01, Sidedness = "two-sided"))
  expect_identical(json$Threshold, stats::qnorm(0.005, lower.tail = FALSE))
  expect_identical(json$Blocks, 2L)
  expect_match(json$Scheme, "within 2 blocks")
  expect_identical(json$x$Units, "voxels")
  expect_identical(json$Space$Source, "voxel")
  expect_null(json$Space$Orientation)
})

test_that("the maps read back as FLOAT32 and INT32 with the images' sform, their values kept", {
  res <- results_result()
  files <- write_brain_results(res, file.path(results_dir(), "study"))
  labels <- RNifti::readNifti(files[["clusters.nii.gz"]])
  tdp <- RNifti::readNifti(files[["tdp.nii.gz"]])
  z <- RNifti::readNifti(files[["z.nii.gz"]])
  types <- c(clusters.nii.gz = 8L, tdp.nii.gz = 16L, z.nii.gz = 16L)
  for (map in names(types)) {
    header <- RNifti::niftiHeader(files[[map]])
    expect_identical(as.integer(header$datatype), types[[map]], label = map)
    expect_identical(as.integer(header$dim[1:4]), c(3L, 10L, 8L, 4L), label = map)
    expect_equal(header$pixdim[2:4], c(2, 2, 3), label = map)
    S <- RNifti::xform(RNifti::readNifti(files[[map]]), useQuaternionFirst = FALSE)
    attributes(S) <- list(dim = c(4L, 4L))
    expect_equal(S, results_sform, label = map)
  }
  expect_identical(as.vector(labels)[res$voxels], ifelse(is.na(res$labels), 0L, res$labels))
  expect_identical(sum(as.vector(labels) != 0L), sum(res$table$size))
  inside <- !is.na(res$labels)
  expect_equal(as.vector(tdp)[res$voxels][inside], res$table$TDP[match(res$labels[inside], res$table$cluster)], tolerance = 1e-7)
  expect_equal(as.vector(z)[res$voxels], res$stat, tolerance = 1e-7)
  expect_false(identical(as.vector(z)[res$voxels], res$stat))  # single precision, not doubles
})

test_that("the text tables number the largest cluster highest, with 0-based voxels", {
  res <- results_result()
  files <- write_brain_results(res, file.path(results_dir(), "study"))
  tab <- res$table
  k <- nrow(tab)
  fsl <- utils::read.delim(files[["clusters.txt"]], check.names = FALSE)
  expect_identical(names(fsl), c("Cluster Index", "Voxels", "TD", "TDP", "MAX", "MAX X (vox)", "MAX Y (vox)", "MAX Z (vox)",
                                 "COG X (vox)", "COG Y (vox)", "COG Z (vox)"))
  expect_identical(fsl$`Cluster Index`, rev(seq_len(k)))
  expect_identical(fsl$Voxels[1L], max(tab$size))
  expect_false(is.unsorted(rev(fsl$Voxels)))
  expect_identical(fsl$TD, tab$TD)
  expect_equal(fsl$MAX, tab$peak, tolerance = 1e-3)
  expect_identical(cbind(fsl$`MAX X (vox)`, fsl$`MAX Y (vox)`, fsl$`MAX Z (vox)`), cbind(tab$i, tab$j, tab$k) - 1L)
  # the centre of mass from the cluster's voxels, 0-based, weighted by |z|
  ijk <- arrayInd(res$voxels, res$geometry$dim) - 1L
  for (r in seq_len(k)) {
    own <- which(res$labels == tab$cluster[r])
    w <- abs(res$stat[own])
    cog <- colSums(ijk[own, , drop = FALSE] * w) / sum(w)
    expect_equal(unlist(fsl[r, c("COG X (vox)", "COG Y (vox)", "COG Z (vox)")], use.names = FALSE), cog, tolerance = 0.01, label = paste("cluster", r))
  }
  lmax <- utils::read.delim(files[["lmax.txt"]], check.names = FALSE)
  expect_identical(names(lmax), c("Cluster Index", "Value", "x", "y", "z"))
  expect_false(is.unsorted(rev(lmax$`Cluster Index`)))
  expect_setequal(unique(lmax$`Cluster Index`), fsl$`Cluster Index`)
  peaks <- res$peaks[order(match(res$peaks$cluster, tab$cluster), res$peaks$rank), ]
  expect_identical(lmax$`Cluster Index`, k + 1L - match(peaks$cluster, tab$cluster))
  expect_identical(cbind(lmax$x, lmax$y, lmax$z), cbind(peaks$i, peaks$j, peaks$k) - 1L)
  expect_equal(lmax$Value, peaks$peak, tolerance = 1e-3)
})

test_that("TDP clusters and a result with no cluster write tables of their own shape", {
  res <- results_result()
  tdp <- corvel_tdp_clusters(res, tdp = 0.5)
  expect_gte(nrow(tdp$table), 1L)
  dir <- results_dir()
  files <- write_brain_results(tdp, file.path(dir, "tdp"))
  expect_identical(names(files), c("clusters.tsv", "clusters.json", "clusters.txt", "clusters.nii.gz", "tdp.nii.gz", "z.nii.gz"))
  expect_same_table(read_tsv(files[["clusters.tsv"]]), as.data.frame(tdp), "TDP clusters")
  expect_false(anyNA(read_tsv(files[["clusters.tsv"]])$cluster))  # no rest row
  json <- jsonlite::fromJSON(files[["clusters.json"]])
  expect_identical(json$TDPLevel, 0.5)
  expect_null(json$Threshold)
  expect_match(json$Clusters, "TDP clusters")
  expect_identical(utils::read.delim(files[["clusters.txt"]], check.names = FALSE)$`Cluster Index`, rev(seq_len(nrow(tdp$table))))

  none <- suppressMessages(results_result(threshold = 50))
  expect_identical(nrow(none$table), 0L)
  files <- write_brain_results(none, file.path(dir, "none"))
  back <- read_tsv(files[["clusters.tsv"]])
  expect_same_table(back, as.data.frame(none), "no cluster")
  expect_identical(nrow(back), 1L)  # the rest row: the whole mask
  expect_length(readLines(files[["clusters.txt"]]), 1L)
  expect_length(readLines(files[["lmax.txt"]]), 1L)
  expect_identical(nrow(read_tsv(files[["peaks.tsv"]])), 0L)
  expect_identical(names(read_tsv(files[["peaks.tsv"]])), names(none$peaks))
})

test_that("existing files are refused without overwrite, untouched, and replaced with it", {
  res <- results_result()
  dir <- results_dir()
  prefix <- file.path(dir, "study")
  files <- write_brain_results(res, prefix)
  Sys.setFileTime(files, as.POSIXct("2020-01-01", tz = "UTC"))
  before <- folder_state(dir)
  expect_error(write_brain_results(res, prefix), sprintf("\"%s\" exists: give overwrite = TRUE to replace it", files[["clusters.tsv"]]), fixed = TRUE)
  expect_identical(folder_state(dir), before)
  # a single file of the set is enough to refuse, before anything is written
  lone <- results_dir()
  writeLines("kept", file.path(lone, "study_lmax.txt"))
  expect_error(write_brain_results(res, file.path(lone, "study")), "study_lmax.txt\" exists: give overwrite = TRUE", fixed = TRUE)
  expect_identical(list.files(lone, all.files = TRUE, no.. = TRUE), "study_lmax.txt")
  expect_identical(readLines(file.path(lone, "study_lmax.txt")), "kept")

  # a write that fails midway leaves the files of before as they were
  suppressMessages(trace("write_map", tracer = quote(stop("the disk is full")), where = asNamespace("Corvel"), print = FALSE))
  failed <- tryCatch(write_brain_results(res, prefix, overwrite = TRUE), error = conditionMessage)
  suppressMessages(untrace("write_map", where = asNamespace("Corvel")))
  expect_identical(failed, sprintf("cannot write the map \"%s\": the disk is full", files[["clusters.nii.gz"]]))
  expect_identical(folder_state(dir), before)

  other <- results_result(threshold = 3)
  again <- write_brain_results(other, prefix, overwrite = TRUE)
  expect_identical(again, files)
  expect_true(all(file.mtime(files) > as.POSIXct("2021-01-01", tz = "UTC")))
  expect_same_table(read_tsv(files[["clusters.tsv"]]), as.data.frame(other), "overwritten")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE), basename(files))
})

test_that("bad arguments stop before anything is written, naming the argument", {
  set.seed(3)
  res <- corvel_brain(array(stats::rnorm(5 * 4 * 3 * 6), c(5, 4, 3, 6)), threshold = 1, B = 20, seed = 1)
  dir <- results_dir()
  dir.create(file.path(dir, "taken_clusters.json"))
  cases <- list(
    list(call = quote(write_brain_results(as.data.frame(res), file.path(dir, "a"))), error = "'x' must be a result of corvel_brain() or of corvel_tdp_clusters() on one; got an object of class \"data.frame\""),
    list(call = quote(write_brain_results(res$fit, file.path(dir, "a"))), error = "'x' must be a result of corvel_brain()"),
    list(call = quote(write_brain_results(res, 1)), error = "'prefix' must be a single non-empty string; got 1"),
    list(call = quote(write_brain_results(res, c("a", "b"))), error = "'prefix' must be a single non-empty string"),
    list(call = quote(write_brain_results(res, file.path(dir, "missing", "a"))), error = sprintf("'prefix' points into the folder \"%s\", which does not exist", file.path(dir, "missing"))),
    list(call = quote(write_brain_results(res, file.path(dir, "a"), overwrite = "yes")), error = "'overwrite' must be TRUE or FALSE; got \"yes\""),
    list(call = quote(write_brain_results(res, file.path(dir, "taken"), overwrite = TRUE)), error = sprintf("cannot write \"%s\": a folder of that name exists", file.path(dir, "taken_clusters.json"))),
    list(call = quote(write_brain_results(res, "/proc/corvel-results")), error = "cannot write the file \"/proc/corvel-results_clusters.tsv\": ")
  )
  for (case in cases) expect_error(eval(case$call), case$error, fixed = TRUE, label = deparse(case$call))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "taken_clusters.json")
  expect_false(any(file.exists(paste0("/proc/corvel-results_", c("clusters.tsv", "clusters.json")))))
})
