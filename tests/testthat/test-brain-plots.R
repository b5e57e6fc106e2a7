# A small study on a 2-mm grid stored with i running right to left: a
# positive and a negative block of effect, smooth noise, 12 subjects.
plot_study <- function(design = FALSE) {
  set.seed(11)
  d <- c(12L, 10L, 8L)
  n <- 12L
  images <- array(stats::rnorm(prod(d) * n), c(d, n))
  group <- rep(c(-1, 1), each = n / 2)
  shift <- if (design) group else rep(1, n)
  for (s in seq_len(n)) {
    images[2:4, 2:4, 2:3, s] <- images[2:4, 2:4, 2:3, s] + 2 * shift[s]
    images[8:10, 6:8, 5:6, s] <- images[8:10, 6:8, 5:6, s] - 2 * shift[s]
  }
  image <- RNifti::asNifti(images)
  RNifti::pixdim(image) <- c(2, 2, 2, 1)
  RNifti::sform(image) <- structure(plot_sform, code = 2L)
  if (!design) return(corvel_brain(image, threshold = 2.5, B = 100, seed = 1, split_signs = TRUE))
  corvel_brain(image, design = cbind(1, group), coef = 2L, threshold = 2.5, B = 100, seed = 1, split_signs = TRUE)
}
plot_sform <- rbind(c(-2, 0, 0, 10), c(0, 2, 0, -8), c(0, 0, 2, -6), c(0, 0, 0, 1))

draws <- function(expr) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 900, height = 360)
  on.exit(unlink(file))
  tryCatch(force(expr), finally = grDevices::dev.off())
  file.size(file) > 0
}

test_that("plot() draws slices and montages of one-sample and design studies, on the mean or a given underlay", {
  studies <- list(one_sample = plot_study(), design = plot_study(design = TRUE))
  anatomy <- array(seq_len(12 * 10 * 8), c(12L, 10L, 8L))
  for (name in names(studies)) {
    res <- studies[[name]]
    expect_true(all(c(1, -1) %in% sign(res$table$peak)), label = name)
    expect_identical(length(res$mean), length(res$voxels))
    for (type in c("slices", "montage")) for (underlay in list(NULL, anatomy)) {
      expect_true(draws(expect_invisible(plot(res, type = type, underlay = underlay))), label = paste(name, type))
    }
  }
  res <- studies$one_sample
  expect_true(draws(plot(res, cluster = res$table$cluster[2L])))
  tdp <- suppressMessages(corvel_tdp_clusters(res, tdp = 0.5))
  expect_true(draws(plot(tdp, type = "montage")))
})

test_that("the views run along world axes: the subject's right on the right, whatever the storage", {
  res <- plot_study()
  g <- res$geometry
  view <- Corvel:::world_axes(g)
  marker <- array(0, g$dim)
  # voxel i = 1 lies at x = +10 mm, the subject's right: the last row drawn
  marker[1L, 3L, 4L] <- 1
  axial <- Corvel:::world_slice(marker, g, view, c(1L, 3L, 4L), 1L, 2L, 3L)
  expect_identical(axial$u, seq(-12, 10, by = 2))
  expect_identical(which(axial$values == 1, arr.ind = TRUE)[1, ], c(row = 12L, col = 3L))
  sagittal <- Corvel:::world_slice(marker, g, view, c(1L, 3L, 4L), 2L, 3L, 1L)
  expect_identical(sagittal$u, seq(-8, 10, by = 2))
  expect_identical(which(sagittal$values == 1, arr.ind = TRUE)[1, ], c(row = 3L, col = 4L))
})

test_that("the layers colour clusters by the sign of z and keep TDP-0 clusters for an outline", {
  res <- plot_study()
  res$table$TDP[2L] <- 0
  layers <- Corvel:::plot_layers(res, array(1, res$geometry$dim))
  cluster_of <- function(k) res$voxels[res$labels %in% res$table$cluster[k]]
  first_sign <- sign(res$table$peak[1L])
  coloured <- if (first_sign > 0) layers$positive else layers$negative
  other <- if (first_sign > 0) layers$negative else layers$positive
  expect_true(all(coloured[cluster_of(1L)] == res$table$TDP[1L]))
  expect_true(all(is.na(other[cluster_of(1L)])))
  expect_true(all(layers$zero[cluster_of(2L)] == 1))
  expect_true(all(is.na(layers$positive[cluster_of(2L)]) & is.na(layers$negative[cluster_of(2L)])))
  expect_identical(which(layers$zero == 1), sort(cluster_of(which(res$table$TDP == 0))))
})

test_that("plot() refuses an underlay that is not on the images' grid, naming the resampling", {
  res <- plot_study()
  shifted <- RNifti::asNifti(array(1, res$geometry$dim))
  RNifti::sform(shifted) <- structure(plot_sform + cbind(0, 0, 0, c(4, 0, 0, 0)), code = 2L)
  cases <- list(
    list(array(1, c(6L, 5L, 4L)), "'underlay' has dimensions 6 x 5 x 4 but the images have 12 x 10 x 8: resample it to the images' grid"),
    list(shifted, "'underlay' has another orientation or position than the images: .*resample it"),
    list(tempfile(fileext = ".nii"), "'underlay' file .* does not exist"),
    list(list(1), "'underlay' must be NULL, a 3D array or a 3D NIfTI file")
  )
  for (case in cases) expect_error(plot(res, underlay = case[[1]]), case[[2]])
  expect_error(plot(res, type = "montage", cluster = 1L), "'cluster' is for type = \"slices\"")
})
