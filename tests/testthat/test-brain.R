# Brain images in, cluster tables and maps out: the labelling against a flood
# fill, NIfTI files read and written with their geometry, a synthetic image
# study end to end, and the errors of input that does not line up.

# Labels by breadth-first flood fill, renumbered by decreasing size with ties
# by first voxel: independent of the union-find in the package.
flood_labels <- function(classes, connectivity, min_size = 1L) {
  d <- dim(classes)
  reach <- c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]]
  offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  offsets <- offsets[rowSums(abs(offsets)) %in% seq_len(reach), , drop = FALSE]
  component <- array(0L, d)
  sizes <- integer(0)
  for (start in which(classes != 0)) {
    if (component[start] != 0L) next
    id <- length(sizes) + 1L
    component[start] <- id
    queue <- start
    head <- 1L
    while (head <= length(queue)) {
      at <- arrayInd(queue[head], d)
      head <- head + 1L
      near <- sweep(offsets, 2L, at, `+`)
      near <- near[apply(near, 1L, function(p) all(p >= 1 & p <= d)), , drop = FALSE]
      for (u in (near - 1L) %*% c(1, d[1L], d[1L] * d[2L]) + 1) {
        if (classes[u] == classes[start] && component[u] == 0L) {
          component[u] <- id
          queue <- c(queue, u)
        }
      }
    }
    sizes[id] <- length(queue)
  }
  order_ids <- order(-sizes, seq_along(sizes))
  relabel <- integer(length(sizes))
  keep <- sizes[order_ids] >= min_size
  relabel[order_ids[keep]] <- seq_len(sum(keep))
  out <- array(0L, d)
  out[component > 0L] <- relabel[component[component > 0L]]
  out
}

# n subjects on a grid of dimension d: smoothed noise (a 3 x 3 x 3 box
# average, rescaled to unit spread) plus `effect` inside each blob, given as
# a list of index ranges. Returns the 4D array and the real voxels.
blob_images <- function(d, n, blobs, effect, smooth = TRUE) {
  box <- function(v) {
    padded <- array(0, d + 2L)
    padded[2:(d[1] + 1), 2:(d[2] + 1), 2:(d[3] + 1)] <- v
    out <- array(0, d)
    for (a in 0:2) for (b in 0:2) for (c in 0:2) out <- out + padded[a + 1:d[1], b + 1:d[2], c + 1:d[3]]
    out / sqrt(27)
  }
  images <- array(0, c(d, n))
  real <- array(FALSE, d)
  for (blob in blobs) real[blob[[1]], blob[[2]], blob[[3]]] <- TRUE
  for (s in seq_len(n)) {
    noise <- array(stats::rnorm(prod(d)), d)
    images[, , , s] <- (if (smooth) box(noise) else noise) + effect * real
  }
  list(images = images, real = real)
}

scratch_dir <- function() {
  dir <- tempfile("corvel-brain-")
  dir.create(dir)
  dir
}

sform_of <- function(image) {
  S <- RNifti::xform(image, useQuaternionFirst = FALSE)
  attributes(S) <- list(dim = c(4L, 4L))
  S
}

# An sform with 2 x 2 x 3 mm voxels, i running right to left as in the
# common radiological storage.
test_sform <- rbind(c(-2, 0, 0, 40), c(0, 2, 0, -60), c(0, 0, 3, -20), c(0, 0, 0, 1))

as_nifti_with_sform <- function(x) {
  image <- RNifti::asNifti(x)
  RNifti::pixdim(image) <- c(2, 2, 3, rep(1, length(dim(x)) - 3L))
  RNifti::sform(image) <- structure(test_sform, code = 2L)
  image
}

test_that("brain_clusters() matches a flood fill for each connectivity, with edge and corner contacts", {
  set.seed(3)
  grids <- list(random = array(stats::rbinom(7 * 6 * 5, 1, 0.35), c(7, 6, 5)))
  # voxels that meet only at an edge (1,1,1)-(2,2,1) or a corner (4,4,1)-(5,5,2)
  contacts <- array(0, c(6, 6, 3))
  contacts[1, 1, 1] <- contacts[2, 2, 1] <- contacts[4, 4, 1] <- contacts[5, 5, 2] <- 1
  grids$contacts <- contacts
  for (name in names(grids)) {
    stat <- grids[[name]] * 5
    for (connectivity in c(6, 18, 26)) {
      for (min_size in c(1L, 3L)) {
        got <- brain_clusters(stat, threshold = 1, connectivity = connectivity, min_size = min_size)
        expect_identical(got, flood_labels(grids[[name]], connectivity, min_size),
                         label = sprintf("%s grid, connectivity %d, min_size %d", name, connectivity, min_size))
      }
    }
  }
  expect_identical(as.vector(table(brain_clusters(contacts * 5, threshold = 1, connectivity = 6))), c(104L, 1L, 1L, 1L, 1L))
  expect_identical(as.vector(table(brain_clusters(contacts * 5, threshold = 1, connectivity = 18))), c(104L, 2L, 1L, 1L))
  expect_identical(as.vector(table(brain_clusters(contacts * 5, threshold = 1, connectivity = 26))), c(104L, 2L, 2L))
})

test_that("signs, tails and the mask decide which voxels cluster together", {
  # a positive pair and a negative pair side by side along i, one voxel masked out
  stat <- array(0, c(6, 3, 3))
  stat[1:2, 2, 2] <- 4
  stat[3:4, 2, 2] <- -4
  stat[6, 2, 2] <- 5
  lab <- function(...) as.vector(brain_clusters(stat, threshold = 3, ...)[, 2, 2])
  expect_identical(lab(), c(1L, 1L, 1L, 1L, 0L, 2L))
  expect_identical(lab(split_signs = TRUE), c(1L, 1L, 2L, 2L, 0L, 3L))
  expect_identical(lab(alternative = "greater"), c(1L, 1L, 0L, 0L, 0L, 2L))
  expect_identical(lab(alternative = "less"), c(0L, 0L, 1L, 1L, 0L, 0L))
  mask <- array(TRUE, dim(stat))
  mask[2, 2, 2] <- FALSE
  expect_identical(as.vector(brain_clusters(stat, mask = mask, threshold = 3)[, 2, 2]), c(2L, 0L, 1L, 1L, 0L, 3L))
})

test_that("images written to NIfTI files read back with their values, dimensions and sform", {
  set.seed(11)
  d <- c(9L, 8L, 5L)
  sim <- blob_images(d, 8L, list(list(2:4, 3:5, 2:3)), effect = 2)
  dir <- scratch_dir()
  files <- file.path(dir, sprintf("sub%02d.nii.gz", 1:8))
  for (s in 1:8) RNifti::writeNifti(as_nifti_with_sform(sim$images[, , , s]), files[s])
  four_d <- file.path(dir, "all.nii")
  RNifti::writeNifti(as_nifti_with_sform(sim$images), four_d)
  back <- RNifti::readNifti(files[3])
  expect_identical(dim(back), d)
  expect_equal(as.vector(back), as.vector(sim$images[, , , 3]), tolerance = 1e-6)
  expect_equal(sform_of(back), test_sform)
  # the voxel (3, 4, 2), 1-based, sits at S (2, 3, 1, 1)' = (36, -54, -17) mm
  expect_equal(as.vector(RNifti::voxelToWorld(c(3, 4, 2), back)), c(36, -54, -17))

  from_files <- corvel_brain(files, threshold = 2.5, B = 100, seed = 2)
  from_4d <- corvel_brain(four_d, threshold = 2.5, B = 100, seed = 2)
  from_array <- corvel_brain(sim$images, threshold = 2.5, B = 100, seed = 2)
  expect_identical(from_files$table, from_4d$table)
  expect_identical(from_files$geometry$space, "sform")
  expect_identical(from_array$geometry$space, "voxel")
  tab <- from_files$table
  expect_gt(nrow(tab), 0L)
  # every peak's millimetres follow from its voxel through the sform
  expect_equal(cbind(tab$x, tab$y, tab$z), t(test_sform %*% rbind(tab$i - 1, tab$j - 1, tab$k - 1, 1))[, 1:3, drop = FALSE])
  # float storage of the files moves z by rounding only; the array's table is in voxel units
  expect_equal(from_array$table[c("cluster", "size", "TD", "i", "j", "k")], tab[c("cluster", "size", "TD", "i", "j", "k")])
  expect_equal(cbind(from_array$table$x, from_array$table$y, from_array$table$z), cbind(tab$i, tab$j, tab$k) + 0)

  maps <- write_brain_maps(from_files, file.path(dir, "out"))
  expect_identical(basename(maps), c("out_clusters.nii.gz", "out_tdp.nii.gz", "out_z.nii.gz"))
  labels <- RNifti::readNifti(maps[["clusters"]])
  tdp <- RNifti::readNifti(maps[["tdp"]])
  z <- RNifti::readNifti(maps[["z"]])
  for (map in list(labels, tdp, z)) {
    expect_identical(dim(map), d)
    expect_equal(sform_of(map), test_sform)
  }
  expect_identical(as.vector(labels)[from_files$voxels], ifelse(is.na(from_files$labels), 0L, from_files$labels))
  expect_identical(sum(labels != 0), sum(tab$size))
  expect_equal(as.vector(tdp)[from_files$voxels[which(from_files$labels == 1L)]],
               rep(tab$TDP[1], tab$size[1]), tolerance = 1e-6)
  expect_equal(as.vector(z)[from_files$voxels], from_files$stat, tolerance = 1e-5)

  # a folder takes the maps under the name "corvel", the same maps
  folder <- file.path(dir, "maps")
  dir.create(folder)
  for (prefix in c(paste0(folder, "/"), folder)) {
    into <- write_brain_maps(from_files, prefix)
    expect_identical(normalizePath(into), normalizePath(file.path(folder, c("corvel_clusters.nii.gz", "corvel_tdp.nii.gz", "corvel_z.nii.gz"))))
    expect_identical(as.vector(RNifti::readNifti(into[["clusters"]])), as.vector(labels))
  }
  expect_setequal(list.files(folder, all.files = TRUE, no.. = TRUE), basename(into))

  # a first file with neither sform nor qform: the images take the sform of
  # the files that carry one
  RNifti::writeNifti(RNifti::asNifti(sim$images[, , , 1]), files[1])
  mixed <- corvel_brain(files, threshold = 2.5, B = 100, seed = 2)
  expect_identical(mixed$geometry$space, "sform")
  expect_equal(cbind(mixed$table$x, mixed$table$y, mixed$table$z),
               t(test_sform %*% rbind(mixed$table$i - 1, mixed$table$j - 1, mixed$table$k - 1, 1))[, 1:3, drop = FALSE])
})

test_that("the default mask says how many voxels it leaves out for values that are not finite", {
  set.seed(7)
  images <- array(stats::rnorm(4 * 4 * 2 * 6), c(4, 4, 2, 6))
  images[1, , , ] <- NaN        # outside the brain in every subject: 8 voxels
  images[2, 2, 1, 3] <- NA      # missing in one subject only
  images[3, 3, 2, 5] <- Inf
  expect_message(res <- corvel_brain(images, threshold = 2, B = 20, seed = 1),
                 "the default mask leaves out 10 voxels with NA, NaN or infinite values in some subject \\(2 of them finite in other subjects\\)")
  expect_identical(length(res$voxels), sum(apply(is.finite(images), 1:3, all)))
  expect_no_message(corvel_brain(images[2:4, , , ], threshold = 2, mask = is.finite(images[2:4, , , 1]) & is.finite(images[2:4, , , 3]) & is.finite(images[2:4, , , 5]), B = 20, seed = 1))
})

test_that("the table, $labels and the fit agree, and z is the observed statistic", {
  set.seed(5)
  sim <- blob_images(c(8L, 8L, 4L), 10L, list(list(2:4, 2:4, 1:2), list(6:7, 6:7, 3:4)), effect = 1.5)
  res <- corvel_brain(sim$images, threshold = 2.3, B = 200, seed = 4)
  tab <- res$table
  expect_gt(nrow(tab), 1L)
  expect_identical(length(res$labels), ncol(res$fit$P))
  expect_identical(tab$size, as.vector(table(res$labels)[as.character(tab$cluster)]))
  expect_identical(tab$cluster, seq_len(nrow(tab)))
  # the labels are the clusters of the z map, voxel by voxel
  expect_identical(!is.na(res$labels), abs(res$stat) > 2.3)
  expect_identical(ifelse(is.na(res$labels), 0L, res$labels),
                   as.vector(brain_clusters(as.array(brain_map(res, "z")), threshold = 2.3))[res$voxels])
  expect_true(all(diff(tab$size) <= 0))
  expect_identical(res$rest$size, sum(is.na(res$labels)))
  for (r in seq_len(nrow(tab))) {
    expect_identical(corvel(res$fit, which(res$labels == tab$cluster[r]))$TD, tab$TD[r])
  }
  # z: the normal quantile of the one-sided t p-value, |z| ranking as row 1 of P
  X <- t(matrix(sim$images, ncol = 10L)[res$voxels, ])
  t_stat <- colMeans(X) / (apply(X, 2L, stats::sd) / sqrt(10))
  # P and z come from one model of the data: P is pvalues_signflip()'s
  expect_identical(res$fit$P, pvalues_signflip(X, B = 200, seed = 4))
  expect_equal(res$stat, sign(t_stat) * stats::qnorm(stats::pt(abs(t_stat), 9)))
  expect_equal(2 * stats::pnorm(-abs(res$stat)), unname(res$fit$P[1, ]), tolerance = 1e-8)
  peak_of <- function(c) {
    v <- which(res$labels == c)
    res$voxels[v[which.max(abs(res$stat[v]))]]
  }
  expect_identical(arrayInd(peak_of(1L), c(8L, 8L, 4L))[1, ], c(tab$i[1], tab$j[1], tab$k[1]))
  # a voxel without spread has an infinite t and a finite z
  expect_true(is.finite(Corvel:::t_to_z(c(Inf, -Inf, 1e300, NaN), 9)[1]))
  expect_identical(Corvel:::t_to_z(c(Inf, -Inf, NaN), 9) > 30, c(TRUE, FALSE, FALSE))
  out <- capture.output(print(res))
  expect_match(out[4], "z-equivalent of the one-sample t statistic (9 df)", fixed = TRUE)
  expect_true(any(grepl("^ +rest ", out)))
  expect_identical(nrow(as.data.frame(res)), nrow(tab) + 1L)
  expect_identical(as.data.frame(res, rest = FALSE), tab)
  expect_match(paste(capture.output(summary(res)), collapse = " "), "at least")
  expect_silent({
    grDevices::pdf(NULL)
    plot(res, cluster = 2L)
    grDevices::dev.off()
  })
})

test_that("corvel_brain() labels the voxels of the mask as brain_clusters() labels its z map, in every direction", {
  # unsmoothed noise, so that single voxels cross the threshold and min_size drops them
  set.seed(6)
  sim <- blob_images(c(8L, 8L, 4L), 10L, list(list(2:4, 2:4, 1:2), list(6:7, 6:7, 3:4)), effect = 1.5, smooth = FALSE)
  sim$images[5:7, 2:3, 1:2, ] <- sim$images[5:7, 2:3, 1:2, ] - 3
  mask <- array(TRUE, c(8L, 8L, 4L))
  mask[1, , ] <- FALSE
  cases <- list(list(alternative = "two.sided", split_signs = FALSE, connectivity = 26L, min_size = 1L),
                list(alternative = "two.sided", split_signs = TRUE, connectivity = 6L, min_size = 2L),
                list(alternative = "greater", split_signs = FALSE, connectivity = 18L, min_size = 1L),
                list(alternative = "less", split_signs = FALSE, connectivity = 26L, min_size = 3L))
  for (case in cases) {
    res <- do.call(corvel_brain, c(list(sim$images, mask = mask, threshold = 1.5, B = 50, seed = 1), case))
    z <- array(0, c(8L, 8L, 4L))
    z[res$voxels] <- res$stat
    expected <- do.call(brain_clusters, c(list(z, mask = mask, threshold = 1.5), case))[res$voxels]
    expect_gt(max(expected), 0L)
    expect_identical(ifelse(is.na(res$labels), 0L, res$labels), as.vector(expected), info = case$alternative)
    expect_identical(res$table$size, as.vector(table(res$labels)[as.character(res$table$cluster)]))
  }
})

test_that("blobs come out as clusters at their place, and TD exceeds the real voxels no more often than alpha allows", {
  set.seed(23)
  d <- c(12L, 12L, 6L)
  blobs <- list(list(2:4, 2:4, 2:4), list(8:11, 7:10, 3:5))
  sim <- blob_images(d, 12L, blobs, effect = 2.5)
  image <- as_nifti_with_sform(sim$images)
  res <- corvel_brain(image, threshold = 3.1, B = 200, seed = 1)
  tab <- res$table
  # the larger blob first, each peak inside its blob, centres of mass near the blob centres
  expect_gte(nrow(tab), 2L)
  for (r in 1:2) {
    blob <- blobs[[3L - r]]
    expect_true(tab$i[r] %in% blob[[1]] && tab$j[r] %in% blob[[2]] && tab$k[r] %in% blob[[3]], label = paste("peak of cluster", r))
    centre <- test_sform %*% c(mean(blob[[1]]) - 1, mean(blob[[2]]) - 1, mean(blob[[3]]) - 1, 1)
    expect_lt(max(abs(c(tab$cog_x[r], tab$cog_y[r], tab$cog_z[r]) - centre[1:3])), 3)
    expect_gt(tab$TD[r], 0L)
  }

  # Under repeated simulations, the share of data sets in which some cluster
  # (or the rest) gets a TD above its number of real voxels stays near alpha.
  reps <- 60L
  alpha <- 0.05
  failed <- 0L
  small <- list(list(3:5, 3:5, 2:3))
  for (rep in seq_len(reps)) {
    sim <- blob_images(c(9L, 9L, 5L), 10L, small, effect = 1)
    res <- suppressMessages(corvel_brain(sim$images, threshold = 2, B = 200, alpha = alpha, seed = rep))
    rows <- as.data.frame(res)
    expect_true(all(rows$exact))
    expect_lte(res$settings$level, alpha)
    real <- vapply(seq_len(nrow(rows)), function(r) {
      members <- if (is.na(rows$cluster[r])) is.na(res$labels) else res$labels %in% rows$cluster[r]
      sum(sim$real[res$voxels[members]])
    }, 0)
    failed <- failed + any(rows$TD > real)
  }
  # the test's level is floor(200 * 0.05) / 200 = alpha; at that rate 60
  # draws exceed 9 failures with probability < 0.001
  expect_lte(failed, stats::qbinom(0.999, reps, alpha))
})

test_that("with a design, P comes from pvalues_lm() and z is the t statistic of the tested coefficient", {
  set.seed(13)
  d <- c(6L, 6L, 4L)
  subjects <- data.frame(group = rep(c("control", "treated"), each = 8), age = round(stats::runif(16, 20, 70)))
  sim <- blob_images(d, 16L, list(), effect = 0, smooth = FALSE)
  images <- sim$images
  for (s in 1:16) {
    images[, , , s] <- images[, , , s] + 0.05 * subjects$age[s]
    if (subjects$group[s] == "treated") images[1:3, 1:3, 1:2, s] <- images[1:3, 1:3, 1:2, s] + 2.5
  }
  res <- corvel_brain(images, design = subjects, coef = "grouptreated", formula = ~ group + age,
                      threshold = 3, B = 200, seed = 1)
  P <- pvalues_lm(t(matrix(images, ncol = 16L)[res$voxels, ]), subjects, "grouptreated", formula = ~ group + age,
                  B = 200, seed = 1)
  expect_identical(res$fit$P, P)
  expect_equal(2 * stats::pnorm(-abs(res$stat)), unname(P[1, ]), tolerance = 1e-8)
  y <- images[2, 2, 1, ]
  t_lm <- summary(stats::lm(y ~ group + age, subjects))$coefficients["grouptreated", "t value"]
  expect_equal(res$stat[res$voxels == 2 + 6 * 1 + 36 * 0], stats::qnorm(stats::pt(t_lm, 13)))
  expect_match(paste(trimws(capture.output(print(res))), collapse = " "), "z: z-equivalent of the t statistic of \"grouptreated\" in the linear model (13 df)", fixed = TRUE)
  expect_true(all(arrayInd(res$voxels[which(res$labels == 1L)], d)[, 1:2] <= 3))
  expect_error(corvel_brain(images, design = subjects, formula = ~ group + age, B = 20), "needs 'coef'")
})

test_that("a result records what made its P and prints it within 80 columns, counts in the singular", {
  set.seed(21)
  d <- c(8L, 8L, 4L)
  subjects <- data.frame(group = rep(c("a", "b"), 8), age = round(stats::runif(16, 20, 70)), site = rep(1:2, each = 8))
  sim <- blob_images(d, 16L, list(list(2:4, 2:4, 1:2)), effect = 1.5)
  images <- as_nifti_with_sform(sim$images)
  X <- t(matrix(sim$images, ncol = 16L))
  fits <- list(
    one = list(args = list(), words = "one-sample t of the subjects' images, by sign flips; B = 200, seed 3"),
    permute = list(args = list(design = subjects, coef = "groupb", formula = ~ group + age, blocks = subjects$site),
                   words = "t of \"groupb\" in a 16 x 3 design (~group + age), by Freedman-Lane permutations of the reduced model's residuals within 2 blocks; B = 200, seed 3"),
    flips = list(args = list(design = stats::model.matrix(~ age, subjects), coef = c(0, 1), scheme = "signflip"),
                 words = "t of \"age\" in a 16 x 2 design, by sign flips of the reduced model's residuals; B = 200, seed 3"))
  for (name in names(fits)) {
    res <- do.call(corvel_brain, c(list(images, threshold = 2.3, B = 200, seed = 3, threads = 1L), fits[[name]]$args))
    out <- capture.output(print(res))
    expect_lte(max(nchar(out)), 80L, label = name)
    expect_match(paste(trimws(out), collapse = " "), fits[[name]]$words, fixed = TRUE, label = name)
    expect_false(any(grepl("cog_x|  voxel \\(", out)), label = name)
    expect_true(any(grepl("cog_x", capture.output(print(res, wide = TRUE)))), label = name)
    # the settings alone make the same P again
    s <- res$settings
    P <- if (is.null(s$design)) pvalues_signflip(X[, res$voxels], B = s$B, seed = s$seed) else
      pvalues_lm(X[, res$voxels], s$design, coef = s$contrast, blocks = s$blocks, scheme = s$scheme, B = s$B, seed = s$seed)
    expect_identical(unname(res$fit$P), unname(P), label = name)
  }
  expect_identical(res$settings$design, stats::model.matrix(~ age, subjects))
  expect_identical(res$settings[c("coef", "formula", "blocks", "seed", "B")], list(coef = c(0, 1), formula = NULL, blocks = NULL, seed = 3L, B = 200L))
  unseeded <- corvel_brain(sim$images, threshold = 2.3, B = 100, threads = 1L)
  expect_true(is.na(unseeded$settings$seed))
  expect_match(paste(trimws(capture.output(print(unseeded))), collapse = " "), "B = 100, no seed (R's random state)", fixed = TRUE)
  # one strong voxel alone above the threshold, and one voxel outside every
  # given label
  lone <- sim$images
  lone[6, 6, 4, ] <- lone[6, 6, 4, ] + 6
  res <- corvel_brain(lone, threshold = 5, B = 200, seed = 1, threads = 1L)
  expect_identical(res$table$size[res$table$peak > 7], 1L)
  words <- gsub("\\s+", " ", paste(capture.output(summary(res)), collapse = " "))
  expect_match(words, "\\(1 voxel, peak z = [0-9.]+ at \\([^)]*\\)\\): at least 1 voxel is active")
  labels <- array(1L, d)
  labels[1, 1, 1] <- 0L
  given <- corvel_brain(sim$images, clusters = labels, B = 100, seed = 1, threads = 1L)
  expect_match(gsub("\\s+", " ", paste(capture.output(summary(given)), collapse = " ")), "1 given label (from 'clusters') with voxels in the mask; 1 cluster with 255 voxels.", fixed = TRUE)
  expect_match(gsub("\\s+", " ", paste(capture.output(summary(given)), collapse = " ")), "The 1 voxel of the mask outside every cluster holds at least 0 active voxels.", fixed = TRUE)
})

test_that("given cluster labels keep their numbers and are bounded as sets of the fit", {
  set.seed(8)
  sim <- blob_images(c(6L, 6L, 4L), 10L, list(list(1:3, 1:3, 1:2)), effect = 2)
  atlas <- array(0L, c(6L, 6L, 4L))
  atlas[1:3, 1:3, 1:2] <- 7L
  atlas[4:6, , ] <- 3L
  atlas[1, 6, 4] <- 9L
  mask <- array(TRUE, c(6L, 6L, 4L))
  mask[1, 6, 4] <- FALSE
  expect_message(res <- corvel_brain(sim$images, mask = mask, clusters = atlas, B = 100, seed = 1),
                 "1 voxel of 'clusters' lies outside the mask")
  expect_identical(res$table$cluster, c(3L, 7L))
  expect_identical(res$table$size, c(72L, 18L))
  expect_identical(res$table$TD[2], corvel(res$fit, which(res$labels == 7L))$TD)
  expect_identical(res$rest$size, 6L * 6L * 4L - 72L - 18L - 1L)
  expect_true(is.na(res$settings$threshold))
  expect_match(capture.output(print(res))[5], "2 given labels", fixed = TRUE)
})

test_that("input that does not line up or cannot be read gives a clear error, never a table", {
  set.seed(2)
  d <- c(5L, 5L, 3L)
  images <- array(stats::rnorm(prod(d) * 6), c(d, 6))
  dir <- scratch_dir()
  ok_file <- file.path(dir, "a.nii.gz")
  RNifti::writeNifti(as_nifti_with_sform(images[, , , 1]), ok_file)
  other_dims <- file.path(dir, "b.nii.gz")
  RNifti::writeNifti(as_nifti_with_sform(array(0, c(5, 5, 4))), other_dims)
  shifted <- file.path(dir, "c.nii.gz")
  moved <- as_nifti_with_sform(images[, , , 2])
  RNifti::sform(moved) <- structure(test_sform + cbind(0, 0, 0, c(4, 0, 0, 0)), code = 2L)
  RNifti::writeNifti(moved, shifted)
  text_file <- file.path(dir, "notes.nii")
  writeLines("not an image", text_file)
  with_nan <- images
  with_nan[2, 3, 1, 4] <- NaN
  cases <- list(
    list(args = list(images, mask = array(TRUE, c(5, 5, 4))), error = "'mask' has dimensions 5 x 5 x 4 but the images have 5 x 5 x 3"),
    list(args = list(c(ok_file, other_dims)), error = "file \"[^\"]*b.nii.gz\" has dimensions 5 x 5 x 4"),
    list(args = list(c(ok_file, shifted)), error = "file \"[^\"]*c.nii.gz\" has another orientation or position than 'images' file \"[^\"]*a.nii.gz\""),
    list(args = list(images, mask = array(FALSE, d)), error = "'mask' selects no voxel"),
    list(args = list(with_nan, mask = array(TRUE, d)), error = "1 NA, NaN or infinite values inside the mask, the first at voxel \\(2, 3, 1\\) of subject 4"),
    list(args = list(text_file), error = "is not a NIfTI image"),
    list(args = list(file.path(dir, "missing.nii")), error = "does not exist"),
    list(args = list(ok_file), error = "one file must be 4D"),
    list(args = list(images[, , , 1]), error = "must be a 4D NIfTI file"),
    list(args = list(images[, , , 1, drop = FALSE]), error = "at least 2 subjects"),
    list(args = list(array(1, c(d, 3))), error = "no voxel is finite in every subject and not the same"),
    list(args = list(images, mask = ok_file, clusters = array(0.5, d)), error = "whole, non-negative cluster numbers"),
    list(args = list(images, connectivity = 8), error = "'connectivity' must be 6, 18 or 26"),
    list(args = list(images, threshold = -1), error = "'threshold' must be a single non-negative number"),
    list(args = list(images, patience = 0), error = "'patience' must be a single whole number of at least 1"),
    list(args = list(images, alternative = "greater", split_signs = TRUE), error = "needs alternative = \"two.sided\""),
    list(args = list(images, coef = 2), error = "are for pvalues_lm\\(\\) and need a 'design'")
  )
  for (case in cases) {
    expect_error(do.call(corvel_brain, c(case$args, B = 20)), case$error, label = case$error)
  }
  # a mask file of the right grid gives its sform to a plain array of images
  res <- corvel_brain(images, mask = ok_file, threshold = 1, B = 20, seed = 1)
  expect_identical(res$geometry$space, "sform")
  # a threshold above every voxel: an empty table, a message, and it prints and plots
  expect_message(empty <- corvel_brain(images, threshold = 30, B = 20, seed = 1), "no voxel of the mask has \\|z\\| > 30")
  expect_identical(nrow(empty$table), 0L)
  expect_identical(empty$rest$size, as.integer(prod(d)))
  expect_true(all(is.na(empty$labels)))
  expect_match(paste(capture.output(print(empty)), collapse = "\n"), "no cluster")
  expect_identical(as.vector(brain_map(empty, "clusters")), integer(prod(d)))
  grDevices::pdf(NULL)
  expect_silent(plot(empty))
  grDevices::dev.off()
})
