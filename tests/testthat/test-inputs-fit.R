# Bad values of P, as every function that takes "a matrix or a fit" meets
# them. The preparation finds them in its one pass over P; the message that
# names the fault is made in R, and must be the same whichever function is
# called, for double and integer P alike.

fit_P <- local({
  set.seed(11)
  P <- matrix(runif(40 * 6), 40, 6, dimnames = list(NULL, paste0("h", 1:6)))
  P[1, 1:2] <- c(1e-4, 2e-4)
  P
})

# The entries that prepare a matrix, each a function of P.
preparing <- list(
  corvel = function(P) corvel(P, 1:2),
  corvel_fit = function(P) corvel_fit(P),
  corvel_sets = function(P) corvel_sets(P, list(1:2, 3), progress = FALSE),
  corvel_topk = function(P) corvel_topk(P, K = 2),
  numerical = function(P) corvel(P, 1:2, family = "numerical", uncalibrated = TRUE),
  # a fit read back from a file is prepared again from its P
  read_back = function(P) {
    fit <- corvel_fit(fit_P)
    path <- tempfile(fileext = ".rds")
    saveRDS(fit, path)
    fit <- readRDS(path)
    fit$P <- P
    corvel_sets(fit, list(1:2), progress = FALSE)
  }
)

test_that("NA, NaN and values outside [0, 1] are named by every entry, and the uncalibrated family does not warn first", {
  cases <- list(
    list(P = replace(fit_P, 7, NA), error = "'P' must not contain NA or NaN values: it has 1, the first in row 7, column 1 (\"h1\")"),
    list(P = replace(fit_P, c(81, 240), NaN), error = "'P' must not contain NA or NaN values: it has 2, the first in row 1, column 3 (\"h3\")"),
    list(P = replace(unname(fit_P), 240, NA), error = "'P' must not contain NA or NaN values: it has 1, the first in row 40, column 6"),
    list(P = replace(fit_P, 240, 1.5), error = sprintf("'P' must hold p-values in [0, 1]; its values range over [%s, 1.5]", format(min(fit_P)))),
    list(P = replace(fit_P, 3, -Inf), error = sprintf("'P' must hold p-values in [0, 1]; its values range over [-Inf, %s]", format(max(fit_P)))),
    list(P = replace(fit_P, 3, Inf), error = sprintf("'P' must hold p-values in [0, 1]; its values range over [%s, Inf]", format(min(fit_P)))),
    # NA before the range, as the message has always put them
    list(P = replace(replace(fit_P, 5, 7), 9, NA), error = "'P' must not contain NA or NaN values: it has 1, the first in row 9, column 1 (\"h1\")"),
    # integers keep their own format: 100000, not 1e+05
    list(P = matrix(c(0L, 1L, 100000L), 40, 3), error = "'P' must hold p-values in [0, 1]; its values range over [0, 100000]"),
    list(P = matrix(c(0L, NA), 40, 3), error = "'P' must not contain NA or NaN values: it has 60, the first in row 2, column 1")
  )
  for (i in seq_along(cases)) for (entry in names(preparing)) {
    if (entry == "read_back" && is.integer(cases[[i]]$P)) next  # a fit holds P as double
    label <- sprintf("case %d, %s", i, entry)
    warned <- character(0)
    withCallingHandlers(expect_error(preparing[[entry]](cases[[i]]$P), cases[[i]]$error, fixed = TRUE, info = label),
                        warning = function(w) {
                          warned <<- c(warned, conditionMessage(w))
                          invokeRestart("muffleWarning")
                        })
    expect_identical(warned, character(0), label = label)
  }
})

test_that("the arguments are checked before P's values, which take a pass over P", {
  bad <- replace(fit_P, 7, NA)
  expect_error(corvel(bad, 1:2, family = "simse"), "'family' must be one of", fixed = TRUE)
  expect_error(corvel_sets(bad, list(99), progress = FALSE), "in 'sets', set 1: 'S' must hold column indices in 1..6; got 99", fixed = TRUE)
  expect_error(corvel_topk(bad, K = 9), "'K' must be a single whole number in 1..ncol(P) = 1..6; got 9", fixed = TRUE)
  expect_error(corvel(bad[1:10, ], 1), "too few rows of 'P' for alpha = 0.05", fixed = TRUE)
})
