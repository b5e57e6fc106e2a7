# The registered .Call routine, called directly with the six arguments in
# the routine's order: P, S, budget, family, delta, alpha.
call_routine <- function(P, S = 1:3, budget = 100L, family = "simes", delta = 0L, alpha = 0.05) {
  .Call(Corvel:::`_Corvel_Corvel`, P, S, budget, family, delta, alpha)
}

# Observed p-values 0.001, 0.04, 0.2 and 19 permutation rows that all hold
# 0.05. With B = 20 and alpha = 0.05 the calibrated lambda of a set J is the
# second smallest of the 20 row minima over J; 19 of them equal
# min_k 0.05 / k = 0.05 / |J|, so the local test of J is Simes' test at level
# 0.05. Sets containing hypothesis 1 are rejected (0.001 <= 0.05 / 3), {2} is
# rejected (0.04 <= 0.05), but {3} (0.2 > 0.05) and {2, 3} (0.04 > 0.025,
# 0.2 > 0.05) are not. So {2, 3} may hold only true nulls and TD(1:3) = 1.
entry_fixture <- function() rbind(c(0.001, 0.04, 0.2), matrix(0.05, 19, 3))

test_that("a double matrix is used in place, without a copy, and left unchanged", {
  P <- entry_fixture()
  saved <- P * 1
  tracemem(P)
  on.exit(untracemem(P))
  # tracemem reports copies of P here, so its silence below means something
  expect_output({Q <- P; Q[1] <- 0.5}, "tracemem")
  expect_silent(res <- call_routine(P))
  expect_identical(P, saved)
  expect_identical(res$TD, 1L)
})

test_that("an integer matrix gives the same result as the same values as doubles", {
  set.seed(7)
  Pint <- matrix(rbinom(30 * 6, 1, 0.7), 30, 6)
  Pint[1, ] <- c(0L, 0L, 1L, 0L, 1L, 1L)
  Pdbl <- Pint
  storage.mode(Pdbl) <- "double"
  for (family in c("simes", "beta")) {
    expect_identical(call_routine(Pint, 1:6, family = family, alpha = 0.1),
                     call_routine(Pdbl, 1:6, family = family, alpha = 0.1), label = family)
  }
})

test_that("argument conversions fail with Rcpp's messages", {
  P <- entry_fixture()
  expect_error(call_routine(c(0.1, 0.2)), "Not a matrix.", fixed = TRUE)
  expect_error(call_routine(P, budget = integer(0)), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(call_routine(P, family = c("simes", "simes")),
               "Expecting a single string value: [type=character; extent=2].", fixed = TRUE)
})

test_that("two identical calls give identical lists and leave the random stream alone", {
  P <- entry_fixture()
  set.seed(123)
  seed <- .Random.seed
  first <- call_routine(P, family = "higher.criticism", budget = 5L)
  second <- call_routine(P, family = "higher.criticism", budget = 5L)
  expect_identical(first, second)
  expect_identical(.Random.seed, seed)
})

test_that("values outside the computation's range are rejected and the session goes on", {
  P <- entry_fixture()
  Pnan <- P
  Pnan[5, 2] <- NaN
  Pna <- P
  Pna[1, 3] <- NA
  Pneg <- P
  Pneg[2, 1] <- -0.1
  Pbig <- P
  Pbig[1, 2] <- Inf
  cases <- list(
    list(args = list(S = c(1L, 4L)), msg = "'S' must hold column indices of 'P' in 1..3; got 4"),
    list(args = list(S = 0L), msg = "'S' must hold column indices of 'P' in 1..3; got 0"),
    list(args = list(S = c(1L, NA)), msg = "'S' must hold column indices of 'P' in 1..3; got NA"),
    list(args = list(alpha = 1), msg = "'alpha' must be a finite number in [0, 1); got 1"),
    list(args = list(alpha = -0.1), msg = "'alpha' must be a finite number in [0, 1); got -0.1"),
    list(args = list(alpha = NaN), msg = "'alpha' must be a finite number in [0, 1); got NaN"),
    list(args = list(alpha = NA_real_), msg = "'alpha' must be a finite number in [0, 1); got NA"),
    list(args = list(alpha = Inf), msg = "'alpha' must be a finite number in [0, 1); got Inf"),
    list(args = list(delta = -1L), msg = "'delta' must be a non-negative integer; got -1"),
    list(args = list(delta = NA_integer_), msg = "'delta' must be a non-negative integer; got NA"),
    list(args = list(P = Pnan), msg = "'P' must not contain NaN or NA values"),
    list(args = list(P = Pna), msg = "'P' must not contain NaN or NA values"),
    list(args = list(P = Pneg), msg = "'P' must hold p-values in [0, 1]"),
    list(args = list(P = Pbig), msg = "'P' must hold p-values in [0, 1]")
  )
  for (case in cases) {
    args <- utils::modifyList(list(P = P), case$args)
    expect_error(do.call(call_routine, args), case$msg, fixed = TRUE, label = case$msg)
    res <- call_routine(P)
    expect_identical(res[c("TD", "TDP")], list(TD = 1L, TDP = 1 / 3), label = case$msg)
  }
})

test_that("inputs inside the contract keep their defined results", {
  P <- entry_fixture()
  expect_error(call_routine(matrix(numeric(0), 0, 3)), "Mat::row(): index out of bounds", fixed = TRUE)

  # The search stops before its first iteration with the root still queued.
  res <- call_routine(P, budget = -1L)
  expect_identical(res[c("iter", "Queue")], list(iter = 0L, Queue = 1L))

  # With delta >= m every critical value is 0, so no set is rejected.
  res <- call_routine(P, delta = 3L)
  expect_identical(res[c("TD", "TDP", "Queue")], list(TD = 0L, TDP = 0, Queue = 0L))
  expect_identical(call_routine(P, delta = 50L, family = "beta")$TD, 0L)
})

test_that("the result list has its five elements in order, with their types", {
  res <- call_routine(entry_fixture())
  expect_identical(names(res), c("TD", "TD_heuristic", "TDP", "iter", "Queue"))
  expect_identical(unname(vapply(res, typeof, "")), c("integer", "integer", "double", "integer", "integer"))
  expect_true(all(lengths(res) == 1L))
})
