# Strongly dependent nulls (one factor shared by every hypothesis): the
# sharper heuristic stays well above TD, and the search to the end takes
# thousands of iterations.
shared_factor_P <- function() {
  set.seed(4)
  n <- 12; m <- 40
  f <- rnorm(n)
  X <- sqrt(0.8) * outer(f, rep(1, m)) + sqrt(0.2) * matrix(rnorm(n * m), n, m)
  pvalues_signflip(X, B = 100, seed = 4)
}

test_that("bad stopping arguments are refused with a message naming them", {
  P <- matrix(c(0.01, 0.2, 0.5, 0.3, 0.04, 0.6), 2, 3)
  message <- "'max_seconds' must be a single non-negative number of seconds, or Inf for no limit"
  rows <- list(
    list(call = quote(corvel(P, 1:2, max_seconds = -1)), error = message),
    list(call = quote(corvel(P, 1:2, max_seconds = NA)), error = message),
    list(call = quote(corvel(P, 1:2, max_seconds = "1")), error = message),
    list(call = quote(corvel(P, 1:2, max_seconds = c(1, 2))), error = message),
    list(call = quote(corvel(P, 1:2, max_seconds = NULL)), error = message),
    list(call = quote(corvel_topk(P, K = 2, max_seconds = -Inf)), error = message)
  )
  for (row in rows) expect_error(eval(row$call), row$error, fixed = TRUE, info = deparse(row$call))
})

test_that("a search out of time, or whose gap is out of reach, keeps a valid TD and says why it stopped", {
  P <- shared_factor_P()
  fit <- corvel_fit(P, alpha = 0.2)
  S <- sort(order(P[1, ])[1:10])
  whole <- corvel(fit, S, patience = Inf, budget = 10^6)
  expect_true(whole$completed)
  expect_false(whole$timed_out)

  now <- corvel(fit, S, max_seconds = 0)
  expect_true(now$timed_out)
  expect_false(now$stalled)
  expect_false(now$completed)
  expect_identical(now$iter, 0L)
  expect_lte(now$TD, whole$TD)
  expect_gte(now$TD_heuristic, whole$TD)
  expect_identical(now$max_seconds, 0)
  expect_match(capture.output(print(now)), "time limit of 0 seconds", all = FALSE)
  expect_match(summary(now)$statement, "time limit of 0 seconds", all = FALSE)

  # the gap closes too slowly for the patience: the search stops long before
  # the patience has run out, which values that stop changing never do
  gap <- corvel(fit, S, patience = 20L)
  expect_true(gap$stalled)
  expect_lt(gap$iter, 20L)
  expect_lte(gap$TD, whole$TD)
  expect_gte(gap$TD_heuristic, whole$TD)
  expect_false(gap$timed_out)

  # no limit, or one never reached, changes nothing
  relaxed <- corvel(fit, S, patience = Inf, budget = 10^6, max_seconds = 3600)
  expect_identical(relaxed[c("TD", "TD_heuristic", "iter", "Queue")], whole[c("TD", "TD_heuristic", "iter", "Queue")])

  top <- corvel_topk(fit, K = 10, max_seconds = 0)
  expect_true("timed_out" %in% names(top))
  expect_true(all(top$TD <= top$k))
  expect_identical(top$timed_out[10], TRUE)
})
