# Rows of P filled on worker processes, or written to a file: the same P
# whatever the number of workers, and a clear error when a worker stops.

# A cluster of n local workers that find the package where this process
# does; the caller stops it.
test_cluster <- function(n) {
  cl <- parallel::makePSOCKcluster(n)
  parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
  cl
}

unname_statistic <- function(P) {
  attr(P, "statistic") <- NULL
  P
}

worker_data <- function() {
  set.seed(11)
  X <- matrix(rnorm(12 * 40), 12)
  X[, 1:5] <- X[, 1:5] + 1.5
  colnames(X) <- paste0("v", 1:40)
  list(X = X, groups = rep(c("a", "b"), 6), site = rep(1:2, each = 6),
       design = cbind(1, rep(0:1, 6), seq(-1, 1, length.out = 12)))
}

test_that("P is the same without workers, on a cluster and on local workers, in memory or in a file", {
  d <- worker_data()
  cl <- test_cluster(2L)
  on.exit(parallel::stopCluster(cl))
  calls <- list(
    signflip = function(...) pvalues_signflip(d$X, B = 700, seed = 3, ...),
    moderated = function(...) pvalues_permutation(d$X, d$groups, B = 300, seed = 4, statistic = "moderated", ...),
    lm_blocks = function(...) pvalues_lm(d$X, d$design, coef = 2, blocks = d$site, B = 400, seed = 5, ...)
  )
  for (name in names(calls)) {
    one <- calls[[name]]()
    expect_identical(calls[[name]](workers = cl), one, label = name)
    path <- tempfile(fileext = ".corvelp")
    f <- calls[[name]](workers = cl, backing = path)
    expect_s3_class(f, "corvel_pfile")
    expect_identical(as.matrix(f), unname_statistic(one), label = name)
    expect_identical(observed_statistic(f), observed_statistic(one))
    unlink(path)
  }
  expect_identical(calls$signflip(workers = 1L), calls$signflip())
  # without a seed, the session's stream: the same copies with workers
  set.seed(8)
  a <- pvalues_signflip(d$X, B = 300, workers = 2L)
  after_a <- runif(1)
  set.seed(8)
  b <- pvalues_signflip(d$X, B = 300)
  expect_identical(a, b)
  expect_identical(runif(1), after_a)
})

test_that("a worker that stops ends the fill with an error, and the session goes on", {
  d <- worker_data()
  cl <- test_cluster(2L)
  on.exit(try(parallel::stopCluster(cl), silent = TRUE))
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  tools::pskill(pids[2L])
  Sys.sleep(0.5)
  path <- tempfile(fileext = ".corvelp")
  expect_error(pvalues_signflip(d$X, B = 500, seed = 1, workers = cl, backing = path),
               "the workers failed while .*A worker that stopped cannot be used again")
  expect_false(file.exists(path))
  expect_identical(list.files(dirname(path), pattern = "\\.part$"), character(0))
  expect_identical(dim(pvalues_signflip(d$X, B = 50, seed = 1)), c(50L, 40L))
})

test_that("bad workers and backing are refused before any row is made", {
  X <- worker_data()$X
  cases <- list(
    list(list(workers = "three"), "'workers' must be NULL, a cluster made by the parallel package"),
    list(list(workers = 0), "'workers' must be NULL"),
    list(list(workers = 1.5), "'workers' must be NULL"),
    list(list(backing = 3), "'backing' must be NULL or the path of the file to write P to"),
    list(list(backing = NA_character_), "'backing' must be NULL"),
    list(list(backing = file.path(tempfile(), "P")), "its folder .* does not exist")
  )
  for (case in cases)
    expect_error(do.call(pvalues_signflip, c(list(X, B = 20, seed = 1), case[[1L]])), case[[2L]])
})

test_that("the images' pipelines give the same results with workers", {
  images <- array(rnorm(12 * 6 * 6 * 4), c(6, 6, 4, 12))
  images[2:4, 2:4, 2:3, ] <- images[2:4, 2:4, 2:3, ] + 1.2
  plain <- corvel_brain(images, threshold = 2.5, B = 200, seed = 1)
  on2 <- corvel_brain(images, threshold = 2.5, B = 200, seed = 1, workers = 2L)
  drop_time <- function(res) {
    res$seconds <- NULL
    res$sets$seconds <- NULL
    res$fit$core <- NULL
    res
  }
  expect_identical(drop_time(on2), drop_time(plain))
  expect_error(corvel_brain(images, B = 200, workers = "two"), "'workers' must be NULL")
})
