# Local maxima of the clusters against a brute-force greedy selection,
# thresholds given as p-values, the clusters' effect sizes, and the errors of
# the new arguments.

# An sform of 2 mm voxels, i running right to left.
peaks_sform <- rbind(c(-2, 0, 0, 30), c(0, 2, 0, -30), c(0, 0, 2, -10), c(0, 0, 0, 1))

# n subjects on a 16 x 16 x 8 grid: noise plus Gaussian bumps (centres in
# voxels), two of them 10 mm apart in one blob and one 6 mm from another, so
# that clusters hold several local maxima of different separations.
bump_study <- function(n = 12L) {
  d <- c(16L, 16L, 8L)
  grid <- as.matrix(expand.grid(seq_len(d[1]), seq_len(d[2]), seq_len(d[3])))
  centres <- rbind(c(4, 4, 4), c(9, 4, 4), c(12, 12, 4), c(12, 9, 5), c(4, 12, 3))
  heights <- c(1.6, 1.3, 1.5, 1.2, 1.0)
  signal <- array(0, d)
  for (b in seq_len(nrow(centres))) {
    signal <- signal + heights[b] * exp(-rowSums(sweep(grid, 2L, centres[b, ])^2) / 4)
  }
  images <- array(stats::rnorm(prod(d) * n, sd = 0.8), c(d, n)) + as.vector(signal)
  image <- RNifti::asNifti(images)
  RNifti::pixdim(image) <- c(2, 2, 2, 1)
  RNifti::sform(image) <- structure(peaks_sform, code = 2L)
  list(images = images, nifti = image)
}

# Brute force: every voxel of a cluster whose neighbours (offsets with at
# most `reach` non-zero steps) in the same cluster are all at most its |z|,
# taken greedily in decreasing |z|, ties by voxel index.
brute_peaks <- function(res, peaks, distance, connectivity) {
  d <- res$geometry$dim
  size <- array(NA_real_, d)
  label <- array(0L, d)
  size[res$voxels] <- abs(res$stat)
  label[res$voxels] <- ifelse(is.na(res$labels), 0L, res$labels)
  reach <- c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]]
  out <- NULL
  for (id in res$table$cluster) {
    members <- which(label == id)
    is_max <- vapply(members, function(v) {
      at <- arrayInd(v, d)
      for (a in -1:1) for (b in -1:1) for (c in -1:1) {
        step <- c(a, b, c)
        if (sum(step != 0) == 0 || sum(step != 0) > reach) next
        u <- at + step
        if (any(u < 1 | u > d)) next
        if (label[u[1], u[2], u[3]] == id && size[u[1], u[2], u[3]] > size[v]) return(FALSE)
      }
      TRUE
    }, TRUE)
    candidates <- members[is_max]
    candidates <- candidates[order(-size[candidates], candidates)]
    kept <- integer(0)
    for (v in candidates) {
      mm <- function(w) (peaks_sform %*% c(arrayInd(w, d) - 1, 1))[1:3]
      far <- vapply(kept, function(w) sqrt(sum((mm(v) - mm(w))^2)) >= distance, TRUE)
      if (all(far) && length(kept) < peaks) kept <- c(kept, v)
    }
    out <- rbind(out, data.frame(cluster = id, rank = seq_along(kept), voxel = kept))
  }
  out
}

test_that("the local maxima are those of a brute-force greedy selection, rank 1 the table's peak", {
  set.seed(3)
  study <- bump_study()
  cases <- list(list(peaks = 3L, distance = 8, connectivity = 26L),
                list(peaks = 5L, distance = 4, connectivity = 6L),
                list(peaks = 1L, distance = 0, connectivity = 18L),
                list(peaks = 10L, distance = 12, connectivity = 26L))
  for (case in cases) {
    res <- corvel_brain(study$nifti, threshold = 2.3, connectivity = case$connectivity, B = 100, seed = 1,
                        peaks = case$peaks, peak_distance = case$distance, threads = 1L)
    label <- sprintf("peaks %d, distance %g, connectivity %d", case$peaks, case$distance, case$connectivity)
    expect_gt(nrow(res$table), 1L)
    expected <- brute_peaks(res, case$peaks, case$distance, case$connectivity)
    expect_identical(res$peaks[, c("cluster", "rank", "voxel")], expected, label = label)
    column <- match(res$peaks$voxel, res$voxels)
    expect_identical(res$peaks$peak, res$stat[column], label = label)
    expect_identical(res$peaks$p, res$fit$P[1L, column], label = label)
    ijk <- arrayInd(res$peaks$voxel, res$geometry$dim)
    expect_equal(unname(as.matrix(res$peaks[, c("i", "j", "k")])), ijk, label = label)
    expect_equal(unname(as.matrix(res$peaks[, c("x", "y", "z")])), t(peaks_sform %*% rbind(t(ijk) - 1, 1))[, 1:3],
                 label = label)
    first <- res$peaks[res$peaks$rank == 1L, ]
    expect_identical(first$cluster, res$table$cluster, label = label)
    expect_identical(as.list(first[, c("peak", "i", "j", "k")]), as.list(res$table[, c("peak", "i", "j", "k")]), label = label)
  }
  # the bumps make some cluster hold more than one peak at 8 mm
  expect_true(any(res$peaks$rank > 1L))

  # a tie: the peak voxel's data copied to its neighbour along i gives two
  # local maxima of the same |z|, the smaller voxel index ranked first
  top <- res$table[1L, ]
  images <- study$images
  images[top$i + 1L, top$j, top$k, ] <- images[top$i, top$j, top$k, ]
  tied <- corvel_brain(images, threshold = 2.3, B = 100, seed = 1, peak_distance = 0, threads = 1L)
  own <- tied$peaks[tied$peaks$cluster == tied$table$cluster[1L], ]
  expect_identical(own$peak[1L], own$peak[2L])
  expect_identical(own$i[1:2], c(top$i, top$i + 1L))
  expect_identical(tied$peaks[, c("cluster", "rank", "voxel")], brute_peaks(tied, 3L, 0, 26L))
})

test_that("peaks print under their clusters, and peaks = 0 gives no table and prints none", {
  set.seed(3)
  study <- bump_study()
  res <- corvel_brain(study$nifti, threshold = 2.3, B = 100, seed = 1, threads = 1L)
  out <- capture.output(print(res))
  expect_true(any(grepl("local maxima: up to 3 per cluster, at least 8 mm apart", out, fixed = TRUE)))
  top <- res$peaks[res$peaks$cluster == res$table$cluster[1L], ]
  at <- match(sprintf("  cluster %d", top$cluster[1L]), substr(out, 1L, nchar(sprintf("  cluster %d", top$cluster[1L]))))
  expect_false(is.na(at))
  for (r in seq_len(nrow(top))) expect_match(out[at + r], sprintf("^    %d\\. z = +%.2f", top$rank[r], top$peak[r]))
  none <- corvel_brain(study$nifti, threshold = 2.3, B = 100, seed = 1, threads = 1L, peaks = 0L)
  expect_null(none$peaks)
  expect_false(any(grepl("local maxima", capture.output(print(none)))))
  expect_identical(none$table, res$table)
})

test_that("p_threshold gives the clusters of its exact z threshold and prints both units", {
  set.seed(4)
  study <- bump_study()
  for (alternative in c("two.sided", "greater")) {
    z <- if (alternative == "two.sided") stats::qnorm(0.01 / 2, lower.tail = FALSE) else stats::qnorm(0.01, lower.tail = FALSE)
    by_p <- corvel_brain(study$images, p_threshold = 0.01, alternative = alternative, B = 100, seed = 2, threads = 1L)
    by_z <- corvel_brain(study$images, threshold = z, alternative = alternative, B = 100, seed = 2, threads = 1L)
    expect_gt(nrow(by_p$table), 0L)
    expect_identical(by_p$labels, by_z$labels)
    expect_identical(by_p$table, by_z$table)
    expect_identical(by_p$settings$threshold, z)
    words <- if (alternative == "two.sided") "|z| > %.2f (p < 0.01, two-sided)" else "z > %.2f (p < 0.01, one-sided)"
    expect_true(any(grepl(sprintf(words, z), capture.output(print(by_p)), fixed = TRUE)), label = alternative)
  }
  stat <- array(stats::rnorm(6 * 6 * 3, sd = 2), c(6, 6, 3))
  expect_identical(brain_clusters(stat, p_threshold = 0.05, alternative = "less"),
                   brain_clusters(stat, threshold = stats::qnorm(0.95), alternative = "less"))
  # the warning for a threshold that looks like a p-value names p_threshold
  expect_warning(corvel_brain(study$images, threshold = 0.01, B = 100, seed = 2, threads = 1L),
                 "give it as p_threshold = 0.01")
})

test_that("effect sizes are the mean and the largest of the subjects' mean or of the coefficient", {
  set.seed(5)
  study <- bump_study(n = 14L)
  one <- corvel_brain(study$images, threshold = 2.3, B = 100, seed = 1, threads = 1L)
  mean_image <- apply(study$images, 1:3, mean)[one$voxels]
  # a design: a group difference with age as nuisance
  subjects <- data.frame(group = rep(c("a", "b"), 7L), age = seq(20, 46, by = 2))
  images <- study$images
  images[, , , subjects$group == "b"] <- images[, , , subjects$group == "b"] + 0.5
  lm_res <- corvel_brain(images, design = subjects, formula = ~ group + age, coef = "groupb", threshold = 2.3,
                         B = 100, seed = 1, threads = 1L)
  Y <- matrix(images, ncol = 14L)[lm_res$voxels, ]
  coefficient <- apply(Y, 1L, function(y) stats::coef(stats::lm(y ~ group + age, data = subjects))[["groupb"]])
  for (case in list(list(res = one, effect = mean_image), list(res = lm_res, effect = coefficient))) {
    res <- case$res
    expect_gt(nrow(res$table), 0L)
    for (r in seq_len(nrow(res$table))) {
      inside <- which(res$labels == res$table$cluster[r])
      expect_equal(res$table$effect_mean[r], mean(case$effect[inside]))
      expect_equal(res$table$effect_max[r], case$effect[inside][which.max(abs(case$effect[inside]))])
    }
    expect_equal(res$effect, case$effect)
    expect_true(is.na(res$rest$effect_mean))
  }
})

test_that("bad peak and threshold arguments stop at the top, naming the argument", {
  images <- array(stats::rnorm(4 * 4 * 2 * 6), c(4, 4, 2, 6))
  cases <- list(
    list(args = list(peaks = -1L), message = "'peaks' must be a single non-negative whole number"),
    list(args = list(peaks = 1.5), message = "'peaks' must be a single non-negative whole number"),
    list(args = list(peaks = c(1L, 2L)), message = "'peaks' must be a single non-negative whole number"),
    list(args = list(peak_distance = -2), message = "'peak_distance' must be a single non-negative number"),
    list(args = list(peak_distance = NA_real_), message = "'peak_distance' must be a single non-negative number"),
    list(args = list(p_threshold = 0), message = "'p_threshold' must be NULL or a single number strictly between 0 and 1"),
    list(args = list(p_threshold = 1.5), message = "'p_threshold' must be NULL or a single number strictly between 0 and 1"),
    list(args = list(p_threshold = "0.001"), message = "'p_threshold' must be NULL or a single number strictly between 0 and 1"),
    list(args = list(p_threshold = 0.001, threshold = 3.1), message = "give either 'threshold' (a z value) or 'p_threshold'"),
    list(args = list(design = matrix(1, 6, 1), coef = 1, statistic = "moderated"), message = "'statistic' is for pvalues_lm() and pvalues_permutation() alone")
  )
  expect_error(brain_clusters(images[, , , 1]), "give 'threshold' (a z value) or 'p_threshold' (a p-value)", fixed = TRUE)
  expect_error(brain_clusters(images[, , , 1], threshold = 2, p_threshold = 0.01), "not both", fixed = TRUE)
  # each is refused before the voxels are tested
  expect_identical(tests_run(for (case in cases) {
    expect_error(do.call(corvel_brain, c(list(images, B = 20L), case$args)), case$message, fixed = TRUE,
                 label = paste(names(case$args), collapse = ", "))
  }), 0L)
})
