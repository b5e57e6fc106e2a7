line_fit <- function(m = 30, effects = 11:20, seed = 1) {
  set.seed(seed)
  X <- matrix(rnorm(15 * m), 15)
  X[, effects] <- X[, effects] + 1.2
  corvel_fit(pvalues_signflip(X, B = 200, seed = seed))
}
line_graph <- function(m) lapply(seq_len(m), function(i) setdiff(c(i - 1L, i + 1L), c(0L, m + 1L)))

test_that("TDP clusters of a graph reach the level, are connected and pass on to corvel_sets()", {
  fit <- line_fit()
  res <- corvel_tdp_clusters(fit, tdp = 0.7, adjacency = line_graph(30))
  tab <- as.data.frame(res)
  expect_gt(nrow(tab), 0L)
  expect_true(all(tab$TDP >= 0.7))
  expect_equal(tab$TDP, tab$TD / tab$size)
  expect_true(all(diff(tab$size) <= 0))
  expect_true(all(tab$TD >= tab$quick))
  for (k in tab$cluster) {
    members <- which(res$labels == k)
    expect_length(members, tab$size[k])
    expect_equal(diff(range(members)), length(members) - 1L)  # a run of the line
    expect_equal(max(fit$P[1, members]), tab$threshold[k])
    # supra-threshold: nothing next to the run is at or below its threshold
    beside <- setdiff(c(min(members) - 1L, max(members) + 1L), c(0L, 31L))
    expect_true(all(fit$P[1, beside] > tab$threshold[k]))
  }
  sets <- corvel_sets(fit, res$labels, patience = 100L)
  expect_equal(sets$TD, tab$TD)
  expect_output(print(res), "TDP >= 0.7")
  expect_output(print(summary(res)), "TDP clusters at level 0.7")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(res))
})

test_that("the tree is built once per fit and graph, whatever form the graph takes", {
  fit <- line_fit()
  graph <- line_graph(30)
  first <- corvel_tdp_clusters(fit, tdp = 0.8, adjacency = graph)
  second <- corvel_tdp_clusters(fit, tdp = 0.5, adjacency = graph)
  expect_true(first$tree$built)
  expect_false(second$tree$built)
  dense <- matrix(0, 30, 30)
  for (i in 1:29) dense[i, i + 1] <- dense[i + 1, i] <- 1
  from_dense <- corvel_tdp_clusters(fit, tdp = 0.8, adjacency = dense)
  expect_true(from_dense$tree$built)
  expect_equal(from_dense$table, first$table)
  skip_if_not_installed("Matrix")
  sparse <- Matrix::Matrix(dense, sparse = TRUE)  # stored as a symmetric matrix
  expect_equal(corvel_tdp_clusters(fit, tdp = 0.8, adjacency = sparse)$table, first$table)
  # a pattern matrix has no values: its entries are the edges
  pattern <- Matrix::sparseMatrix(i = c(1:29, 2:30), j = c(2:30, 1:29), dims = c(30, 30))
  expect_s4_class(pattern, "ngCMatrix")
  expect_equal(corvel_tdp_clusters(fit, tdp = 0.8, adjacency = pattern)$table, first$table)
})

test_that("bad levels and graphs are refused with a clear message", {
  fit <- line_fit(m = 6, effects = 1:2)
  good <- line_graph(6)
  self <- good
  self[[3]] <- c(2L, 3L, 4L)
  one_way <- good
  one_way[[1]] <- c(2L, 4L)
  asym <- diag(0, 6)
  asym[1, 2] <- 1
  cases <- list(
    list(quote(corvel_tdp_clusters(fit, tdp = 0, adjacency = good)), "'tdp' must be a single number in \\(0, 1\\]"),
    list(quote(corvel_tdp_clusters(fit, tdp = 1.5, adjacency = good)), "'tdp' must be"),
    list(quote(corvel_tdp_clusters(fit, tdp = NA, adjacency = good)), "'tdp' must be"),
    list(quote(corvel_tdp_clusters(fit)), "a fit needs an 'adjacency'"),
    list(quote(corvel_tdp_clusters(fit$P, adjacency = good)), "'x' must be a result of corvel_brain\\(\\) or a fit"),
    list(quote(corvel_tdp_clusters(fit, adjacency = good[-1])), "one element per hypothesis \\(ncol\\(P\\) = 6\\); got length 5"),
    list(quote(corvel_tdp_clusters(fit, adjacency = self)), "vertex 3 is its own neighbour"),
    list(quote(corvel_tdp_clusters(fit, adjacency = one_way)), "vertex 1 lists 4 as a neighbour, which does not list it back"),
    list(quote(corvel_tdp_clusters(fit, adjacency = replace(good, 6, list(7L)))), "vertex 6 has a neighbour outside 1..6"),
    list(quote(corvel_tdp_clusters(fit, adjacency = replace(good, 2, list(c(1, NA))))), "element 2 must hold whole numbers"),
    list(quote(corvel_tdp_clusters(fit, adjacency = diag(0, 5))), "must be 6 x 6"),
    list(quote(corvel_tdp_clusters(fit, adjacency = asym)), "does not list it back"),
    list(quote(corvel_tdp_clusters(fit, adjacency = diag(1, 6))), "is its own neighbour"),
    list(quote(corvel_tdp_clusters(fit, adjacency = "line")), "list of neighbour indices or a square matrix")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]])
})

test_that("on a brain image the strong cores come out at a high level and whole blobs at a low one", {
  set.seed(1)
  d <- c(14, 14, 6)
  n <- 16
  images <- array(rnorm(prod(d) * n), c(d, n))
  strong <- array(FALSE, d)
  strong[3:6, 3:6, 2:4] <- TRUE  # 48 voxels, a core of 12 with a larger effect
  core <- array(FALSE, d)
  core[4:5, 4:5, 2:4] <- TRUE
  weak <- array(FALSE, d)
  weak[9:12, 9:12, 2:4] <- TRUE
  for (i in seq_len(n)) {
    images[, , , i][strong] <- images[, , , i][strong] + ifelse(core[strong], 3, 1)
    images[, , , i][weak] <- images[, , , i][weak] + 1
  }
  brain <- corvel_brain(images, threshold = 3, B = 200, seed = 1)
  voxels_of <- function(res, k) res$voxels[which(res$labels == k)]
  high <- corvel_tdp_clusters(brain, tdp = 0.95)
  expect_s3_class(high, "corvel_brain")
  top <- voxels_of(high, 1L)
  expect_true(all(which(core) %in% top))
  expect_lte(sum(!top %in% which(strong)), 1L)
  expect_lt(max(vapply(seq_len(nrow(high$table)), function(k) sum(voxels_of(high, k) %in% which(weak)), 0)), 12)
  low <- corvel_tdp_clusters(brain, tdp = 0.3)
  expect_false(low$tree$built)
  covers <- function(res, blob) max(vapply(seq_len(nrow(res$table)), function(k) mean(which(blob) %in% voxels_of(res, k)), 0))
  expect_gte(covers(low, strong), 0.9)
  expect_gte(covers(low, weak), 0.75)
  expect_true(all(low$table$TDP >= 0.3))
  # the table, maps and plot of threshold clusters
  expect_equal(sort(unique(low$labels[!is.na(low$labels)])), low$table$cluster)
  tdp_map <- brain_map(low, "tdp")
  expect_equal(as.vector(tdp_map)[voxels_of(low, 1L)], rep(low$table$TDP[1], low$table$size[1]))
  # the effect sizes of the TDP clusters' own voxels
  expect_equal(low$table$effect_mean[1], mean(low$effect[which(low$labels == 1L)]))
  expect_match(paste(capture.output(print(low)), collapse = " "), "TDP clusters, the largest supra-threshold clusters with TDP >=\\s+0.3")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(low))
})

test_that("families without a quick bound search the tree from the top and say so", {
  set.seed(1)
  X <- matrix(rnorm(15 * 8), 15)
  X[, 3:6] <- X[, 3:6] + 2.5
  fit <- corvel_fit(pvalues_signflip(X, B = 100, seed = 1), family = "higher.criticism", alpha = 0.2)
  expect_message(res <- corvel_tdp_clusters(fit, tdp = 0.5, adjacency = line_graph(8), patience = Inf),
                 "no quick bound")
  expect_gt(nrow(res$table), 0L)
  expect_true(all(res$table$TDP >= 0.5))
  expect_true(all(res$table$quick == 0L))
  expect_equal(res$tree$raised, nrow(res$table))
  expect_equal(corvel_sets(fit, res$labels, patience = Inf)$TD, res$table$TD)
})
