# Atlas regions of brain clusters: every region's bound against corvel() on
# the same voxels and against the cluster's, the lookup formats read to the
# same names, the region at a voxel, and the errors of atlases and lookup
# tables that do not fit.

# 12 subjects on a 10 x 8 x 4 grid, an effect in two blocks; an atlas of
# three regions cutting the first block at i = 4 | 5, label 0 elsewhere.
atlas_study <- function() {
  set.seed(7)
  d <- c(10L, 8L, 4L)
  images <- array(stats::rnorm(prod(d) * 12), c(d, 12))
  images[2:6, 2:5, 1:3, ] <- images[2:6, 2:5, 1:3, ] + 2
  images[8:9, 6:8, 2:4, ] <- images[8:9, 6:8, 2:4, ] + 2
  atlas <- array(0L, d)
  atlas[1:4, , ] <- 1L
  atlas[5:7, 1:4, ] <- 2L
  atlas[8:10, 5:8, ] <- 3L
  list(images = images, atlas = atlas, names = c("1" = "Left Lobe", "2" = "Middle, Gyrus", "3" = "Right Pole"))
}

with_nifti_sform <- function(x, sform) {
  image <- RNifti::asNifti(x)
  RNifti::sform(image) <- structure(sform, code = 2L)
  image
}

test_that("each region's TD within a cluster is corvel() on those voxels, at most the cluster's TD and the region's voxels", {
  st <- atlas_study()
  lookup <- stats::setNames(as.integer(names(st$names)), st$names)
  res <- corvel_brain(st$images, threshold = 2, B = 200, seed = 3, atlas = st$atlas, atlas_labels = lookup)
  plain <- corvel_brain(st$images, threshold = 2, B = 200, seed = 3)
  # the atlas adds elements and changes nothing else
  kept <- c("table", "rest", "labels", "voxels", "stat", "geometry", "settings")
  expect_identical(unclass(res)[kept], unclass(plain)[kept])
  expect_identical(res$sets[names(res$sets) != "seconds"], plain$sets[names(plain$sets) != "seconds"])
  expect_identical(setdiff(names(res), names(plain)), c("regions", "atlas"))
  reg <- res$regions
  expect_named(reg, c("cluster", "region", "label", "voxels", "share", "TD"))
  expect_true(nrow(reg) > length(unique(reg$cluster)))  # some cluster spans several regions
  for (r in seq_len(nrow(reg))) {
    S <- which(res$labels == reg$cluster[r] & st$atlas[res$voxels] == reg$label[r])
    row <- res$table[res$table$cluster == reg$cluster[r], ]
    expect_identical(reg$voxels[r], length(S))
    expect_equal(reg$share[r], length(S) / row$size)
    expect_identical(reg$TD[r], corvel(res$fit, S)$TD)
    expect_lte(reg$TD[r], row$TD)
    expect_lte(reg$TD[r], reg$voxels[r])
    expect_identical(reg$region[r], if (reg$label[r] == 0L) NA_character_ else unname(st$names[as.character(reg$label[r])]))
  }
  # per cluster: the largest regions first, each kept with at least 5% of
  # the cluster (or the largest), at most 5
  for (id in unique(reg$cluster)) {
    rows <- reg[reg$cluster == id, ]
    expect_false(is.unsorted(-rows$voxels))
    expect_true(all(rows$share[-1L] >= 0.05) && nrow(rows) <= 5L)
    all_counts <- table(st$atlas[res$voxels[which(res$labels == id)]])
    expect_identical(rows$voxels[1L], as.integer(max(all_counts)))
  }
  expect_identical(as.data.frame(res, what = "regions"), reg)
  printed <- capture.output(print(res))
  first <- reg[1L, ]
  expect_true(any(grepl(sprintf("cluster %d regions", first$cluster), printed)))
  expect_true(any(grepl(sprintf("Middle, Gyrus +%d +%.1f%% +%d", reg$voxels[reg$label == 2L][1L], 100 * reg$share[reg$label == 2L][1L], reg$TD[reg$label == 2L][1L]), printed)))
  # each peak's region is the atlas label at its voxel
  peaks <- cbind(res$table$i, res$table$j, res$table$k)
  expect_identical(atlas_region(res$atlas, peaks), unname(st$names[as.character(st$atlas[peaks])]))
  expect_identical(atlas_region(res$atlas, as.vector((peaks - 1) %*% c(1, 10, 80) + 1)), atlas_region(res$atlas, peaks))
})

test_that("FSL XML, colour tables, TSV/CSV with or without header and a named vector read to the same names", {
  st <- atlas_study()
  dir <- tempfile()
  dir.create(dir)
  file <- function(name, lines) {
    path <- file.path(dir, name)
    writeLines(lines, path)
    path
  }
  # FSL XML indices are 0-based: the image's label is index + 1
  xml <- file("atlas.xml", c('<?xml version="1.0" encoding="ISO-8859-1"?>', "<atlas>", "<data>",
                             '<label index="0" x="10" y="20" z="30">Left Lobe</label>',
                             '<label index="1" x="1" y="2" z="3">Middle, Gyrus</label>',
                             "<label index='2'>Right Pole</label>", "</data>", "</atlas>"))
  ctab <- file("LUT.txt", c("#No. Label Name:   R   G   B   A", "", "1  Left-Lobe 10 20 30 0", "2 Middle,Gyrus 1 2 3 0", "3\tRight_Pole 5 5 5 0"))
  ctab_names <- c("1" = "Left-Lobe", "2" = "Middle,Gyrus", "3" = "Right_Pole")
  tsv <- file("labels.tsv", c("index\tname", "1\tLeft Lobe", "2\tMiddle, Gyrus", "3\tRight Pole"))
  csv <- file("labels.csv", c("1,Left Lobe", "2,\"Middle; Gyrus\"", "3,Right Pole"))
  csv_names <- replace(st$names, 2L, "Middle; Gyrus")
  # FSL writes its XML in Latin-1
  latin <- file.path(dir, "latin.xml")
  writeBin(c(charToRaw('<atlas><data><label index="0">R'), as.raw(0xe9), charToRaw("gion</label></data></atlas>\n")), latin)
  cases <- list(list(latin, c("1" = "R\u00e9gion")), list(xml, st$names), list(ctab, ctab_names), list(tsv, st$names), list(csv, csv_names),
                list(c(`Left Lobe` = 1, `Middle, Gyrus` = 2, `Right Pole` = 3), st$names))
  for (case in cases) {
    got <- Corvel:::read_atlas_labels(case[[1]])
    expect_identical(got[order(as.integer(names(got)))], case[[2]], label = paste(case[[1]], collapse = " "))
  }
})

test_that("atlases and lookup tables that do not fit are refused, or warn, with a message naming the fault", {
  st <- atlas_study()
  dir <- tempfile()
  dir.create(dir)
  sform <- rbind(c(-2, 0, 0, 40), c(0, 2, 0, -60), c(0, 0, 2, -20), c(0, 0, 0, 1))
  images <- file.path(dir, "images.nii.gz")
  RNifti::writeNifti(with_nifti_sform(st$images, sform), images)
  shifted <- file.path(dir, "shifted.nii.gz")
  RNifti::writeNifti(with_nifti_sform(st$atlas, sform + rbind(0, 0, c(0, 0, 0, 4), 0)), shifted)
  garbage <- file.path(dir, "garbage.txt")
  writeLines(c("index,name", "one,Left"), garbage)
  empty <- file.path(dir, "empty.txt")
  writeLines("# nothing", empty)
  brain <- function(...) corvel_brain(images, threshold = 2, B = 100, seed = 1, ...)
  cases <- list(
    list(quote(brain(atlas = st$atlas[1:9, , ])), "'atlas' has dimensions 9 x 8 x 4 but the images have 10 x 8 x 4"),
    list(quote(brain(atlas = shifted)), "'atlas' has another orientation or position than the images.*resample it to the images' grid"),
    list(quote(brain(atlas = st$atlas, atlas_labels = file.path(dir, "none.xml"))), "'atlas_labels' file '.*none.xml' does not exist"),
    list(quote(brain(atlas = st$atlas, atlas_labels = garbage)), "'atlas_labels' line \"one,Left\" is not a label"),
    list(quote(brain(atlas = st$atlas, atlas_labels = images)), "'atlas_labels' file '.*images.nii.gz' cannot be read as text"),
    list(quote(brain(atlas = st$atlas, atlas_labels = empty)), "'atlas_labels' file '.*empty.txt' holds no label"),
    list(quote(brain(atlas = st$atlas, atlas_labels = c(Left = 1, Right = 1))), "'atlas_labels' names label 1 twice"),
    list(quote(brain(atlas = st$atlas, atlas_labels = list(1))), "'atlas_labels' must be NULL, a lookup file"),
    list(quote(brain(atlas_labels = c(Left = 1))), "'atlas_labels' names the regions of an 'atlas': give the 'atlas' too"),
    list(quote(brain(atlas = st$atlas - 1L)), "'atlas' must hold whole, non-negative"))
  # each is refused before the voxels are tested
  expect_identical(tests_run(for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))), 0L)
  # labels the image holds but the table lacks: a warning naming them, the
  # regions shown by number, and the voxels tested once
  expect_identical(tests_run(expect_warning(res <- brain(atlas = st$atlas, atlas_labels = c(`Left Lobe` = 1)),
                                            "no name for labels of 'atlas' \\(2, 3\\): they are shown by number")), 1L)
  expect_setequal(stats::na.omit(res$regions$region), c("Left Lobe", "2", "3"))
  expect_silent(unnamed <- brain(atlas = st$atlas))
  expect_identical(unnamed$regions$region, ifelse(unnamed$regions$label == 0L, NA_character_, as.character(unnamed$regions$label)))
})
